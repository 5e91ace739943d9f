// The core log: text lines into log files named from templates.
//
// A line names a channel (a small set of options) and a file-name template.
// The log keeps up to 16 files open, writes a header block when it opens a
// file, prefixes each line with the UTC time of day and closes files that
// have been open or idle too long from a background writer thread. Every
// line is written on the caller's thread under one recursive log mutex, so
// lines never interleave. A file that cannot be opened loses the line.
//
// Templates and channel folders may use either separator. In a file name
// "%T" becomes the log's start time as YYMMDD-HHMMSS, "%Y" its date as
// YYMMDD and "%%" a percent sign; any other "%" sequence is dropped.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Corvalde::Log {

// Returns a header block allocated with Memory::Allocate*; the log frees it.
using HeaderFunction = char* (*)();

enum Option : uint32_t {
    kOpenMode = 0,        // text: "a" (append), "w" (truncate), with "+" for read and write
    kFirstHeader = 1,     // HeaderFunction: the first header a file slot writes
    kLaterHeader = 2,     // HeaderFunction: header of a new file in a slot that wrote one
    kDisabled = 3,        // integer: 1 silences the channel (on channel 0: every channel)
    kNoTimePrefix = 4,    // integer
    kMaximumOpenTime = 5, // integer milliseconds; default 30,000
    kMaximumIdleTime = 6, // integer milliseconds; default 15,000
    kDirectory = 7,       // text: folder of relative templates; null removes it
};

// Channel 0 holds the defaults: a zero or null field of another channel
// takes channel 0's value, and each flag applies when it is set on the
// channel or on channel 0.
void Printf(uint32_t channel, const char* fileTemplate, const char* format, ...) __attribute__((format(printf, 3, 4)));
void VPrintf(uint32_t channel, const char* fileTemplate, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
// Options above 7 are ignored. Texts are copied.
void SetChannelOption(uint32_t channel, uint32_t option, intptr_t value);
void SetChannelOption(uint32_t channel, uint32_t option, const char* text);
void SetChannelOption(uint32_t channel, uint32_t option, HeaderFunction function);
inline void SetChannelOption(uint32_t channel, uint32_t option, std::nullptr_t)
{
    SetChannelOption(channel, option, static_cast<const char*>(nullptr));
}
// Any integer (a literal 0 among them) is an integer value, not a null text.
template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
void SetChannelOption(uint32_t channel, uint32_t option, T value)
{
    SetChannelOption(channel, option, static_cast<intptr_t>(value));
}
// Closes every open log file (of every channel); files reopen on their next line.
void Flush(uint32_t channel);
// The path that template names on channel, into out; its folder is created
// when create is set. False, with out empty, when the path does not fit.
bool ExpandFileName(uint32_t channel, const char* fileTemplate, char* out, std::size_t size, bool create);
// Stops the writer, closes the files and frees everything; afterwards every
// log operation does nothing. The module shutdown of "Corvalde::Log".
void Shutdown();

// One log's state. The functions above use the process-wide instance;
// tests make private ones (without a writer thread, sweeping themselves).
class LogState {
public:
    explicit LogState(bool startWriter = true);
    ~LogState();
    LogState(const LogState&) = delete;
    LogState& operator=(const LogState&) = delete;

    void VPrintf(uint32_t channel, const char* fileTemplate, const char* format, va_list arguments)
        __attribute__((format(printf, 4, 0)));
    void Printf(uint32_t channel, const char* fileTemplate, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void SetChannelOption(uint32_t channel, uint32_t option, intptr_t value);
    void SetChannelOption(uint32_t channel, uint32_t option, const char* text);
    void SetChannelOption(uint32_t channel, uint32_t option, HeaderFunction function);
    void SetChannelOption(uint32_t channel, uint32_t option, std::nullptr_t)
    {
        SetChannelOption(channel, option, static_cast<const char*>(nullptr));
    }
    template <typename T>
        requires std::is_integral_v<T> || std::is_enum_v<T>
    void SetChannelOption(uint32_t channel, uint32_t option, T value)
    {
        SetChannelOption(channel, option, static_cast<intptr_t>(value));
    }
    void Flush(uint32_t channel);
    bool ExpandFileName(uint32_t channel, const char* fileTemplate, char* out, std::size_t size, bool create);
    // Closes the files open longer, or idle longer, than their channel
    // allows; forced closes every open file.
    void Sweep(bool forced);
    void Shutdown();

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace Corvalde::Log
