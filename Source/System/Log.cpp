// The core log.
//
// 1. Every public operation enters the log: it starts the log on first use
//    (start time, writer thread), fails once the log has stopped, and takes
//    the recursive log mutex, which it holds until the operation ends.
// 2. Lines are written with stdio on the caller's thread; a file is opened
//    with O_NOFOLLOW under the umask, so a planted link is never followed.
// 3. A path that does not fit its buffer is an error: the line is not
//    written rather than written to a cut name.
// 4. The writer thread only sweeps: every 5 s it closes the files open or
//    idle longer than their channel allows. It naps on a condition rather
//    than sleeping, so the shutdown wakes it at once instead of waiting out
//    the nap, which every process that logged would otherwise do at exit.
//    Not a named event: the log is often left to the process's end, and a
//    semaphore name would then stay behind in /dev/shm.
#include "Corvalde/Sys/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/System.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"

namespace Corvalde::Log {
namespace {

// The number of templates that can hold a slot at one time, and so the most files open at once. A
// further template takes over the slot that ChooseSlot picks.
constexpr std::size_t kSlotCount = 16;
constexpr std::size_t kPathSize = 1024;
constexpr std::size_t kHeaderSize = 4096;
constexpr uint32_t kWriterStackSize = 65536;
constexpr uint32_t kWriterNapMs = 100;
constexpr uint32_t kSweepIntervalMs = 5000;
constexpr int64_t kNanosecondsPerDay = 86400LL * 1000000000LL;

// The status only moves forward: from not started to running or straight to stopped, and from
// running to stopped. Both changes are made under the log mutex, so an operation that has passed
// Enter sees no change by another thread until it leaves.
enum Status : int { kNotStarted = 0, kRunning = 1, kStopped = -1 };

// Unset values fall back to channel 0 at the time of use: an empty open mode, a null header, a
// zero time limit, a missing directory. The two flags are combined instead, so setting one on
// channel 0 applies to every channel. Time limits are in milliseconds.
struct Channel {
    STL::String openMode;  // empty: channel 0's
    HeaderFunction firstHeader = nullptr;
    HeaderFunction laterHeader = nullptr;
    uint8_t disabled = 0;
    uint8_t noTimePrefix = 0;
    uint32_t maximumOpenTime = 0;
    uint32_t maximumIdleTime = 0;
    bool hasDirectory = false;
    STL::String directory;
};

// A slot outlives its open file. A sweep closes the file but keeps the template and headerWritten,
// so the next line for that template finds this slot again and reopens the file without repeating
// the first header.
struct Slot {
    bool hasTemplate = false;
    STL::String fileTemplate;
    STL::String path;
    FILE* file = nullptr;
    uint32_t channel = 0;
    uint32_t openedAt = 0;
    uint32_t lastWrite = 0;
    bool headerWritten = false;
};

const char kRule[] = "#-----------------------------------------------------------\n";
// One hash and 59 dashes, then the newline and the terminating zero as the last two.
static_assert(sizeof kRule == 1 + 59 + 2);

void ToSlashes(STL::String& text)
{
    for (char& c : text)
        if (c == '\\') c = '/';
}

bool IsRooted(const STL::String& path)
{
    return !path.empty() && File::IsRootedPath(path.c_str());
}

}  // namespace

// The slots, the channels and the start time are guarded by the mutex. Enter and Shutdown take it
// themselves; the other methods that touch this state expect the caller to hold it already.
// napMutex serves only the writer's wait and guards no log data.
struct LogState::Impl {
    std::atomic<int> status{kNotStarted};
    bool startWriter;
    Time::Timestamp start = 0;
    Slot slots[kSlotCount];
    std::vector<Channel, Memory::AllocSTL<Channel>> channels;
    Thread::Mutex mutex;
    Thread::ThreadRecord* writer = nullptr;
    // The writer's nap; the shutdown notifies it once the status has moved.
    std::mutex napMutex;
    std::condition_variable nap;

    explicit Impl(bool withWriter) : startWriter(withWriter) {}
    ~Impl() { mutex.Destroy(); }

