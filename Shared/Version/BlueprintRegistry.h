// The process's one registry of component blueprints, built from the table
// of one product the first time it is asked for.
//
// GetBlueprintRegistry and DeleteBlueprintRegistry take no lock: they run on
// the thread that plans a patch. The registry's own mutex guards its list
// while it is built and added to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Corvalde/Sys/Thread.h"
#include "Version/ComponentBlueprint.h"

namespace Corvalde::Version {

enum ProductKind : int32_t {
    kProductA = 0,
    kProductB = 1,
    kProductBTest = 2,  // product B with its test layout
};

// Also known as product B's ComponentBlueprints set, with its GetProductCode.
class BlueprintRegistry {
public:
    explicit BlueprintRegistry(int32_t kind);
    ~BlueprintRegistry();
    BlueprintRegistry(const BlueprintRegistry&) = delete;
    BlueprintRegistry& operator=(const BlueprintRegistry&) = delete;

    // "Ash" for product A, "VN" for product B.
    std::string GetProductCode() const;
    void Add(const ComponentBlueprint& blueprint);

    Thread::Mutex mutex;
    int32_t kind;
    std::vector<ComponentBlueprint> blueprints;  // read directly by its users

private:
    void Rebuild();
};

// The product code text of a kind; empty for a kind without a table.
std::string ProductCodeOf(int32_t kind);

// Builds the registry with kind on the first call; later calls return the
// same registry whatever kind they pass. Also known as GetProductBlueprints
// and GetProductBBlueprintRegistry (with kind 1).
BlueprintRegistry& GetBlueprintRegistry(int32_t kind);
// Destroys the registry, so that the next call builds a new one. Also known
// as ReleaseProductBlueprints.
void DeleteBlueprintRegistry();

}  // namespace Corvalde::Version
