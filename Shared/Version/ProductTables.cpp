/*
 * Builds the lists of component blueprints for two products, each blueprint pairing a product and
 * component code with an ordered set of locators. Product A's locators share one fixed registry
 * record. Product B's take the record from process-wide state, after the sub-key and install path
 * set by callers have been worked in, so those settings must be made before the tables are built.
 * For product B, files inside the newest matching base folder are listed ahead of the loose ones.
 */
#include "Version/ProductTables.h"

#include <cstdio>
#include <vector>

#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/String.h"
#include "Version/BaseFolders.h"
#include "Version/ComponentBlueprint.h"

namespace Corvalde::Version {
namespace {

using Locator = std::unique_ptr<RegistryPathLocator>;

std::vector<ComponentCode> Codes(std::initializer_list<const char*> texts)
{
    std::vector<ComponentCode> codes;
    for (const char* text : texts) codes.emplace_back(text);
    return codes;
}

void LogRefused(const char* what, const std::string& text)
{
    Log::Printf(0, "Installer.log", "Version: the product %s \"%s\" is too long and is not used\n", what,
                text.c_str());
}

// Product A: the user's value first, then the machine-wide one.
const RegistryPath& ProductARecord()
{
    // Made on the first call and shared by every product A locator afterwards.
    static const RegistryPath record(RegistryPath::kCurrentUser, "Ashmoor", "InstallPath");
    return record;
}

Locator A(const std::string& path, int32_t kind)
{
    return std::make_unique<RegistryPathLocator>(ProductARecord(), RegistryPath::kLocalMachine, path, kind);
}

// The record is fetched anew for each locator, so one built after a setting changes gets the new
// value, while those built earlier are not rebuilt.
Locator B(const std::string& path, int32_t kind)
{
    return std::make_unique<RegistryPathLocator>(GetProductBRegistryPath(), path, kind);
}

// Formats may use one, two or three %s; snprintf ignores the arguments left over. Any further %s
// would read an argument that was never passed.
std::string Formatted(const char* format, const std::string& first, const std::string& second = {},
                      const std::string& third = {})
{
    char text[2048];
    const int n = std::snprintf(text, sizeof text, format, first.c_str(), second.c_str(), third.c_str());
    // snprintf returns the length the full text needs, so 2048 or more means it was cut. The
    // result is then empty, never a shortened path that could name another file.
    return n > 0 && static_cast<std::size_t>(n) < sizeof text ? std::string(text) : std::string();
}

void Append(ComponentBlueprints& blueprints, std::unique_ptr<ComponentBlueprint> blueprint)
{
    blueprints.list.push_back(std::move(blueprint));
}

// C / "1Plr": the campaign data inside the newest base folder's patch
// archive first, then the loose campaign data.
void BuildGameBlueprint(int32_t kind, const ComponentCode& product, ComponentBlueprints& blueprints)
{
    // The order here is the order of the locators, in the archive and among the loose files alike.
    static constexpr const char* kCampaigns[] = {"Fathom", "Thistle", "Marrow", "Core"};
    auto blueprint = std::make_unique<ComponentBlueprint>(product, "1Plr");
    std::string base;
    // With a base folder the blueprint gets eight locators, the four archive ones first; without
    // one it gets the four loose ones and is still added.
    if (FindLatestBaseFolder(kind, base, HoldsGameArchive, {})) {
        // The part before "#" names the archive file, the part after it the entry inside.
        const std::string archive = base + "/patch.VT2Archive";
        for (const char* campaign : kCampaigns)
            blueprint->AddLocator(
                B(Formatted("%s#Campaigns/%s.VT2Campaign/Base.VT2Data", archive, campaign), kDecodeArchiveXML));
    }
    for (const char* campaign : kCampaigns)
        blueprint->AddLocator(B(Formatted("Campaigns/%s.VT2Campaign/Base.VT2Data", campaign), kDecodeArchiveXML));
    Append(blueprints, std::move(blueprint));
}

// C / "Mac", only when a base folder holds the application.
void BuildVersionedAppBlueprint(int32_t kind, const ComponentCode& product, ComponentBlueprints& blueprints)
{
    std::string base;
    if (!FindLatestBaseFolder(kind, base, HoldsEntry, "VT2.app")) return;
    Append(blueprints, std::make_unique<ComponentBlueprint>(product, "Mac", B(base + "/VT2.app", kDecodeBundleXML)));
}

// The base folder is searched for each locale separately, since the newest one holding deDE may
// not hold frFR. For deDE the first locator ends in
// "/patch-deDE.VT2Archive#Mods/Core.VT2Mod/deDE.VT2Data", and the loose
// "Mods/Core.VT2Mod/deDE.VT2Data" follows.
void BuildLocaleBlueprints(int32_t kind, const ComponentCode& product, ComponentBlueprints& blueprints)
{
    for (const ComponentCode& locale : ProductBLocales()) {
        const std::string code = locale.ToString();
        const std::string data = Formatted("Mods/Core.VT2Mod/%s.VT2Data", code);
        auto blueprint = std::make_unique<ComponentBlueprint>(product, locale);
        std::string base;
        if (FindLatestBaseFolder(kind, base, HoldsLocaleArchive, code))
            blueprint->AddLocator(B(Formatted("%s/patch-%s.VT2Archive#%s", base, code, data), kDecodeArchiveXML));
        blueprint->AddLocator(B(data, kDecodeArchiveXML));
        Append(blueprints, std::move(blueprint));
    }
}

void BuildNexlinkArchiveBlueprint(int32_t kind, ComponentBlueprints& blueprints)
{
    auto blueprint = std::make_unique<ComponentBlueprint>("Nxlk", "base");
    // The test kind puts its own folder in front and keeps the shared paths as a fallback: three
    // locators instead of two.
    if (kind == kProductBTest) blueprint->AddLocator(B("Test/Nexlink/Nexlink-patch.QPK", kDecodeArchiveXML));
    blueprint->AddLocator(B("Nexlink/Nexlink-patch.QPK", kDecodeArchiveXML));
    blueprint->AddLocator(B("Nexlink/Nexlink.QPK", kDecodeArchiveXML));
    Append(blueprints, std::move(blueprint));
}

// Each bundle path is listed twice, first for its XML description and then for its executable. For
// the test kind both attempts on the test folder come before the shared one.
void BuildNexlinkBundleBlueprint(int32_t kind, ComponentBlueprints& blueprints)
{
    auto blueprint = std::make_unique<ComponentBlueprint>("Nxlk", "Mac");
    if (kind == kProductBTest) {
        blueprint->AddLocator(B("Test/Support/Nexlink.bundle", kDecodeBundleXML8));
        blueprint->AddLocator(B("Test/Support/Nexlink.bundle", kDecodeExecutable));
    }
    blueprint->AddLocator(B("Support/Nexlink.bundle", kDecodeBundleXML8));
    blueprint->AddLocator(B("Support/Nexlink.bundle", kDecodeExecutable));
    Append(blueprints, std::move(blueprint));
}

}  // namespace

const std::vector<ComponentCode>& ProductACodes()
{
    static const std::vector<ComponentCode> codes = Codes({"Ash", "AshT", "AshB"});
    return codes;
}

const std::vector<ComponentCode>& ProductBCodes()
{
    static const std::vector<ComponentCode> codes = Codes({"VN", "VNB"});
    return codes;
}

const std::vector<ComponentCode>& ProductALocales()
{
    static const std::vector<ComponentCode> codes =
        Codes({"enUS", "enGB", "esMX", "esES", "frFR", "deDE", "ruRU", "koKR", "zhCN", "zhTW"});
    return codes;
}

// Data, as product B ships it: jaJP is here though the planner's language
// table lacks it, and enCN and enTW (which that table holds) have no
// blueprints; the planner never meets a jaJP installation.
const std::vector<ComponentCode>& ProductBLocales()
{
    static const std::vector<ComponentCode> codes = Codes({"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                                           "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"});
    return codes;
}

// One object for the whole process; callers get a reference and change it in place.
ProductBState& DefaultProductBState()
{
    static ProductBState state;
    return state;
}

void ResetVersionStateForTesting()
{
    ProductBState& state = DefaultProductBState();
    state.registry.reset();
    // A fresh record brings back the retail key, which GetProductBRegistryPath requires before it
    // applies a sub-key again.
    state.record = ProductBState().record;
    state.record.result.clear();
    state.subKey.clear();
    state.installPath.clear();
}

bool SetProductBSubKey(const std::string& name)
{
    const std::string key = std::string(ProductBState::kRetailKey) + "\\" + name;
    // The limit includes the terminator. The fixed part with its backslash takes 17 characters, so
    // a name may have up to 62: 17 + 62 = 79.
    if (key.size() >= ProductBState::kSubKeySize) {
        LogRefused("sub-key", name);
        return false;
    }
    // Only the text is stored here; the record itself changes at the next GetProductBRegistryPath.
    DefaultProductBState().subKey = key;
    return true;
}

bool SetProductBInstallPath(const std::string& path)
{
    if (path.size() >= ProductBState::kInstallPathSize) {
        LogRefused("install path", path);
        return false;
    }
    // CopyPath writes to a plain buffer, so one is made with room for the terminator.
    std::vector<char> copy(path.size() + 1);
    String::CopyPath(path.c_str(), copy.data(), copy.size());
    DefaultProductBState().installPath = copy.data();
    return true;
}

RegistryPath GetProductBRegistryPath()
{
    ProductBState& state = DefaultProductBState();
    // Once the sub-key is applied the key no longer equals the retail one, so later calls skip
    // this step and keep the record with any result it holds.
    if (!state.subKey.empty() && state.record.key == ProductBState::kRetailKey)
        state.record = RegistryPath(RegistryPath::kLocalMachine, state.subKey, "InstallPath");
    // Has to follow the sub-key step, which replaces the whole record and would discard an install
    // path set before it.
    if (!state.installPath.empty() && state.installPath != state.record.result)
        state.record.result = state.installPath;
    // Returned by value, so a caller cannot alter the shared record through it.
    return state.record;
}

bool LocateBaseModData(std::string& out, const std::string& fallbackBase)
{
    Locator locator = B("Mods/Core.VT2Mod/Base.VT2Data", kDecodeArchiveXML);
    // Set before Locate runs, as it is the folder used when no install folder is known.
    locator->fallbackBase = fallbackBase;
    return locator->Locate(out);
}

// The kind plays no part for this product. Three products with one game and ten locale blueprints
// each, plus the two shared ones at the end, give 3 * 11 + 2 = 35.
void ComponentBlueprints::BuildProductA(int32_t, ComponentBlueprints& blueprints)
{
    static constexpr const char* kLocaleArchives[] = {"Data/%s/patch-%s-2.QPK", "Data/%s/patch-%s.QPK",
                                                      "Data/%s/locale-%s.QPK"};
    for (const ComponentCode& product : ProductACodes()) {
        // The same application is tried twice, first through its XML description and then through
        // its property list.
        Append(blueprints, std::make_unique<ComponentBlueprint>(product, "Game", A("Ashmoor.app", kDecodeBundleXML),
                                                                A("Ashmoor.app", kDecodeInfoPlist)));
        for (const ComponentCode& locale : ProductALocales()) {
            const std::string code = locale.ToString();
            auto blueprint = std::make_unique<ComponentBlueprint>(product, locale);
            // The code fills both places of each format, as in "Data/deDE/patch-deDE-2.QPK". The
            // patches stand before the locale archive, so their order in the table matters.
            for (const char* format : kLocaleArchives)
                blueprint->AddLocator(A(Formatted(format, code, code), kDecodeArchiveXML));
            Append(blueprints, std::move(blueprint));
        }
    }
    // Added outside the loop because these components are not tied to one product code.
    Append(blueprints, std::make_unique<ComponentBlueprint>("Tool", "Mac", A("Data/tools.QPK", kDecodeArchiveXML),
                                                            A("Ashmoor Launcher.app", kDecodeBundleXML),
                                                            A("Launcher.app", kDecodeBundleXML)));
    Append(blueprints, std::make_unique<ComponentBlueprint>(
                           "Nxlk", "Mac", A("Ashmoor.app/Contents/Frameworks/Nexlink.bundle", kDecodeBundleXML8)));
}

// Each of the two products gives a game blueprint and 14 locale ones, and three shared ones
// follow: 33 in all, or 35 when a base folder holds the application.
void ComponentBlueprints::BuildProductB(int32_t kind, ComponentBlueprints& blueprints)
{
    for (const ComponentCode& product : ProductBCodes()) {
        BuildGameBlueprint(kind, product, blueprints);
        BuildVersionedAppBlueprint(kind, product, blueprints);
        BuildLocaleBlueprints(kind, product, blueprints);
    }
    BuildNexlinkArchiveBlueprint(kind, blueprints);
    BuildNexlinkBundleBlueprint(kind, blueprints);
    Append(blueprints, std::make_unique<ComponentBlueprint>("Tool", "Mac", B("Support/tools.QPK", kDecodeArchiveXML),
                                                            B("Vantor II.app", kDecodeBundleXML)));
}

}  // namespace Corvalde::Version