    // Step 1 of every operation; on true the caller holds the mutex.
    bool Enter(uint32_t channel)
    {
        if (status.load(std::memory_order_acquire) == kStopped) return false;
        mutex.Lock();
        int s = status.load(std::memory_order_acquire);
        // The check before the lock is a quick way out; this one decides, because Shutdown can
        // change the status while the caller waits for the mutex.
        if (s == kStopped) {
            mutex.Unlock();
            return false;
        }
        if (s == kNotStarted) {
            start = Time::GetTimestamp();
            // The status has to read running before the thread exists, since WriterEntry leaves
            // its loop as soon as it sees any other value.
            status.store(kRunning, std::memory_order_release);
            // Logging goes on without a writer. The null pointer tells Shutdown that there is
            // nothing to join, and files then stay open until a Flush, a Sweep, the shutdown or
            // the loss of their slot closes them.
            if (startWriter && !Thread::Create(WriterEntry, this, &writer, nullptr, 0, kWriterStackSize))
                writer = nullptr;
        }
        // The channel table grows only here, which may move it. A header function that logs enters
        // again on the same thread, so a Channel reference must not be held across WriteHeader.
        MakeRoom(channel);
        return true;
    }

    void Leave() { mutex.Unlock(); }

    void MakeRoom(uint32_t channel)
    {
        // The table is empty only at the first operation, so the defaults are set once and before
        // any option of the caller can be stored.
        if (channels.empty()) {
            channels.resize(5);
            Channel& zero = channels[0];
            zero.openMode = "a";
            zero.maximumOpenTime = 30000;
            zero.maximumIdleTime = 15000;
            char folder[kPathSize];
            if (Process::GetBundleDirectory(folder, sizeof folder)) {
                zero.hasDirectory = true;
                zero.directory = folder;
                ToSlashes(zero.directory);
            }
            // Channels 1 to 3 share channel 0's folder through its default.
            for (int c = 1; c <= 3; ++c) {
                // These are copies, so a later change of channel 0's mode or times does not reach
                // channels 1 to 3. Channel 4 and those above it keep empty values and follow
                // channel 0.
                channels[c].openMode = zero.openMode;
                channels[c].maximumOpenTime = zero.maximumOpenTime;
                channels[c].maximumIdleTime = zero.maximumIdleTime;
            }
            channels[1].maximumOpenTime = 1;
            channels[2].maximumOpenTime = 1;
            channels[3].disabled = 1;
        }
        // Channel 7 on a table of five gives max(7, 4) + 1 = 8 entries. After this line
        // Of(channel) is within the table.
        if (channel >= channels.size()) channels.resize(std::max<std::size_t>(channel, 4) + 1);
    }

    static uint32_t WriterEntry(void* parameter)
    {
        Impl* self = static_cast<Impl*>(parameter);
        uint32_t lastSweep = Time::GetMilliseconds();
        while (self->status.load(std::memory_order_acquire) == kRunning) {
            {
                std::unique_lock<std::mutex> hold(self->napMutex);
                // The wait returns true only when the status has left running, which ends the
                // thread. A nap that merely runs out returns false and goes on to the sweep check.
                if (self->nap.wait_for(hold, std::chrono::milliseconds(kWriterNapMs), [self] {
                        return self->status.load(std::memory_order_acquire) != kRunning;
                    }))
                    break;
            }
            // The difference must exceed the interval: with a last sweep at 0, a nap ending at
            // 5000 continues and one ending at 5100 sweeps. Unsigned subtraction keeps this right
            // when the millisecond counter wraps.
            if (Time::GetMilliseconds() - lastSweep <= kSweepIntervalMs) continue;
            if (!self->Enter(0)) break;
            self->Sweep(false);
            self->Leave();
            lastSweep = Time::GetMilliseconds();
        }
        return 0;
    }

    const Channel& Of(uint32_t c) const { return channels[c]; }

