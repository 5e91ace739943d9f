// The text rules of the windows that need no window: access-key marks,
// links in status texts, the progress percentage, the transfer-status line
// and the cleaner that every text from data passes before a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Installer::Ui {

// Removes the first access-key mark: "(&X)" whole, else the "&" alone.
std::string StripMnemonic(const std::string& text);

struct LinkSpan {
    std::size_t begin = 0;   // byte offset of the word
    std::size_t length = 0;  // bytes of the word
    std::string target;
};
// Splits at white space and line breaks; a word containing "://" links to
// itself, "www." to "http://" + word, "ftp." to "ftp://" + word, "mailto:"
// to itself. Words that do not form a valid URL stay plain.
std::vector<LinkSpan> DetectURLs(const std::string& text);
// A scheme of letters, digits, "+", "-" and ".", "://" and at least one
// more character; or "mailto:" and at least one more character.
bool IsValidURL(const std::string& url);

// (int)(float)(fraction * 100 + 0.499999).
int32_t ProgressPercent(double fraction);

// The transfer-status line of queued a, present b, stored c bytes at rate
// bytes per second, and the word done / total (0 when the total is 0).
struct TransferStatus {
    std::string text;
    float word = 0.0f;
};
TransferStatus MakeTransferStatus(uint64_t a, uint64_t b, uint64_t c, uint32_t rate);

// Shows C0 and C1 controls and DEL as visible escapes ("^[", "^?", "M-^[")
// and invalid UTF-8 as U+FFFD. keepLineFeeds keeps "\n" as it is.
std::string CleanForTerminal(const std::string& text, bool keepLineFeeds = false);

// Cuts text to at most limit bytes at a UTF-8 character boundary.
std::string CutAtCharacter(const std::string& text, std::size_t limit);

}  // namespace Corvalde::Installer::Ui
