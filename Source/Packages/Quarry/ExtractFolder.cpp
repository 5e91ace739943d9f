// The folder an extraction writes into.
//
// 1. Below the folder the caller names, every folder is entered with openat
//    from its parent's descriptor and O_NOFOLLOW, and every file is created
//    with O_CREAT | O_EXCL | O_NOFOLLOW: no link already in the tree is
//    followed, so nothing is written outside the folder. A link (or a file)
//    where a folder is named, or anything but a regular file where a file
//    is named, fails that name.
// 2. A component is resolved as the file layer resolves paths: the entry
//    spelled exactly so, else the entry equal to it ignoring ASCII case (the
//    smallest in byte order when several are); a new folder or file takes
//    the component's spelling. So "Dir\a" and "dir\b" land in one folder.
//    Each folder is listed once, when it is first resolved in; folders made
//    here start empty.
// 3. A file is written to a private temporary name in its folder and renamed
//    over its final name only once complete; the final name is resolved
//    again at that moment, so names equal but for case written on two
//    threads end as one file. A failure removes the temporary.
// 4. One mutex guards the folder records and every call that uses a
//    folder's descriptor; writing the data needs neither.
// 5. When more folder descriptors are open than the limit, all but the
//    root's are closed; a folder is reopened from its parent when needed.
#include "ExtractFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace Corvalde::Quarry {

namespace {

enum Kind : uint8_t { kFile = 1, kFolder = 2, kLink = 3, kOther = 4 };

constexpr const char* kTemporaryPrefix = ".qpk-extract-";

std::string Fold(const std::string& name)
{
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return folded;
}

uint8_t KindOf(mode_t mode)
{
    return S_ISREG(mode) ? kFile : S_ISDIR(mode) ? kFolder : S_ISLNK(mode) ? kLink : kOther;
}

const char* InTheWay(uint8_t kind)
{
    return kind == kLink     ? "a symbolic link is in the way"
           : kind == kFolder ? "a folder is in the way"
                             : "something not a regular file is in the way";
}

std::string Failed(const char* what, const std::string& where, int error)
{
    return std::string(what) + " " + where + ": " + std::strerror(error);
}

}  // namespace

struct ExtractFolder::Node {
    Node* parent = nullptr;
    std::string name;  // in the parent, as on disk
    std::string shown;  // the path below the root, for messages
    int descriptor = -1;
    bool listed = false;
    std::map<std::string, uint8_t> entries;     // name on disk -> kind
    std::map<std::string, std::string> folded;  // folded name -> smallest name on disk
    std::map<std::string, std::unique_ptr<Node>> folders;
};

ExtractFolder::ExtractFolder() : root_(std::make_unique<Node>()) {}

ExtractFolder::~ExtractFolder()
{
    std::vector<Node*> todo{root_.get()};
    while (!todo.empty()) {
        Node* node = todo.back();
        todo.pop_back();
        if (node->descriptor >= 0) ::close(node->descriptor);
        for (auto& [name, child] : node->folders) todo.push_back(child.get());
    }
}

bool ExtractFolder::Open(const std::string& path, std::string& why)
{
    if (path.empty()) {
        why = "no folder named";
        return false;
    }
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    ::mkdir(path.c_str(), 0777);
    root_->descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_->descriptor < 0) {
        why = Failed("cannot open", path, errno);
        return false;
    }
    return true;
}

int ExtractFolder::Descriptor(Node* node)
{
    if (node->descriptor >= 0 || node->parent == nullptr) return node->descriptor;
    const int parent = Descriptor(node->parent);
    if (parent < 0) return -1;
    node->descriptor = ::openat(parent, node->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (node->descriptor >= 0) ++open_;
    return node->descriptor;
}

void ExtractFolder::Remember(Node* node, const std::string& name, uint8_t kind)
{
    node->entries[name] = kind;
    auto [it, fresh] = node->folded.emplace(Fold(name), name);
    if (!fresh && name < it->second) it->second = name;
}

void ExtractFolder::List(Node* node)
{
    if (node->listed) return;
    node->listed = true;
    const int descriptor = Descriptor(node);
    const int copy = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0) ::close(copy);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name.rfind(kTemporaryPrefix, 0) == 0) continue;
        uint8_t kind = e->d_type == DT_REG   ? kFile
                       : e->d_type == DT_DIR ? kFolder
                       : e->d_type == DT_LNK ? kLink
                                             : kOther;
        struct stat info {};
        if (e->d_type == DT_UNKNOWN && ::fstatat(descriptor, e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            kind = KindOf(info.st_mode);
        Remember(node, name, kind);
    }
    ::closedir(dir);
}

const std::pair<const std::string, uint8_t>* ExtractFolder::Find(Node* node, const std::string& component)
{
    List(node);
    auto exact = node->entries.find(component);
    if (exact != node->entries.end()) return &*exact;
    auto variant = node->folded.find(Fold(component));
    if (variant == node->folded.end()) return nullptr;
    return &*node->entries.find(variant->second);
}

void ExtractFolder::Evict()
{
    if (open_ <= limit_) return;
    std::vector<Node*> todo{root_.get()};
    while (!todo.empty()) {
        Node* node = todo.back();
        todo.pop_back();
        if (node != root_.get() && node->descriptor >= 0) {
            ::close(node->descriptor);
            node->descriptor = -1;
        }
        for (auto& [name, child] : node->folders) todo.push_back(child.get());
    }
    open_ = 0;
}