    void Sweep(bool forced)
    {
        const uint32_t now = Time::GetMilliseconds();
        for (Slot& slot : slots) {
            if (slot.file == nullptr) continue;
            const Channel& own = Of(slot.channel < channels.size() ? slot.channel : 0);
            const uint32_t maxOpen = own.maximumOpenTime != 0 ? own.maximumOpenTime : Of(0).maximumOpenTime;
            const uint32_t maxIdle = own.maximumIdleTime != 0 ? own.maximumIdleTime : Of(0).maximumIdleTime;
            // A file closes at the first sweep past a limit, not at the limit itself. Opened at
            // 1000 and last written at 4000 with limits of 30000 and 15000, it survives a sweep at
            // 18900 and is closed by the one at about 24000.
            if (forced || now - slot.openedAt > maxOpen || now - slot.lastWrite > maxIdle) {
                std::fclose(slot.file);
                slot.file = nullptr;
            }
        }
    }

    char* DefaultFirstHeader() const
    {
        // WriteHeader releases the text with Memory::Free, so it must come from the matching
        // allocator. The same holds for the text that a caller's HeaderFunction returns.
        char* text = static_cast<char*>(Memory::AllocateUnchecked(kHeaderSize));
        if (text == nullptr) return nullptr;
        Time::Fields f;
        Time::BreakDown(start, f);
        char machine[256];
        System::GetMachineName(machine, sizeof machine);
        // The time shown is the start of the log, not the opening of this file. The fraction has
        // four digits: 123456789 nanoseconds / 100000 gives 1234.
        std::snprintf(text, kHeaderSize, "\n%s# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s",
                      kRule, f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanoseconds / 100000, machine,
                      kRule);
        return text;
    }

    static char* DefaultLaterHeader()
    {
        char* text = static_cast<char*>(Memory::AllocateUnchecked(kHeaderSize));
        if (text == nullptr) return nullptr;
        Time::Fields f;
        Time::BreakDown(Time::GetTimestamp(), f);
        char machine[256];
        System::GetMachineName(machine, sizeof machine);
        std::snprintf(text, kHeaderSize, "\n%s# %04d-%02d-%02d\n# system: %s\n%s", kRule, f.year, f.month, f.day,
                      machine, kRule);
        return text;
    }

    void WriteHeader(FILE* file, uint32_t c, bool first)
    {
        HeaderFunction own = first ? Of(c).firstHeader : Of(c).laterHeader;
        HeaderFunction zero = first ? Of(0).firstHeader : Of(0).laterHeader;
        // The channel's own function comes first, then channel 0's, then the built-in text. The
        // function runs with the log mutex held, and a null result leaves the file without a
        // header.
        HeaderFunction function = own != nullptr ? own : zero;
        char* text = function != nullptr ? function() : first ? DefaultFirstHeader() : DefaultLaterHeader();
        if (text == nullptr) return;
        std::fputs(text, file);
        Memory::Free(text);
    }

    // Finds the slot for a template: the one that already holds it, else an unused one, else one
    // taken from another template. The match is on the template text alone, not on the channel.
    // The result is never null, because with all slots in use one of the two passes must find a
    // candidate.
    Slot* ChooseSlot(const char* fileTemplate, uint32_t now)
    {
        for (Slot& s : slots)
            if (s.hasTemplate && s.fileTemplate == fileTemplate) return &s;
        for (Slot& s : slots)
            if (!s.hasTemplate) return &s;
        // The one written longest ago, closed files first; ties keep the lower slot.
        Slot* best = nullptr;
        // Pass 0 looks at slots with closed files and pass 1 at open ones, so an open file is
        // given up only when all slots have one. The strict comparison of ages is what keeps the
        // lower slot on a tie.
        for (int pass = 0; pass < 2 && best == nullptr; ++pass) {
            for (Slot& s : slots) {
                if ((s.file == nullptr) != (pass == 0)) continue;
                if (best == nullptr || now - s.lastWrite > now - best->lastWrite) best = &s;
            }
        }
        if (best->file != nullptr) {
            std::fclose(best->file);
            best->file = nullptr;
        }
        return best;
    }

