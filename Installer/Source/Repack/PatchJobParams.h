// The parameters of a patch job: the output's name for patch messages and
// the word handed to the patch applier, which does not read it.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Jobs.h"

namespace Corvalde::Installer {

class PatchJobParams : public Jobs::JobData {
public:
    explicit PatchJobParams(const char* name) : name(name != nullptr ? name : "") {}

    STL::String name;
    uint32_t word = 0;
};

}  // namespace Corvalde::Installer
