/*
 * Splits a command's arguments into options and positionals, converts numbers, and supplies the
 * output and file helpers that commands share. Options is filled once by its constructor, which
 * stops at the first missing value, so a command asks ok() before using the rest. Usage and
 * BadInput return the exit code as well as printing, so a command can return their result
 * directly. The file helpers report failure through their return value and print nothing.
 */
#include "ToolFrame.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace Toolframe {

const char* ToolName() { return TOOL_NAME; }

std::string Options::Get(const std::string& name, const std::string& fallback) const
{
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

Options::Options(const Arguments& args, std::size_t first, std::initializer_list<const char*> valueOptions,
                 std::initializer_list<const char*> flagOptions)
{
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool matched = false;
        for (const char* name : valueOptions) {
            if (a == name) {
                if (i + 1 >= args.size()) {
                    error_ = "option " + a + " needs a value";
                    return;
                }
                // The next argument is taken as it stands, even when it looks like an option:
                // "--name --title" makes "--title" the value of --name. A repeated option keeps
                // its last value.
                values_[a] = args[++i];
                matched = true;
                break;
            }
        }
        if (matched) continue;
        for (const char* name : flagOptions) {
            if (a == name) {
                // A flag is stored with an empty value so that Has() finds it.
                values_[a] = "";
                matched = true;
                break;
            }
        }
        // An unlisted "--word" also lands here without an error, so a command notices it by
        // checking its positionals.
        if (!matched) positional_.push_back(a);
    }
}

bool ParseInt(const std::string& text, int64_t& out)
{
    if (text.empty()) return false;
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // would make a good number fail. Base 0 reads "0x10" as 16 and "010" as 8.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

bool ParseUnsigned(const std::string& text, uint64_t& out)
{
    // strtoull accepts "-1" and wraps it to 18446744073709551615 without an error, so a leading
    // minus is refused first.
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

bool Options::GetInt(const std::string& name, int64_t& out, int64_t fallback) const
{
    auto it = values_.find(name);
    if (it == values_.end()) {
        out = fallback;
        return true;
    }
    // A malformed value leaves out unchanged; the fallback is for an absent option, not for a bad
    // one.
    if (!ParseInt(it->second, out)) {
        std::fprintf(stderr, "%s: not a number: %s\n", name.c_str(), it->second.c_str());
        return false;
    }
    return true;
}

bool Options::GetUnsigned(const std::string& name, uint64_t& out, uint64_t fallback) const
{
    auto it = values_.find(name);
    if (it == values_.end()) {
        out = fallback;
        return true;
    }
    if (!ParseUnsigned(it->second, out)) {
        std::fprintf(stderr, "%s: not a number: %s\n", name.c_str(), it->second.c_str());
        return false;
    }
    return true;
}

int Usage(const char* format, ...)
{
    std::fprintf(stderr, "usage: %s ", ToolName());
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return kUsage;
}

int BadInput(const char* format, ...)
{
    std::fprintf(stderr, "%s: ", ToolName());
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return kUsage;
}

std::string LowerHex(const uint8_t* bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // The high four bits come first: 0xA5 becomes "a5".
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

bool ReadWholeFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A regular file is read at its size in one go; a stream that cannot
    // seek (a pipe) is read as it comes.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 when the seek failed. A size of 0 is not taken as proof of an empty file,
    // since files such as those under /proc can report 0 and still have content.
    if (size <= 0 || !in) {
        in.clear();
        std::ostringstream s;
        s << in.rdbuf();
        out = s.str();
        return !in.bad();
    }
    out.resize(std::size_t(size));
    in.read(out.data(), size);
    // If the file shrank after its size was taken, gcount cuts off the unread tail. The short read
    // also sets failbit, which skips the check for growth below.
    out.resize(std::size_t(in.gcount()));
    // A file that grew meanwhile: the rest follows.
    if (in && in.peek() != std::char_traits<char>::eof()) {
        std::ostringstream s;
        s << in.rdbuf();
        out += s.str();
    }
    return !in.bad();
}

bool WriteAll(int fd, const uint8_t* data, std::size_t count)
{
    while (count != 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        // Treating 0 as failure keeps the loop from spinning. After a short write of 4 out of 10
        // bytes, data moves on by 4 and 6 remain.
        if (n <= 0) return false;
        data += n;
        count -= std::size_t(n);
    }
    return true;
}

bool WriteFileWhole(const std::string& path, const uint8_t* data, std::size_t count)
{
    // The temporary file lies in the same folder as path, because rename cannot cross file
    // systems.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return false;
    // umask can be read only by setting it, so it is set to 0 and put back at once. mkstemp
    // creates the file with mode 0600, hence the fchmod: a mask of 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, data, count);
    // close stands first in the expression so that it runs even after a failed write, and an error
    // it reports stops the rename.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

std::string AbsolutePath(const std::string& path)
{
    // In /tmp, "a/" becomes "/tmp/a" and an empty path becomes "/tmp"; "/" stays as it is. "." and
    // ".." are not resolved, and the file need not exist.
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        std::vector<char> folder(4096);
        if (::getcwd(folder.data(), folder.size()) == nullptr) return path;
        full = std::string(folder.data()) + "/" + path;
    }
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

}  // namespace Toolframe
