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
    kOptionForceIncremental = 9,
    kOptionExternalPatchCmd = 10,
    kOptionExternalLocalizationXml = 11,
    kOptionExternalProductDataXml = 12,
    kOptionExternalProductVariantXml = 13,
    kOptionLocale = 14,
    kOptionWeakSignatureCheck = 15,
    kOptionDestination = 16,
    kOptionSkipPostLaunch = 17,
    kOptionNoPatchNotes = 18,
    kOptionPatchList = 19,
    kOptionHiddenProcessing = 20,
    kOptionHiddenPort = 21,
    kOptionToolsPatching = 22,
    kOptionTomes = 23,
    kOptionPassthroughParams = 24,
    kOptionOptOut = 25,
    kOptionXml = 26,
    kOptionCount = 27,
};

// Never null. The text stays valid until the option is set again.
const char* GetOption(uint32_t index);
// Null removes the option. Indices outside the table are ignored.
void SetOption(uint32_t index, const char* value);
void ClearOptions();

// The index of the long option NAME ("weaksignaturecheck", matched exactly),
// or 0 when there is none of that name.
uint32_t FindOptionIndex(const char* name);

}  // namespace Corvalde::Installer
