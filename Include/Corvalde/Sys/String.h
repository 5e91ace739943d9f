// Core C-string operations, shared strings and the functors of the core
// string type.
//
// Every function accepts null texts. Destination sizes count the NUL: a
// bounded write stores at most size - 1 characters and then a NUL. A search
// bound n limits a search to the first n characters and the search also stops
// at the NUL. Case-insensitive operations fold ASCII letters only, whatever
// the process locale. Nothing allocates except Duplicate, NewCopy and
// SharedString/SharedName::Create.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Memory.h"

namespace Corvalde::String {

// Lengths, copies and duplicates.
std::size_t Length(const char* text);
// Returns the number of characters copied; a null source gives "".
std::size_t Copy(char* destination, const char* source, std::size_t size);
// Returns the resulting length, or size when the destination holds no NUL
// within its first size bytes (nothing is written then).
std::size_t Append(char* destination, const char* source, std::size_t size);
// A copy from the core allocator, freed with Memory::Free; null for null.
char* Duplicate(const char* text, const char* file, int32_t line);
char* NewCopy(const char* text);

// Comparison: equal pointers (two nulls too) give 0, a null first text -1,
// a null second text 1; otherwise the order of strcmp and its kin.
int Compare(const char* first, const char* second);
int CompareN(const char* first, const char* second, std::size_t n);
int CompareNoCase(const char* first, const char* second);
int CompareNoCaseN(const char* first, const char* second, std::size_t n);

// Equality: false when either text is null, even when both are.
bool Equal(const char* first, const char* second);
bool EqualN(const char* first, const char* second, std::size_t n);
bool EqualNoCase(const char* first, const char* second);
bool EqualNoCaseN(const char* first, const char* second, std::size_t n);

// Case-insensitive "sorts before": a null text sorts first.
bool LessNoCase(const char* first, const char* second);

// 32-bit FNV-1a of the bytes before the NUL; null hashes like "".
uint32_t HashFNV1a(const char* text);

// Character searches within the first n characters. Null when the text is
// null, the character is NUL or it does not occur.
const char* FindChar(const char* text, char character, std::size_t n);
char* FindChar(char* text, char character, std::size_t n);
const char* FindCharConst(const char* text, char character, std::size_t n);
const char* FindLastChar(const char* text, char character, std::size_t n);
char* FindLastChar(char* text, char character, std::size_t n);
// The unchecked loops behind FindChar and FindLastChar: text must not be null.
const char* ScanChar(const char* text, char character, std::size_t n);
const char* ScanLastChar(const char* text, char character, std::size_t n);

// The first or last slash or backslash within the first n characters, either
// kind matching. FindLastSeparator's separator argument is not read (callers
// pass the slash).
const char* FindFirstSeparator(const char* text, std::size_t n);
char* FindFirstSeparator(char* text, std::size_t n);
const char* FindLastSeparator(const char* text, char separator, std::size_t n);
char* FindLastSeparator(char* text, char separator, std::size_t n);

// Substring searches: a match must lie wholly within the first n characters.
// An empty pattern matches at the start.
const char* Find(const char* text, const char* pattern, std::size_t n);
char* Find(char* text, const char* pattern, std::size_t n);
const char* FindLast(const char* text, const char* pattern, std::size_t n);
char* FindLast(char* text, const char* pattern, std::size_t n);
const char* FindNoCase(const char* text, const char* pattern, std::size_t n);
char* FindNoCase(char* text, const char* pattern, std::size_t n);
const char* SearchNoCase(const char* text, const char* pattern, std::size_t n);
char* SearchNoCase(char* text, const char* pattern, std::size_t n);

// Path copies. Note the order: source first, then destination and size.
// They stop at the source's NUL or after size - 1 characters and always end
// the destination with a NUL.
// Every backslash becomes a slash. Null destination or size 0: nothing
// written. Null source: "". Returns the destination.
char* CopyPath(const char* source, char* destination, std::size_t size);
char* CopyPathPosix(const char* source, char* destination, std::size_t size);
// Every slash becomes a backslash; otherwise as CopyPath.
char* CopyPathWindows(const char* source, char* destination, std::size_t size);
// Copied unchanged up to and including the first separator; every later
// separator of either kind is written as that first one. Null destination or
// size 0: null. Null source or size 1: "". Returns the destination.
char* CopyPathMatchSeparator(const char* source, char* destination, std::size_t size);

// A two-word text handle: a text pointer and, when the handle owns its text,
// a counted block {u32 count; text; NUL}. A handle without a block borrows a
// text that someone else owns. The count is a plain integer: a handle and its
// copies belong to one thread at a time. SharedString and SharedName are
// distinct types with the same operations.
template <class Kind>
class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(const SharedText& other) noexcept : text_(other.text_), block_(other.block_)
    {
        if (block_ != nullptr) ++block_->count;
    }
    SharedText(SharedText&& other) noexcept
        : text_(std::exchange(other.text_, nullptr)), block_(std::exchange(other.block_, nullptr))
    {
    }
    ~SharedText() { Release(); }

