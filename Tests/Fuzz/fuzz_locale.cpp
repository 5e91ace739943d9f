// The user's locale preferences: the input is the LANGUAGE variable. The
// preferred locale is always one of the known codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "App/Language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    setenv("LANGUAGE", text.c_str(), 1);
    const std::string code = Corvalde::Installer::GetPreferredLocale().c_str();
    static const char* const kCodes[] = {"enUS", "koKR", "frFR", "deDE", "esES", "zhTW", "zhCN", "enGB"};
    for (const char* known : kCodes)
        if (code == known) return 0;
    std::abort();
}
