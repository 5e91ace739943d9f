// The command-line options of the installer, by option index.
//
// The application's command-line parser fills the store at start-up;
// tests and the developer tool set values directly. An option that was
// not given reads as empty text.
#pragma once

#include <cstdint>

namespace Corvalde::Installer {

enum OptionIndex : uint32_t {
    kOptionPath = 1,
    kOptionConditions = 5,
    kOptionErrors = 6,
    kOptionNondestructive = 7,
    kOptionNoVerify = 8,
    kOptionNoPatchNotes = 18,
    kOptionCount = 27,
};

// Never null. The text stays valid until the option is set again.
const char* GetOption(uint32_t index);
// Null removes the option. Indices outside the table are ignored.
void SetOption(uint32_t index, const char* value);
void ClearOptions();

}  // namespace Corvalde::Installer
