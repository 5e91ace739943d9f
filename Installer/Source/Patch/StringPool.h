// The planner's pool of texts that must stay valid for the whole process
// (archive names that the plan and the script refer to).
//
// 1. Unbounded: a text is never cut or refused, because pooled names become
//    archive paths in the install script.
// 2. Addresses are stable: texts live in a deque, which never moves an
//    element it holds.
// 3. A 32-bit field (an archive's user value) holds IndexOf, never an
//    address: index + 1, so that 0 keeps meaning "none".
// Comparison is exact (case counts). No lock: the engine thread plans.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

class StringPool {
public:
    StringPool() = default;
    StringPool(const StringPool&) = delete;
    StringPool& operator=(const StringPool&) = delete;

    // The pooled copy of text, added when missing.
    const STL::String& Intern(std::string_view text);
    // The number of the pooled copy (added when missing), never 0.
    uint32_t IndexOf(std::string_view text);
    // The text of a number IndexOf gave; null for 0 or an unknown number.
    const STL::String* Text(uint32_t index) const;
    std::size_t Size() const { return texts_.size(); }

private:
    uint32_t Add(std::string_view text);

    std::deque<STL::String, Memory::AllocSTL<STL::String>> texts_;
    // Keys view the pooled texts themselves. The library's hash takes whole
    // words; archive names are long and share long prefixes.
    std::unordered_map<std::string_view, uint32_t> index_;
};

}  // namespace Corvalde::Installer
