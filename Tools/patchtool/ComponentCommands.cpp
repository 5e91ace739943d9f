// patchtool component [--kind K] [--install-path DIR] PRODUCT NAME
//   found=, then product=, name=, version= and path= of the installed
//   component, through the product's blueprint registry (kind 0 product A,
//   1 product B, 2 product B's test layout; default 1).
// patchtool blueprints [--kind K] [--install-path DIR]
//   one line per blueprint: product=, name= and locator=KIND:PATH for each
//   locator in order (the located path); then count=.
// patchtool decode --kind K PATH
//   reads the component descriptions of one place as a locator of that
//   kind would; one line per component, then count=.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ToolFrame.h"
#include "Version/BlueprintRegistry.h"
#include "Version/ComponentBlueprint.h"
#include "Version/ProductTables.h"

namespace Toolframe {
namespace {

namespace V = Corvalde::Version;

// Applies --kind and --install-path; false after a usage message.
bool ProductOptions(const Options& options, int32_t& kind, int& status)
{
    int64_t value = 0;
    if (!options.GetInt("--kind", value, V::kProductB) || value < V::kProductA || value > V::kProductBTest) {
        status = Usage("--kind is 0, 1 or 2");
        return false;
    }
    kind = static_cast<int32_t>(value);
    if (options.Has("--install-path") && !V::SetProductBInstallPath(options.Get("--install-path"))) {
        std::fprintf(stderr, "%s: install path refused\n", ToolName());
        status = kFailed;
        return false;
    }
    return true;
}

void PrintComponent(const V::Component& component)
{
    std::printf("product=%s name=%s version=%s path=%s\n", component.product.ToString().c_str(),
                component.name.ToString().c_str(), component.version.c_str(), component.path.c_str());
}

int ComponentGroup(const Arguments& args)
{
    const char* usage = "component [--kind K] [--install-path DIR] PRODUCT NAME";
    Options options(args, 0, {"--kind", "--install-path"});
    if (!options.ok() || options.positional().size() != 2) return Usage("%s", usage);
    int32_t kind = 0;
    int status = kOk;
    if (!ProductOptions(options, kind, status)) return status;
    const V::ComponentCode product(options.positional()[0]);
    const V::ComponentCode name(options.positional()[1]);
    const V::BlueprintRegistry& registry = V::GetBlueprintRegistry(kind);
    std::unique_ptr<V::Component> found;
    for (const V::ComponentBlueprint& blueprint : registry.blueprints) {
        if (blueprint.product.Number() != product.Number() || blueprint.name.Number() != name.Number()) continue;
        blueprint.FindComponent(found);
        break;
    }
    std::printf("found=%d\n", found != nullptr ? 1 : 0);
    if (found == nullptr) return kFailed;
    std::printf("product=%s\nname=%s\nversion=%s\npath=%s\n", found->product.ToString().c_str(),
                found->name.ToString().c_str(), found->version.c_str(), found->path.c_str());
    return kOk;
}

int BlueprintsGroup(const Arguments& args)
{
    Options options(args, 0, {"--kind", "--install-path"});
    if (!options.ok() || !options.positional().empty()) return Usage("blueprints [--kind K] [--install-path DIR]");
    int32_t kind = 0;
    int status = kOk;
    if (!ProductOptions(options, kind, status)) return status;
    const V::BlueprintRegistry& registry = V::GetBlueprintRegistry(kind);
    for (const V::ComponentBlueprint& blueprint : registry.blueprints) {
        std::printf("product=%s name=%s", blueprint.product.ToString().c_str(), blueprint.name.ToString().c_str());
        for (const std::unique_ptr<V::ComponentLocator>& locator : blueprint.locators) {
            std::string path;
            locator->Locate(path);
            std::printf(" locator=%d:%s", locator->kind, path.c_str());
        }
        std::printf("\n");
    }
    std::printf("count=%zu\n", registry.blueprints.size());
    return kOk;
}

// A place given on the command line.
class GivenPlace : public V::ComponentLocator {
public:
    GivenPlace(const std::string& path, int32_t kind) : ComponentLocator(kind, 0), path_(path) {}
    bool Locate(std::string& out) const override
    {
        out = path_;
        return !out.empty();
    }

private:
    std::string path_;
};

int DecodeGroup(const Arguments& args)
{
    const char* usage = "decode --kind K PATH (K from 1 to 10)";
    Options options(args, 0, {"--kind"});
    int64_t kind = 0;
    if (!options.ok() || options.positional().size() != 1 || !options.Has("--kind") ||
        !options.GetInt("--kind", kind, 0))
        return Usage("%s", usage);
    // Kind 0 and unknown kinds are programming errors in the library.
    if (kind < V::kDecodeNone || kind > V::kDecodeBinary) return Usage("%s", usage);
    const GivenPlace place(options.positional()[0], static_cast<int32_t>(kind));
    std::vector<V::Component> components;
    const bool ok = place.DecodeVersion(components);
    for (const V::Component& component : components) PrintComponent(component);
    std::printf("count=%zu\n", components.size());
    return ok ? kOk : kFailed;
}

TOOL_GROUP("component", "the installed version of a component (component [--kind K] [--install-path DIR] PRODUCT "
                        "NAME)",
           ComponentGroup);
TOOL_GROUP("blueprints", "every blueprint of a product with its located paths (blueprints [--kind K] "
                         "[--install-path DIR])",
           BlueprintsGroup);
TOOL_GROUP("decode", "the component descriptions of one place (decode --kind K PATH)", DecodeGroup);

}  // namespace
}  // namespace Toolframe
