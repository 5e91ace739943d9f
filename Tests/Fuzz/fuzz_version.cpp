// The readers of component versions; the first byte picks one, the rest
// is its input: a Mach-O image (whose section text then goes to the XML
// reader), a property list's version keys, component XML, a version text,
// a base folder name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/PropertyList.h"
#include "Version/BaseFolders.h"
#include "Version/ComponentXML.h"
#include "Version/InfoPlist.h"
#include "Version/MachO.h"
#include "Version/VersionNumber.h"

namespace V = Corvalde::Version;

namespace {

const std::string* Value(const Corvalde::Platform::StringDictionary& values, const char* key)
{
    const auto found = values.find(key);
    return found != values.end() ? &found->second : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<V::Component> components;
    switch (data[0] % 5) {
        case 0: {
            std::string text;
            if (V::ReadMachOSection(text, input.data(), input.size(), "__TEXT", "CORVALDECOMPONENT"))
                V::ParseComponentXML(components, "fuzz", text);
            break;
        }
        case 1: {
            Corvalde::Platform::StringDictionary values;
            V::VersionNumber version;
            if (Corvalde::Platform::ParseStringDictionary(input.data(), input.size(), values))
                V::DecodeInfoPlistVersion(Value(values, "CorvaldeFileVersion"), Value(values, "CFBundleVersion"),
                                          version);
            break;
        }
        case 2:
            V::ParseComponentXML(components, "fuzz", input);
            break;
        case 3: {
            const V::VersionNumber version = V::VersionNumber::Parse(input);
            if (version.IsValid() && V::VersionNumber::Parse(version.ToString()).FirstDifference(version) != -1)
                __builtin_trap();
            break;
        }
        default: {
            int32_t number = 0;
            V::ParseBaseFolderName(input, number);
            break;
        }
    }
    return 0;
}
