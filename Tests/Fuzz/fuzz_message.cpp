// The checked message formatter with localised values from the input (the
// text up to the first NUL byte, and the text after it) and one argument of
// every class: whatever the values hold, the output stays within 4095 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Corvalde/Sys/Debug.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"

namespace {

// The program formats below fit their arguments; an assertion here would be
// the formatter's own fault.
void Assertion(const char*, const char*, const char*, int32_t)
{
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Corvalde::Debug::SetAssertHook(Assertion);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace I = Corvalde::Installer;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t separator = input.find('\0');
    const std::string first = input.substr(0, separator);
    const std::string second = separator == std::string::npos ? std::string() : input.substr(separator + 1);

    auto& table = I::Global::InstallerLocalization();
    table.Clear();
    table.Define("FuzzFirst", first.c_str());
    table.Define("FuzzSecond", second.c_str());
    const int32_t number = -7;
    const char* text = "a.qpk";
    const double ratio = 2.5;
    const char letter = 'x';
    const void* pointer = &number;
    const uint64_t big = 0xFFFFFFFFFFFFull;
    const int16_t small = -3;
    const Corvalde::STL::String one =
        I::FormatLocalizedMessage("{FuzzFirst}", number, text, ratio, letter, pointer, big, small);
    const Corvalde::STL::String two =
        I::FormatLocalizedMessage("{FuzzFirst} {FuzzSecond} %d", number, text, ratio, letter, pointer, big, small);
    if (one.size() > I::MessageFormat::kMaxOutput || two.size() > I::MessageFormat::kMaxOutput) std::abort();
    table.Clear();
    return 0;
}
