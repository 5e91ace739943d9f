// Assertions and the default assertion handler.
//
// 1. The line always goes to standard error first.
// 2. The log file is Errors/Assert.log in the bundle's folder. A folder path
//    that does not fit its buffer skips the file: a cut path is never used.
// 3. The file is opened without following a symbolic link, so a planted
//    link cannot redirect the append onto another file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Time.h"
#include "Platform/Debugger.h"

namespace Corvalde::Debug {
namespace {

constexpr std::size_t kFileSize = 256;
constexpr std::size_t kLineSize = 2048;
constexpr std::size_t kFolderSize = 512;

std::atomic<AssertHook> g_hook{DefaultAssertHandler};

// write(2) rather than stdio: Halt uses this with the heap exhausted.
void WriteAll(int descriptor, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(descriptor, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void AppendToLog(const char* line)
{
    static constexpr char kFolder[] = "Errors";
    static constexpr char kFile[] = "/Assert.log";
    char path[kFolderSize];
    if (!Process::GetBundleDirectory(path, sizeof path)) return;
    const std::size_t directoryLength = String::Length(path);
    if (directoryLength + sizeof kFolder - 1 + sizeof kFile > sizeof path) return;
    String::Append(path, kFolder, sizeof path);
    File::CreateDirectory(path, true);
    String::Append(path, kFile, sizeof path);
    char posixPath[kFolderSize];
    String::CopyPath(path, posixPath, sizeof posixPath);

    const int descriptor = ::open(posixPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) return;
    WriteAll(descriptor, line, String::Length(line));
    ::close(descriptor);
}

}  // namespace

void AssertFailed(const char* expression, const char* file, int32_t line)
{
    if (const AssertHook hook = g_hook.load(std::memory_order_acquire)) hook(expression, "", file, line);
}

void AssertFailedMessage(const char* expression, const char* message, const char* file, int32_t line)
{
    if (const AssertHook hook = g_hook.load(std::memory_order_acquire)) hook(expression, message, file, line);
}

void OutputString(const char* text)
{
    if (text != nullptr) WriteAll(STDERR_FILENO, text, String::Length(text));
}

void DefaultAssertHandler(const char* expression, const char* message, const char* file, int32_t line)
{
    Time::Fields when{};
    Time::BreakDown(Time::GetTimestamp(), when);

    char source[kFileSize];
    String::CopyPath(file, source, sizeof source);

    char text[kLineSize];
    String::Format(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                   when.year, when.month, when.day, when.hour, when.minute, when.second, source,
                   static_cast<int>(line), expression != nullptr ? expression : "",
                   message != nullptr ? message : "");
    OutputString(text);
    AppendToLog(text);

    Platform::BreakIfDebugged();
    std::abort();
}

AssertHook SetAssertHook(AssertHook hook)
{
    return g_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace Corvalde::Debug