    SharedText& operator=(const SharedText& other) noexcept
    {
        // Count the new block before dropping the old: they may be the same.
        SharedText copy(other);
        Swap(copy);
        return *this;
    }
    SharedText& operator=(SharedText&& other) noexcept
    {
        SharedText taken(std::move(other));
        Swap(taken);
        return *this;
    }

    // A new block with count 1 holding a copy of text (null gives "").
    static SharedText Create(const char* text)
    {
        const std::size_t length = Length(text);
        auto* block = static_cast<Block*>(Memory::Allocate(length + 8, 0, __FILE__, __LINE__, nullptr));
        block->count = 1;
        char* copy = reinterpret_cast<char*>(block) + sizeof(Block);
        if (text != nullptr) __builtin_memcpy(copy, text, length);
        copy[length] = '\0';
        SharedText handle;
        handle.text_ = copy;
        handle.block_ = block;
        return handle;
    }
    // Borrows text: nothing copied, nothing freed later.
    static SharedText Wrap(const char* text) noexcept
    {
        SharedText handle;
        handle.text_ = text;
        return handle;
    }
    // Borrows other's text without sharing its block.
    static SharedText View(const SharedText& other) noexcept { return Wrap(other.text_); }
    // Shares other's block (one more count) or copies its borrowed pointer.
    static SharedText Copy(const SharedText& other) noexcept { return SharedText(other); }

    // Drops this handle's count (the block is freed at 0) and empties it.
    void Release() noexcept
    {
        if (block_ != nullptr && --block_->count == 0) Memory::Free(block_);
        block_ = nullptr;
        text_ = nullptr;
    }

    const char* GetText() const noexcept { return text_; }
    bool IsOwner() const noexcept { return block_ != nullptr; }
    uint32_t GetCount() const noexcept { return block_ != nullptr ? block_->count : 0; }

private:
    struct Block {
        uint32_t count;
    };
    static_assert(sizeof(Block) == 4);

    void Swap(SharedText& other) noexcept
    {
        std::swap(text_, other.text_);
        std::swap(block_, other.block_);
    }

    const char* text_ = nullptr;
    Block* block_ = nullptr;
};

struct SharedStringKind;
struct SharedNameKind;
using SharedString = SharedText<SharedStringKind>;
using SharedName = SharedText<SharedNameKind>;

}  // namespace Corvalde::String

namespace Corvalde::STL {

// The text pointer that the functors read.
inline const char* TextOf(const String& s) noexcept
{
    return s.c_str();
}
inline const char* TextOf(const std::string& s) noexcept
{
    return s.c_str();
}
inline const char* TextOf(const char* s) noexcept
{
    return s;
}
inline const char* TextOf(const Corvalde::String::SharedString& s) noexcept
{
    return s.GetText();
}
inline const char* TextOf(const Corvalde::String::SharedName& s) noexcept
{
    return s.GetText();
}

template <class T>
concept Text = requires(const T& t) {
    { TextOf(t) } -> std::same_as<const char*>;
};

// Case-insensitive "sorts before" over any two texts; transparent, so that
// a map keyed by String can be searched with a C string.
struct CaseInsensitive {
    using is_transparent = void;
    template <Text A, Text B>
    bool operator()(const A& a, const B& b) const noexcept
    {
        return Corvalde::String::LessNoCase(TextOf(a), TextOf(b));
    }
};

// The same ordering under the second name that other maps use.
struct NoCaseLess : CaseInsensitive {};

// Case-sensitive equality of the texts.
struct StringEqual {
    using is_transparent = void;
    template <Text A, Text B>
    bool operator()(const A& a, const B& b) const noexcept
    {
        const char* x = TextOf(a);
        const char* y = TextOf(b);
        if (x == y) return true;
        return x != nullptr && y != nullptr && __builtin_strcmp(x, y) == 0;
    }
};

// FNV-1a of the text.
struct StringHash {
    using is_transparent = void;
    template <Text A>
    std::size_t operator()(const A& a) const noexcept
    {
        return Corvalde::String::HashFNV1a(TextOf(a));
    }
};
struct KeyHash : StringHash {};

}  // namespace Corvalde::STL
