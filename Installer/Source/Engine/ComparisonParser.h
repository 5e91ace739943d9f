// The state of a script's if, then and else blocks.
//
// One level per open if element, innermost last; a set level skips its
// contents. The stack has no depth limit, so the outermost false block of a
// deeply nested script still skips everything inside it.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class ComparisonParser {
public:
    ComparisonParser() = default;

    bool IsSkipping() const { return skippedLevels_ != 0; }

    // The condition is evaluated even while skipping, so that every if
    // pushes the level its end tag pops. An unknown attribute pushes nothing.
    InstallerResult StartIf(const char** attributes);
    InstallerResult EndIf();
    InstallerResult StartElse();
    InstallerResult EndElse();

    std::size_t GetDepth() const { return levels_.size(); }

    // Attribute handlers of the if table.
    InstallerResult OrTrue(const char* value);
    InstallerResult OrFalse(const char* value);
    InstallerResult AndTrue(const char* value);
    InstallerResult AndFalse(const char* value);

private:
    void InvertInnermost();

    std::vector<uint8_t, Memory::AllocSTL<uint8_t>> levels_;  // 1: skipped
    std::size_t skippedLevels_ = 0;
    bool accumulator_ = false;
};

}  // namespace Corvalde::Installer
