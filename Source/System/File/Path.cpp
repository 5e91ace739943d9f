// Path functions on caller buffers.
//
// 1. Both separators count everywhere; texts are measured with the core
//    strings.
// 2. JoinPath and SplitPath check for room before they write: a path that
//    would be cut is an error and leaves an empty buffer, never a shorter
//    path that names something else.
// 3. AddTrailingSeparator keeps its full-buffer rule (the last character
//    gives way to the separator); JoinPath never reaches it, since it only
//    adds a separator when there is room.
#include "Corvalde/Sys/Path.h"

#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/String.h"

namespace Corvalde::File {
namespace {

char gEmpty[1] = "";
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
constexpr uint32_t kBadArgument = 8;

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

const char* AfterLastSeparator(const char* path)
{
    const char* last = String::FindLastSeparator(path, '/', kWhole);
    return last == nullptr ? path : last + 1;
}

}  // namespace

const char* FindFileNameConst(const char* path)
{
    return path == nullptr ? gEmpty : AfterLastSeparator(path);
}

char* FindFileName(char* path)
{
    return const_cast<char*>(FindFileNameConst(path));
}

const char* FindExtensionConst(const char* path)
{
    if (path == nullptr) return gEmpty;
    const char* name = AfterLastSeparator(path);
    const char* dot = String::FindLastChar(name, '.', kWhole);
    return dot == nullptr ? name + String::Length(name) : dot + 1;
}

char* FindExtension(char* path)
{
    return const_cast<char*>(FindExtensionConst(path));
}

void AddTrailingSeparator(char* path, std::size_t size, char separator)
{
    if (path == nullptr) return;
    if (separator == '\0') {
        const char* first = String::FindFirstSeparator(path, kWhole);
        separator = first == nullptr ? '/' : *first;
    }
    if (size < 2) return;
    std::size_t length = String::Length(path);
    if (length != 0 && path[length - 1] == separator) return;
    std::size_t at = length != 0 && IsSeparator(path[length - 1]) ? length - 1 : length;
    if (at > size - 2) at = size - 2;
    path[at] = separator;
    path[at + 1] = '\0';
}

char* JoinPath(char* output, std::size_t size, const char* directory, const char* name)
{
    if (output == nullptr) {
        SetLastError(kBadArgument);
        return nullptr;
    }
    if (name != nullptr)
        while (IsSeparator(*name)) ++name;

    // A separator is added only when the directory does not already end in
    // one (one that differs from its first separator is replaced in place).
    std::size_t directoryLength = String::Length(directory);
    bool addsSeparator = directoryLength != 0 && !IsSeparator(directory[directoryLength - 1]);
    std::size_t joined = directoryLength + (addsSeparator ? 1 : 0) + String::Length(name);
    if (joined >= size) {
        if (size != 0) output[0] = '\0';
        SetLastError(kBadArgument);
        return nullptr;
    }

    if (directory != output) String::Copy(output, directory, size);
    if (output[0] != '\0') AddTrailingSeparator(output, size, '\0');
    String::Append(output, name, size);
    String::CopyPathMatchSeparator(output, output, size);
    return output;
}

bool SplitPath(const char* path, char* directory, std::size_t directorySize, char* name, std::size_t nameSize)
{
    bool wantsDirectory = directory != nullptr && directorySize != 0;
    bool wantsName = name != nullptr && nameSize != 0;
    if (path == nullptr) {
        if (wantsDirectory) directory[0] = '\0';
        if (wantsName) name[0] = '\0';
        return true;
    }

    const char* split = AfterLastSeparator(path);
    std::size_t directoryLength = static_cast<std::size_t>(split - path);
    std::size_t nameLength = String::Length(split);
    bool fits = true;
    // The name goes first, so that the directory may be written over the
    // path itself.
    if (wantsName) {
        bool nameFits = nameLength < nameSize;
        if (nameFits) Memory::Copy(name, split, nameLength);
        name[nameFits ? nameLength : 0] = '\0';
        fits = fits && nameFits;
    }
    if (wantsDirectory) {
        bool directoryFits = directoryLength < directorySize;
        if (directoryFits) Memory::Copy(directory, path, directoryLength);
        directory[directoryFits ? directoryLength : 0] = '\0';
        fits = fits && directoryFits;
    }
    if (!fits) SetLastError(kBadArgument);
    return fits;
}

}  // namespace Corvalde::File
