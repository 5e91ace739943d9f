/*
 * Builds and holds the blueprint list for one product kind. The constructor calls Rebuild, which
 * looks the kind up in kProducts, lets that row's builder fill a temporary ComponentBlueprints and
 * copies the result into the registry. The single shared instance is created on demand and kept in
 * the state that DefaultProductBState returns, whichever kind it was built for.
 */
#include "Version/BlueprintRegistry.h"

#include <mutex>

#include "Corvalde/Sys/Debug.h"
#include "Version/ProductTables.h"

namespace Corvalde::Version {
namespace {

using Builder = void (*)(int32_t kind, ComponentBlueprints& blueprints);

struct ProductEntry {
    const char* code;
    Builder builder;
};

// Indexed by ProductKind, so the rows must keep that enum's order. Kinds 1 and 2 share a row's
// content; only the kind passed to the builder tells them apart.
constexpr ProductEntry kProducts[] = {
    {"Ash", &ComponentBlueprints::BuildProductA},
    {"VN", &ComponentBlueprints::BuildProductB},
    {"VN", &ComponentBlueprints::BuildProductB},
};

const ProductEntry* EntryOf(int32_t kind)
{
    if (kind < 0 || kind >= static_cast<int32_t>(std::size(kProducts))) return nullptr;
    return &kProducts[kind];
}

}  // namespace

std::string ProductCodeOf(int32_t kind)
{
    const ProductEntry* entry = EntryOf(kind);
    return entry != nullptr ? entry->code : "";
}

BlueprintRegistry::BlueprintRegistry(int32_t kind) : kind(kind)
{
    Rebuild();
}

BlueprintRegistry::~BlueprintRegistry()
{
    blueprints.clear();
    mutex.Destroy();
}

std::string BlueprintRegistry::GetProductCode() const
{
    return ProductCodeOf(kind);
}

void BlueprintRegistry::Add(const ComponentBlueprint& blueprint)
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    blueprints.push_back(blueprint);
}

void BlueprintRegistry::Rebuild()
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    blueprints.clear();
    const ProductEntry* entry = EntryOf(kind);
    CORVALDE_ASSERT(entry != nullptr);
    if (entry == nullptr) return;
    ComponentBlueprints built;
    entry->builder(kind, built);
    // Add copies each blueprint and so clones its locators; built and its objects are destroyed on
    // return.
    for (const std::unique_ptr<ComponentBlueprint>& blueprint : built.list) Add(*blueprint);
}

BlueprintRegistry& GetBlueprintRegistry(int32_t kind)
{
    std::unique_ptr<BlueprintRegistry>& registry = DefaultProductBState().registry;
    if (registry == nullptr) registry = std::make_unique<BlueprintRegistry>(kind);
    return *registry;
}

// References handed out by GetBlueprintRegistry dangle after this call.
void DeleteBlueprintRegistry()
{
    DefaultProductBState().registry.reset();
}

}  // namespace Corvalde::Version