    // Translates an fopen mode into flags for open, because fopen has no standard way to ask for
    // O_NOFOLLOW. A plus sign may stand anywhere, so "r+b" and "rb+" both give O_RDWR. A mode that
    // starts with another letter gives -1, and OpenFile then fails.
    static int OpenFlags(const char* mode)
    {
        const bool update = std::strchr(mode, '+') != nullptr;
        int flags = O_CLOEXEC | O_NOFOLLOW;
        switch (mode[0]) {
            case 'a': return flags | (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            case 'w': return flags | (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            case 'r': return flags | (update ? O_RDWR : O_RDONLY);
            default: return -1;
        }
    }

    FILE* OpenFile(uint32_t c, const char* fileTemplate, Slot*& chosen)
    {
        const uint32_t now = Time::GetMilliseconds();
        Slot* slot = ChooseSlot(fileTemplate, now);
        // ChooseSlot closes the file of a slot it takes over, so a file still open here belongs to
        // this very template.
        if (slot->file != nullptr) {
            chosen = slot;
            return slot->file;
        }
        char path[kPathSize];
        if (!ExpandFileName(c, fileTemplate, path, sizeof path, true)) return nullptr;
        // The slot is claimed before the open. If the open fails, the slot keeps the template with
        // no file, and the next line tries again in the same place.
        slot->hasTemplate = true;
        slot->fileTemplate = fileTemplate;
        slot->path = path;
        slot->openedAt = now;
        slot->lastWrite = now;
        slot->channel = c;

        const char* mode = !Of(c).openMode.empty() ? Of(c).openMode.c_str() : Of(0).openMode.c_str();
        if (mode[0] == '\0') mode = "a";
        struct stat st;
        // This has to be asked before the open, which creates a missing file. Modes other than
        // append leave it false, so each of their reopenings writes the later header.
        const bool existed = mode[0] == 'a' && stat(path, &st) == 0;
        const int flags = OpenFlags(mode);
        if (flags < 0) return nullptr;
        int fd = open(path, flags, 0666);
        if (fd < 0) return nullptr;
        FILE* file = fdopen(fd, mode);
        if (file == nullptr) {
            close(fd);
            return nullptr;
        }
        slot->file = file;
        // In append mode, a file closed by the sweep and reopened gets no header while it still
        // exists; if it was removed in between, the new one starts with the later header.
        if (!slot->headerWritten) {
            WriteHeader(file, c, true);
            slot->headerWritten = true;
        } else if (!existed) {
            WriteHeader(file, c, false);
        }
        chosen = slot;
        return file;
    }

    void WriteLine(uint32_t c, const char* fileTemplate, const char* format, va_list arguments)
    {
        Slot* slot = nullptr;
        FILE* file = OpenFile(c, fileTemplate != nullptr ? fileTemplate : "", slot);
        if (file == nullptr) return;
        if (Of(c).noTimePrefix == 0 && Of(0).noTimePrefix == 0) {
            // UTC has no leap seconds here, so the time of day is plain arithmetic.
            int64_t t = Time::GetTimestamp() % kNanosecondsPerDay;
            // The remainder keeps the sign of the dividend. One second before the epoch gives -1
            // s, and adding a day makes it 86399 s, printed as 23:59:59.
            if (t < 0) t += kNanosecondsPerDay;
            const int64_t seconds = t / 1000000000;
            std::fprintf(file, "%02d:%02d:%02d.%04d ", static_cast<int>(seconds / 3600),
                         static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                         static_cast<int>(t % 1000000000 / 100000));
        }
        // No newline is added, so the format has to bring its own. The text may stay in the stdio
        // buffer until that fills or the file is closed.
        if (format != nullptr) std::vfprintf(file, format, arguments);
        slot->lastWrite = Time::GetMilliseconds();
    }

    // Builds the path as channel folder, template folder, then the name with its percent codes
    // replaced. On failure out holds an empty string, provided it has room for one.
    bool ExpandFileName(uint32_t c, const char* fileTemplate, char* out, std::size_t size, bool create)
    {
        if (out == nullptr || size == 0) return false;
        out[0] = '\0';
        Time::Fields f;
        // The codes use the start of the log, not the current time, so a file that is closed and
        // reopened keeps its name for the whole run, even past midnight.
        Time::BreakDown(start, f);

        STL::String text = fileTemplate != nullptr ? fileTemplate : "";
        ToSlashes(text);
        const std::size_t slash = text.rfind('/');
        const bool hasFolder = slash != STL::String::npos;
        const STL::String folder = hasFolder ? text.substr(0, slash) : STL::String();
        const STL::String name = hasFolder ? text.substr(slash + 1) : text;

        STL::String output;
        // A rooted template ignores every channel folder.
        if (!(hasFolder && IsRooted(text))) {
            const Channel& zero = Of(0);
            const bool hasD0 = zero.hasDirectory;
            const Channel* dc = nullptr;
            if (c != 0) dc = Of(c).hasDirectory ? &Of(c) : hasD0 ? &zero : nullptr;
            if (dc == nullptr) {
                if (hasD0) output = zero.directory;
            } else if (hasD0 && IsRooted(zero.directory) && !IsRooted(dc->directory)) {
                output = zero.directory + dc->directory;
            } else {
                output = dc->directory;
            }
        }
        if (hasFolder) {
            // The folder is taken literally; percent codes are replaced only in the name after the
            // last slash.
            output += folder;
            output += '/';
        }
        // Checked before any folder is created, so a prefix that is already too long leaves
        // nothing on disk.
        if (output.size() >= size) return false;
        if (create && !output.empty()) File::CreateDirectory(output.c_str(), true);

        char field[32];
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] != '%') {
                output += name[i];
                continue;
            }
            // A lone percent sign at the end is dropped, and so is an unknown code with its
            // letter: "a%Qb" becomes "ab", while "50%%" becomes "50%".
            if (++i == name.size()) break;
            switch (name[i]) {
                case 'T':
                    std::snprintf(field, sizeof field, "%02d%02d%02d-%02d%02d%02d", f.year % 100, f.month, f.day,
                                  f.hour, f.minute, f.second);
                    output += field;
                    break;
                case 'Y':
                    std::snprintf(field, sizeof field, "%02d%02d%02d", f.year % 100, f.month, f.day);
                    output += field;
                    break;
                case '%': output += '%'; break;
                default: break;
            }
        }
        ToSlashes(output);
        // Equality fails too, because the terminating zero needs a byte: a buffer of 1024 takes at
        // most 1023 characters.
        if (output.size() >= size) return false;
        std::memcpy(out, output.c_str(), output.size() + 1);
        return true;
    }

