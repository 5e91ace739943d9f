/*
 * Orders the patch plan's files and splits a code text into its two parts. PatchKeyLess, the file
 * map's comparator, compares the extensions of both keys first and settles a tie on the whole
 * keys, both times through CompareFolded. The record's constructor hands one text to
 * MakeLocaleCode and SubFolderOf, which both accept null and then give an empty value.
 */
#include "Patch/PatchFileRecord.h"

#include <cstring>

namespace Corvalde::Installer {

namespace {

// The text after the last "." of the last component; empty without one.
std::string_view ExtensionOf(const STL::String& key)
{
    // One backward walk: the comparator runs for every step of every insert.
    for (std::size_t i = key.size(); i > 0; --i) {
        const char c = key[i - 1];
        if (c == '.') return std::string_view(key).substr(i);
        // A separator ends the search, so a dot in a folder name does not count:
        // "Core.VT2Mod/readme" has no extension.
        if (c == '/' || c == '\\') break;
    }
    return {};
}

// The cast keeps bytes from 0x80 up positive, so they sort after ASCII whether char is signed or
// not.
int FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : static_cast<unsigned char>(c); }

int CompareFolded(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const int x = FoldAscii(a[i]);
        const int y = FoldAscii(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

LocaleCode MakeLocaleCode(const char* text)
{
    LocaleCode code{};
    // At most four characters are copied, so the fifth stays zero and CodeText can return the
    // array as terminated text.
    for (std::size_t i = 0; text != nullptr && i < 4 && text[i] != '\0'; ++i) code[i] = text[i];
    return code;
}

STL::String SubFolderOf(const char* codeText)
{
    const std::size_t length = codeText != nullptr ? std::strlen(codeText) : 0;
    // Something must follow the separator: "enUS\" has length 5 and gives "", "enUS\Folder" has 11
    // and gives "Folder\".
    if (length > 5 && (codeText[4] == '\\' || codeText[4] == '/')) return STL::String(codeText + 5) + "\\";
    return STL::String();
}

PatchFileRecord::PatchFileRecord(const char* codeText)
    : code(MakeLocaleCode(codeText)), subFolder(SubFolderOf(codeText)), placed(1), deleted(1)
{
}

bool PatchKeyLess::operator()(const STL::String& a, const STL::String& b) const
{
    const int byExtension = CompareFolded(ExtensionOf(a), ExtensionOf(b));
    if (byExtension != 0) return byExtension < 0;
    return CompareFolded(a, b) < 0;
}

}  // namespace Corvalde::Installer
