// The skin locale and the loaders of skin files, data and images.
#include <cstdio>
#include <cstring>
#include <string>

#include "SkinHandling/SkinResMng.h"

namespace Corvalde::Skin {

namespace {
uint32_t g_skinLocale = 0;

// Loads "locale/name" (or the bare name when locale is empty); an empty file
// is released and counts as missing.
void* LoadFrom(const std::string& locale, const char* name, uint64_t* outSize) {
    std::string path = locale.empty() ? std::string(name) : locale + "/" + name;
    // A longer path counts as missing, so LoadSkinFile simply moves on to its next candidate.
    if (path.size() > 1022) return nullptr;
    uint64_t size = 0;
    void* buffer = SkinResMng::Instance().LoadFile(path.c_str(), &size);
    if (!buffer) return nullptr;
    if (size == 0) {
        SkinResMng::FreeFile(buffer);
        return nullptr;
    }
    *outSize = size;
    // The caller now owns the buffer. outSize is written only on this path, so a failed attempt
    // leaves it untouched for the next one.
    return buffer;
}

// Gives one substitute folder, or null when the locale has none. The result is not looked up
// again: enTW leads to zhTW, and after that LoadSkinFile goes to the bare name.
const char* FallbackLocale(const std::string& locale) {
    static const struct {
        const char* from;
        const char* to;
    } kFallbacks[] = {{"enGB", "enUS"}, {"enSG", "enUS"}, {"enCN", "zhCN"}, {"enTW", "zhTW"}};
    for (const auto& entry : kFallbacks)
        if (locale == entry.from) return entry.to;
    return nullptr;
}
}  // namespace

uint32_t LocaleCodeFromText(const char* code) {
    uint32_t value = 0;
    // The first character ends up in the top byte, so "enUS" becomes 0x656E5553. The cast keeps a
    // negative char from sign-extending over the bytes already shifted in. Four characters are
    // read without a length check, so the caller must supply them.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(code[i]);
    return value;
}

std::string LocaleCodeToText(uint32_t code) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

uint32_t SetSkinLocale(const char* code) {
    uint32_t previous = g_skinLocale;
    // A text shorter than four characters is treated like null, and of a longer one only the first
    // four count.
    g_skinLocale = LocaleCodeFromText(code && std::strlen(code) >= 4 ? code : "enUS");
    return previous;
}

uint32_t GetSkinLocale() { return g_skinLocale; }

void* LoadSkinFile(const char* name, uint32_t code, uint64_t* outSize) {
    if (!name || !outSize) return nullptr;
    uint32_t chosen = code ? code : (g_skinLocale ? g_skinLocale : LocaleCodeFromText("enUS"));
    std::string locale = LocaleCodeToText(chosen);
    if (void* buffer = LoadFrom(locale, name, outSize)) return buffer;
    if (const char* fallback = FallbackLocale(locale))
        if (void* buffer = LoadFrom(fallback, name, outSize)) return buffer;
    return LoadFrom(std::string(), name, outSize);
}

void FreeSkinFile(void* buffer) { SkinResMng::FreeFile(buffer); }

std::string LoadSkinData(const char* name) {
    uint64_t size = 0;
    void* buffer = LoadSkinFile(name, 0, &size);
    if (!buffer) return std::string();
    // The explicit size keeps zero bytes inside the file; the copy must be made before the buffer
    // is released.
    std::string bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
    FreeSkinFile(buffer);
    return bytes;
}

std::string LoadSkinImage(const char* name, bool fromQpk) {
    std::string bytes = LoadSkinData(name);
    if (bytes.empty()) std::fprintf(stderr, "FAILED TO LOAD:NSImage imageNamed:%s fromQPK:%d\n", name ? name : "", fromQpk ? 1 : 0);
    return bytes;
}

}  // namespace Corvalde::Skin