    // The caller passes one value in three readings, and the option decides which is used. A new
    // open mode or directory takes effect at the next opening; a file already open is left as it
    // is.
    void SetOption(uint32_t c, uint32_t option, intptr_t value, const char* text, HeaderFunction function)
    {
        Channel& ch = channels[c];
        switch (option) {
            case kOpenMode: ch.openMode = text != nullptr ? text : ""; break;
            case kFirstHeader: ch.firstHeader = function; break;
            case kLaterHeader: ch.laterHeader = function; break;
            case kDisabled: ch.disabled = static_cast<uint8_t>(value); break;
            case kNoTimePrefix: ch.noTimePrefix = static_cast<uint8_t>(value); break;
            case kMaximumOpenTime: ch.maximumOpenTime = static_cast<uint32_t>(value); break;
            case kMaximumIdleTime: ch.maximumIdleTime = static_cast<uint32_t>(value); break;
            case kDirectory:
                ch.hasDirectory = text != nullptr;
                ch.directory = text != nullptr ? text : "";
                ToSlashes(ch.directory);
                break;
            default: break;
        }
    }

    void Shutdown()
    {
        mutex.Lock();
        const int was = status.exchange(kStopped, std::memory_order_acq_rel);
        // The mutex must be free during the join below, since the writer may be waiting for it in
        // Enter and would never finish.
        mutex.Unlock();
        // Nothing was opened and no thread was started, but the status now reads stopped, so later
        // operations are refused.
        if (was == kNotStarted) return;
        if (writer != nullptr && was == kRunning) {
            // The empty lock orders the status change before the writer's
            // check under it, so the notify cannot fall before its wait.
            { std::lock_guard<std::mutex> hold(napMutex); }
            nap.notify_all();
            Thread::Join(writer);
            Thread::Release(writer);
            writer = nullptr;
        }
        // Waits for any operation still inside.
        mutex.Lock();
        Sweep(true);
        // Forgets the templates and header flags along with the files. A second call, such as the
        // destructor's after an explicit Shutdown, finds nothing left to close.
        for (Slot& s : slots) s = Slot();
        channels.clear();
        channels.shrink_to_fit();
        mutex.Unlock();
    }
};

