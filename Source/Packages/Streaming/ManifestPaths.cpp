// Local names from manifests: their absolute form, their normalised name
// and the check that keeps them inside the base directory.
//
// 1. Relative names resolve against the base directory, never against the
//    working directory, which start-up may change.
// 2. The normalised name is the absolute form with '/' for '\' and ASCII
//    letters lower-cased; the file map is keyed by it. Nothing is cached:
//    the answer for a relative text would go stale with the working
//    directory.
// 3. A name that is absolute, has a drive or root prefix, or an empty or
//    ".." component is refused before any folder is made for it: manifests
//    may arrive over plain HTTP, and the absolute form keeps a leading "..".
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Streaming/Manifests.h"

namespace Corvalde::Streaming::Manifests {

namespace {

constexpr uint32_t kPathLimit = 4096;

std::string ForwardSlashes(std::string text)
{
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string MakeAbsolute(const std::string& path)
{
    std::vector<char> out(kPathLimit);
    if (!File::MakeAbsolutePath(path.c_str(), out.data(), kPathLimit)) return std::string();
    return ForwardSlashes(out.data());
}

}  // namespace

bool Container::SetBaseDirectory(const char* folder)
{
    std::string absolute = MakeAbsolute(ForwardSlashes(folder == nullptr || *folder == '\0' ? "." : folder));
    if (absolute.empty()) return false;
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    baseDirectory_ = absolute;
    return true;
}

std::string Container::AbsolutePath(const std::string& name) const
{
    const std::string forward = ForwardSlashes(name);
    if (forward.empty()) return std::string();
    if (File::IsRootedPath(forward.c_str()) || baseDirectory_.empty()) return MakeAbsolute(forward);
    return MakeAbsolute(baseDirectory_ + "/" + forward);
}

std::string Container::NormalisedName(const std::string& name) const
{
    std::string normalised = AbsolutePath(name);
    for (char& c : normalised)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return normalised;
}

bool Container::IsContainedName(const std::string& name, std::string& absolute) const
{
    std::string forward = ForwardSlashes(name);
    // A folder may be written with one closing '/'.
    if (forward.size() > 1 && forward.back() == '/') forward.pop_back();
    if (forward.empty() || forward[0] == '/' || File::GetRootLength(forward.c_str()) != 0) return false;
    if (forward.size() >= 2 && forward[1] == ':') return false;
    std::size_t start = 0;
    while (start <= forward.size()) {
        std::size_t end = forward.find('/', start);
        if (end == std::string::npos) end = forward.size();
        const std::string component = forward.substr(start, end - start);
        if (component.empty() || component == "..") return false;
        start = end + 1;
    }
    if (baseDirectory_.empty()) return false;
    absolute = MakeAbsolute(baseDirectory_ + "/" + forward);
    const std::string prefix = baseDirectory_ == "/" ? "/" : baseDirectory_ + "/";
    return absolute.size() > prefix.size() && absolute.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace Corvalde::Streaming::Manifests
