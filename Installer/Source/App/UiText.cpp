/*
 * Holds text and number rules that work on their arguments alone, without shared state or any
 * order of calls. DetectURLs cuts a text into words, completes the short forms and lets IsValidURL
 * decide which become links. MakeTransferStatus joins two sizes from FormatSize with a rate.
 * CleanForTerminal walks a text byte by byte and relies on Utf8Length to tell whole characters
 * from broken ones, so that controls and invalid bytes come out in a visible form.
 */
#include "App/UiText.h"

#include <cctype>
#include <cstdio>

namespace Corvalde::Installer::Ui {

// "Next(&N)" has its mark at 5, with "(" before it and ")" at 7, so both halves around the group
// are joined to "Next". "&Next" takes the second path. Only the first mark goes, so "A && B"
// becomes "A & B".
std::string StripMnemonic(const std::string& text) {
    std::size_t mark = text.find('&');
    if (mark == std::string::npos) return text;
    if (mark > 0 && text[mark - 1] == '(' && mark + 2 < text.size() && text[mark + 2] == ')')
        return text.substr(0, mark - 1) + text.substr(mark + 3);
    return text.substr(0, mark) + text.substr(mark + 1);
}

bool IsValidURL(const std::string& url) {
    // Tested first because this form has no "://"; 7 is the length of "mailto:".
    if (url.rfind("mailto:", 0) == 0) return url.size() > 7;
    std::size_t separator = url.find("://");
    if (separator == std::string::npos || separator == 0) return false;
    for (std::size_t i = 0; i < separator; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return url.size() > separator + 3;
}

std::vector<LinkSpan> DetectURLs(const std::string& text) {
    std::vector<LinkSpan> spans;
    std::size_t position = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (position < text.size()) {
        while (position < text.size() && isSpace(text[position])) ++position;
        std::size_t begin = position;
        while (position < text.size() && !isSpace(text[position])) ++position;
        // Reached when only white space was left, so no empty word is looked at.
        if (position == begin) break;
        std::string word = text.substr(begin, position - begin);
        std::string target;
        if (word.find("://") != std::string::npos) target = word;
        else if (word.rfind("www.", 0) == 0) target = "http://" + word;
        else if (word.rfind("ftp.", 0) == 0) target = "ftp://" + word;
        else if (word.rfind("mailto:", 0) == 0) target = word;
        if (!target.empty() && IsValidURL(target)) spans.push_back({begin, word.size(), target});
    }
    return spans;
}

int32_t ProgressPercent(double fraction) {
    return static_cast<int32_t>(static_cast<float>(fraction * 100.0 + 0.499999));
}

namespace {
std::string FormatSize(uint64_t size, bool total) {
    struct Step {
        double limit;  // upper bound, inclusive
        const char* done;
        const char* total;
        double scale;
    };
    // Ordered by limit, since the first step that fits is taken. 102400 bytes still print as
    // "100.0 KB", one byte more as "100 KB".
    static const Step kSteps[] = {
        {102400.0, "%3.1f KB", " / %3.1f KB - ", 1024.0},
        {1048576.0, "%3.0f KB", " / %3.0f KB - ", 1024.0},
        {104857600.0, "%3.1f MB", " / %3.1f MB - ", 1048576.0},
        {1073741824.0, "%3.0f MB", " / %3.0f MB - ", 1048576.0},
    };
    char buffer[64];
    if (size <= 1024) {
        std::snprintf(buffer, sizeof buffer, total ? " / %lld B - " : "%lld B", static_cast<long long>(size));
        return buffer;
    }
    double value = static_cast<double>(size);
    for (const Step& step : kSteps) {
        if (value <= step.limit) {
            std::snprintf(buffer, sizeof buffer, total ? step.total : step.done, value / step.scale);
            return buffer;
        }
    }
    std::snprintf(buffer, sizeof buffer, total ? " / %0.1f GB - " : "%0.1f GB", value / 1073741824.0);
    return buffer;
}
}  // namespace

// b counts on both sides. With a 3000, b 1000, c 500 and rate 2048, total is 4000 and done 1500:
// the text is "1.5 KB / 3.9 KB - 2.0 KB/s" and the word 0.375.
TransferStatus MakeTransferStatus(uint64_t a, uint64_t b, uint64_t c, uint32_t rate) {
    uint64_t total = a + b;
    uint64_t done = c + b;
    char rateText[64];
    if (rate <= 1024) std::snprintf(rateText, sizeof rateText, "%d B/s", static_cast<int>(rate));
    else if (rate <= 1048576) std::snprintf(rateText, sizeof rateText, "%3.1f KB/s", rate / 1024.0);
    else std::snprintf(rateText, sizeof rateText, "%3.1f MB/s", rate / 1048576.0);
    TransferStatus status;
    status.text = FormatSize(done, false) + FormatSize(total, true) + rateText;
    status.word = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
    return status;
}

namespace {
// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    uint32_t minimum;
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only codes past
    // U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, minimum = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, minimum = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, minimum = 0x10000;
    else return 0;
    // Must come before the loop, which reads length - 1 bytes further on.
    if (i + length > text.size()) return 0;
    // Keeps the payload bits of the lead: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    uint32_t code = lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // Catches what the lead alone doesn't show: E0 80 80 is overlong, ED A0 80 a surrogate, F4 90
    // 80 80 too large.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}
}  // namespace

std::string CleanForTerminal(const std::string& text, bool keepLineFeeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && keepLineFeeds) {
            out += '\n';
            ++i;
        } else if (c < 0x20) {
            out += '^';
            // ESC is 0x1B, and 0x1B + 0x40 is "[", hence "^[".
            out += static_cast<char>(c + 0x40);
            ++i;
        } else if (c == 0x7F) {
            out += "^?";
            ++i;
        } else {
            std::size_t length = Utf8Length(text, i);
            // Only one byte is skipped, so a valid character right after a broken one is still
            // found.
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                // A C1 control, written as its 7-bit form behind "M-".
                out += "M-^";
                // C2 9B becomes "M-^[": 0x9B without its top bit is 0x1B, plus 0x40 is "[".
                out += static_cast<char>((static_cast<unsigned char>(text[i + 1]) & 0x7F) + 0x40);
                i += 2;
            } else {
                out.append(text, i, length);
                i += length;
            }
        }
    }
    return out;
}

// text[end] is the first byte dropped. While it is a continuation byte the cut would split a
// character, so it moves back: a two-byte character cut at limit 1 leaves an empty string.
std::string CutAtCharacter(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace Corvalde::Installer::Ui
