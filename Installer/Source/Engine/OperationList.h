// The install script in memory: its operations in script order, owned by
// the list, and the disk space they need together.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class FileOperation;

// What a phase collects for the caller to show; the phases only append.
using ResultList = std::vector<InstallerResult, Memory::AllocSTL<InstallerResult>>;

// The phases in the order of a run. Only the execute phase differs in how
// the runner walks the list; the four from Preflight on give each operation
// its range of the progress bar.
enum class OperationPhase {
    Validate,
    CalculateDiskSpace,
    ConflictCheck,
    Preflight,
    Preload,
    Execute,
    Postflight,
};

class OperationList {
public:
    OperationList() = default;
    OperationList(const OperationList&) = delete;
    OperationList& operator=(const OperationList&) = delete;
    ~OperationList();

    void Add(FileOperation* operation);
    bool IsEmpty() const { return operations.empty(); }
    // Deletes the operations in list order, skipping null entries.
    void Clear();

    // Each runs its phase over the list and returns false when the phase
    // stopped; what needs showing is in results either way.
    bool Validate(ResultList& results);
    // Also sums the byte counts and scales the weights to add up to 1.
    bool CalculateDiskSpaceAndInstallDurations(ResultList& results);
    bool ConflictCheck(ResultList& results);
    bool Preflight(ResultList& results);
    bool Preload(ResultList& results);
    bool Execute(ResultList& results);
    bool Postflight(ResultList& results);

    std::vector<FileOperation*, Memory::AllocSTL<FileOperation*>> operations;
    uint64_t totalDiskSpace = 0;
};

}  // namespace Corvalde::Installer
