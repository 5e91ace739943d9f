// The install script in memory: its operations in script order, owned by
// the list, and the disk space they need together.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

class FileOperation;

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

    std::vector<FileOperation*, Memory::AllocSTL<FileOperation*>> operations;
    uint64_t totalDiskSpace = 0;
};

}  // namespace Corvalde::Installer