LogState::LogState(bool startWriter) : impl_(new Impl(startWriter)) {}

LogState::~LogState()
{
    // The writer thread works on impl_, so it has to be joined before the delete.
    impl_->Shutdown();
    delete impl_;
}

void LogState::VPrintf(uint32_t channel, const char* fileTemplate, const char* format, va_list arguments)
{
    if (!impl_->Enter(channel)) return;
    // Disabling channel 0 silences every channel. Even a disabled call has passed Enter, so it can
    // be the one that starts the log.
    if (impl_->Of(channel).disabled == 0 && impl_->Of(0).disabled == 0)
        impl_->WriteLine(channel, fileTemplate, format, arguments);
    impl_->Leave();
}

void LogState::Printf(uint32_t channel, const char* fileTemplate, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VPrintf(channel, fileTemplate, format, arguments);
    va_end(arguments);
}

void LogState::SetChannelOption(uint32_t channel, uint32_t option, intptr_t value)
{
    // An option out of range is refused before Enter, so it neither starts the log nor grows the
    // table. For kOpenMode and kDirectory the value must be null or point to a terminated string,
    // and for the header options null or a HeaderFunction.
    if (option > kDirectory || !impl_->Enter(channel)) return;
    impl_->SetOption(channel, option, value, reinterpret_cast<const char*>(value),
                     reinterpret_cast<HeaderFunction>(value));
    impl_->Leave();
}

void LogState::SetChannelOption(uint32_t channel, uint32_t option, const char* text)
{
    SetChannelOption(channel, option, reinterpret_cast<intptr_t>(text));
}

void LogState::SetChannelOption(uint32_t channel, uint32_t option, HeaderFunction function)
{
    SetChannelOption(channel, option, reinterpret_cast<intptr_t>(function));
}

void LogState::Flush(uint32_t channel)
{
    if (!impl_->Enter(channel)) return;
    // Closes the open files of all slots, whichever channel was named; closing is what writes out
    // their buffers. The next line for a template reopens its file.
    impl_->Sweep(true);
    impl_->Leave();
}

bool LogState::ExpandFileName(uint32_t channel, const char* fileTemplate, char* out, std::size_t size, bool create)
{
    if (!impl_->Enter(channel)) {
        // The inner function, which normally empties the buffer, is not reached once the log has
        // stopped.
        if (out != nullptr && size > 0) out[0] = '\0';
        return false;
    }
    bool ok = impl_->ExpandFileName(channel, fileTemplate, out, size, create);
    impl_->Leave();
    return ok;
}

void LogState::Sweep(bool forced)
{
    if (!impl_->Enter(0)) return;
    impl_->Sweep(forced);
    impl_->Leave();
}

void LogState::Shutdown()
{
    impl_->Shutdown();
}

namespace {

// Never destroyed: the module shutdown stops it, and later calls (from
// other static destructors) must still find it.
LogState& Global()
{
    static LogState* state = new LogState(true);
    return *state;
}

}  // namespace

void Printf(uint32_t channel, const char* fileTemplate, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // A variable argument list cannot be handed on to another variadic function, so this goes
    // through VPrintf.
    Global().VPrintf(channel, fileTemplate, format, arguments);
    va_end(arguments);
}

void VPrintf(uint32_t channel, const char* fileTemplate, const char* format, va_list arguments)
{
    Global().VPrintf(channel, fileTemplate, format, arguments);
}

void SetChannelOption(uint32_t channel, uint32_t option, intptr_t value)
{
    Global().SetChannelOption(channel, option, value);
}

void SetChannelOption(uint32_t channel, uint32_t option, const char* text)
{
    Global().SetChannelOption(channel, option, text);
}

void SetChannelOption(uint32_t channel, uint32_t option, HeaderFunction function)
{
    Global().SetChannelOption(channel, option, function);
}

void Flush(uint32_t channel)
{
    Global().Flush(channel);
}

bool ExpandFileName(uint32_t channel, const char* fileTemplate, char* out, std::size_t size, bool create)
{
    return Global().ExpandFileName(channel, fileTemplate, out, size, create);
}

void Shutdown()
{
    Global().Shutdown();
}

}  // namespace Corvalde::Log
