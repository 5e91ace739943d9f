/*
 * Stores each distinct text once and numbers the texts from 1 in order of arrival, leaving 0 to
 * mean no text.
 */
#include "Patch/StringPool.h"

namespace Corvalde::Installer {

uint32_t StringPool::Add(std::string_view text)
{
    const auto found = index_.find(text);
    if (found != index_.end()) return found->second;
    texts_.emplace_back(text.data(), text.size());
    // Taken after the append, so number 1 belongs to texts_[0].
    const uint32_t number = static_cast<uint32_t>(texts_.size());
    const STL::String& stored = texts_.back();
    // The key views the stored copy, not the caller's text, which may be gone later; stored
    // strings must therefore neither move nor change.
    index_.emplace(std::string_view(stored.data(), stored.size()), number);
    return number;
}

const STL::String& StringPool::Intern(std::string_view text) { return texts_[Add(text) - 1]; }

uint32_t StringPool::IndexOf(std::string_view text) { return Add(text); }

const STL::String* StringPool::Text(uint32_t index) const
{
    if (index == 0 || index > texts_.size()) return nullptr;
    return &texts_[index - 1];
}

}  // namespace Corvalde::Installer