ExtractFolder::Node* ExtractFolder::Enter(const std::string& relative, std::string& last, std::string& why)
{
    std::vector<std::string> components;
    for (std::size_t at = 0; at <= relative.size();) {
        std::size_t end = relative.find_first_of("/\\", at);
        if (end == std::string::npos) end = relative.size();
        components.push_back(relative.substr(at, end - at));
        at = end + 1;
    }
    last = components.back();
    components.pop_back();
    if (last.empty() || last == "." || last == "..") {
        why = "it names a folder, not a file";
        return nullptr;
    }

    std::lock_guard<std::mutex> hold(mutex_);
    Evict();
    std::vector<Node*> path{root_.get()};
    for (const std::string& component : components) {
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (path.size() == 1) {
                why = "it would leave the folder";
                return nullptr;
            }
            path.pop_back();
            continue;
        }
        Node* node = path.back();
        const auto* entry = Find(node, component);
        if (entry != nullptr && entry->second != kFolder) {
            why = (entry->second == kFile ? std::string("a file is in the way") : InTheWay(entry->second)) + ": " +
                  node->shown + entry->first;
            return nullptr;
        }
        if (entry == nullptr) {
            const int parent = Descriptor(node);
            if (parent < 0 || ::mkdirat(parent, component.c_str(), 0777) != 0) {
                why = Failed("cannot make the folder", node->shown + component, errno);
                return nullptr;
            }
            Remember(node, component, kFolder);
        }
        const std::string& name = entry != nullptr ? entry->first : component;
        std::unique_ptr<Node>& child = node->folders[name];
        if (!child) {
            child = std::make_unique<Node>();
            child->parent = node;
            child->name = name;
            child->shown = node->shown + name + "/";
            child->listed = entry == nullptr;  // made here: empty
        }
        if (Descriptor(child.get()) < 0) {
            // A folder swapped for a link since it was listed.
            const int error = errno;
            const std::string where = node->shown + name;
            why = error == ELOOP || error == ENOTDIR ? std::string(InTheWay(kLink)) + ": " + where
                                                     : Failed("cannot open the folder", where, error);
            return nullptr;
        }
        path.push_back(child.get());
    }
    Node* folder = path.back();
    if (const auto* entry = Find(folder, last); entry != nullptr && entry->second != kFile) {
        why = std::string(InTheWay(entry->second)) + ": " + folder->shown + entry->first;
        return nullptr;
    }
    return folder;
}

bool ExtractFolder::Create(Node* folder, const std::string& last, Pending& out, std::string& why)
{
    std::lock_guard<std::mutex> hold(mutex_);
    Evict();
    if (const auto* entry = Find(folder, last); entry != nullptr && entry->second != kFile) {
        why = std::string(InTheWay(entry->second)) + ": " + folder->shown + entry->first;
        return false;
    }
    const int descriptor = Descriptor(folder);
    static const uint64_t salt = std::random_device()();
    for (int attempt = 0; descriptor >= 0 && attempt < 100; ++attempt) {
        const uint64_t tag = salt ^ (uint64_t(::getpid()) << 32) ^ (++serial_ * 0x9E3779B97F4A7C15ull);
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(tag));
        const std::string temporary = kTemporaryPrefix + std::string(suffix);
        const int file =
            ::openat(descriptor, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file >= 0) {
            out.folder = folder;
            out.name = last;
            out.temporary = temporary;
            out.descriptor = file;
            return true;
        }
        if (errno != EEXIST) break;
    }
    why = Failed("cannot create a file in", folder->shown.empty() ? "the folder" : folder->shown, errno);
    return false;
}

bool ExtractFolder::Commit(Pending& file, std::string& why)
{
    if (file.descriptor >= 0) {
        const int closed = ::close(file.descriptor);
        file.descriptor = -1;
        if (closed != 0) {
            why = Failed("cannot write", file.folder->shown + file.name, errno);
            Discard(file);
            return false;
        }
    }
    std::lock_guard<std::mutex> hold(mutex_);
    const int descriptor = Descriptor(file.folder);
    const auto* entry = Find(file.folder, file.name);
    const std::string target = entry != nullptr ? entry->first : file.name;
    if (entry != nullptr && entry->second != kFile) {
        why = std::string(InTheWay(entry->second)) + ": " + file.folder->shown + target;
    } else if (descriptor < 0 || ::renameat(descriptor, file.temporary.c_str(), descriptor, target.c_str()) != 0) {
        why = Failed("cannot rename into", file.folder->shown + target, errno);
    } else {
        Remember(file.folder, target, kFile);
        file.temporary.clear();
        return true;
    }
    if (descriptor >= 0) ::unlinkat(descriptor, file.temporary.c_str(), 0);
    file.temporary.clear();
    return false;
}

void ExtractFolder::Discard(Pending& file)
{
    if (file.descriptor >= 0) ::close(file.descriptor);
    file.descriptor = -1;
    if (file.temporary.empty() || file.folder == nullptr) return;
    std::lock_guard<std::mutex> hold(mutex_);
    const int descriptor = Descriptor(file.folder);
    if (descriptor >= 0) ::unlinkat(descriptor, file.temporary.c_str(), 0);
    file.temporary.clear();
}

}  // namespace Corvalde::Quarry
