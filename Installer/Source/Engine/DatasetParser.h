// The state of a script's dataset blocks.
//
// One entry per open dataset element, innermost last; a nameless element
// pushes an empty entry, so its end tag pops only what it pushed. The parser
// is active while no open block has a name, or when the named data sets are
// selected.
#pragma once

#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

using DatasetNames = std::vector<STL::String, Memory::AllocSTL<STL::String>>;

// Whether the open data sets are wanted; empty entries stand for nameless
// blocks. No data set is ever selected here.
bool IsDatasetSelected(const DatasetNames& names);

class DatasetParser {
public:
    DatasetParser() = default;

    bool IsSkipping() const { return !active_; }

    // An unknown attribute leaves the stack and the flag unchanged.
    InstallerResult StartDataset(const char** attributes);
    InstallerResult EndDataset();

    const DatasetNames& GetDatasetNames() const { return names_; }

    // Attribute handler of the dataset table.
    InstallerResult SetName(const char* value);

private:
    void UpdateActive();

    bool active_ = true;
    DatasetNames names_;
    std::size_t namedEntries_ = 0;
    STL::String pendingName_;
};

}  // namespace Corvalde::Installer
