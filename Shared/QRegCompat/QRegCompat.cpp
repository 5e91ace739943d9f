// The settings store: a value table and the preference files behind it.
//
// 1. A value is looked up in the table first. Only when it is missing is its
//    file read, once per flush: every record of the file enters the table
//    unless its path is already there (the table's record wins).
// 2. Saves and deletes change the table only. A deleted value stays in the
//    table as type 0, so that the flush knows its file.
// 3. The flush groups the table by root and first key component, writes
//    each group to "<file>.%08x.temp" (created exclusively) and renames it
//    over the file; a group with nothing set removes its file. Then the
//    table and the set of read files are emptied.
#include "QRegCompat/QRegCompat.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"
#include "Platform/AliasRecord.h"
#include "QRegCompat/PrefsFile.h"

namespace {

using namespace Corvalde;
using QReg::RegistryValue;

constexpr std::size_t kPathSize = 1024;
constexpr uint32_t kChunkSize = 65536;

using ValueTable = std::map<STL::String, RegistryValue, STL::CaseInsensitive,
                            Memory::AllocSTL<std::pair<const STL::String, RegistryValue>>>;
using FileSet = std::set<STL::String, STL::CaseInsensitive, Memory::AllocSTL<STL::String>>;

struct Store {
    Thread::Mutex mutex;
    ValueTable values;
    FileSet loaded;
    void (*logSink)(const char* line) = nullptr;
};

Store& TheStore()
{
    static Store store;
    return store;
}

void LogLine(Store& store, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogLine(Store& store, const char* format, ...)
{
    char line[kPathSize + 256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (store.logSink != nullptr) store.logSink(line);
    else Log::Printf(0, "QRegCompat.log", "%s\n", line);
}

struct Root {
    const char* name;
    const char* subFolder;  // below the root's base folder
    bool machine;
};
constexpr Root kNexlink{"Nexlink", "/Nexlink", true};
constexpr Root kLocalMachine{"Local Machine", "/Corvalde", true};
constexpr Root kCurrentUser{"Current User", "", false};

const Root& RootOfFlags(uint32_t flags)
{
    if (flags & kQRegNexlink) return kNexlink;
    if (flags & kQRegLocalMachine) return kLocalMachine;
    return kCurrentUser;
}

// The group's root, told by its initial; null for any other.
const Root* RootOfInitial(char initial)
{
    switch (initial) {
        case 'C': case 'c': return &kCurrentUser;
        case 'L': case 'l': return &kLocalMachine;
        case 'N': case 'n': return &kNexlink;
        default: return nullptr;
    }
}

// The folder of a root's files; false (logged) when the lookup fails, so
// that nothing lands elsewhere.
bool RootFolder(Store& store, const Root& root, char* out)
{
    const bool found = root.machine ? File::GetMachineSharedFolder(out, kPathSize)
                                    : File::GetPreferencesFolder(out, kPathSize);
    if (!found) {
        LogLine(store, "QReg: no folder for \"%s\"; its values are not read or kept", root.name);
        return false;
    }
    return String::Append(out, root.subFolder, kPathSize) < kPathSize;
}

// The file that holds the values of a key head (which has no "/").
bool FilePathOf(char* out, const char* folder, const char* head, std::size_t headLength)
{
    const int n = std::snprintf(out, kPathSize, "%s/com.corvalde.%.*s.prefs", folder, static_cast<int>(headLength), head);
    return n > 0 && static_cast<std::size_t>(n) < kPathSize;
}

std::size_t HeadLength(const char* key)
{
    const char* backslash = std::strchr(key, '\\');
    return backslash != nullptr ? static_cast<std::size_t>(backslash - key) : std::strlen(key);
}

struct Names {
    char valuePath[kPathSize];
    char filePath[kPathSize];
};

// Builds the value path and, with withFile, the file path. False for a key
// that is refused: its head holds a "/" (it would name a file elsewhere), a
// line feed in the key or name (a value path is one line of its file, so
// the record could not be read back and would shift the records after it),
// or a path does not fit.
bool BuildNames(Store& store, const char* key, const char* name, uint32_t flags, bool withFile, Names& names)
{
    if (key == nullptr || name == nullptr) return false;
    if (std::strchr(key, '\n') != nullptr || std::strchr(name, '\n') != nullptr) return false;
    const std::size_t headLength = HeadLength(key);
    if (std::memchr(key, '/', headLength) != nullptr) return false;
    const Root& root = RootOfFlags(flags);
    const int n = std::snprintf(names.valuePath, kPathSize, "%s\\%s\\%s", root.name, key, name);
    if (n < 0 || static_cast<std::size_t>(n) >= kPathSize) return false;
    if (!withFile) return true;
    char folder[kPathSize];
    return RootFolder(store, root, folder) && FilePathOf(names.filePath, folder, key, headLength);
}

class FileSource final : public QReg::PrefsSource {
public:
    explicit FileSource(File::Handle handle) : handle_(handle) {}
    bool Fill(const char*& data, std::size_t& size) override
    {
        uint32_t count = kChunkSize;
        if (!File::Read(handle_, buffer_, count) || count == 0) return false;
        data = buffer_;
        size = count;
        return true;
    }

private:
    File::Handle handle_;
    char buffer_[kChunkSize];
};

void ReadFile(Store& store, const char* filePath)
{
    File::Handle handle = nullptr;
    if (!File::Open(filePath, File::kModeReadExisting, handle)) return;
    auto source = std::make_unique<FileSource>(handle);
    QReg::PrefsReader reader(*source);
    char type = 0;
    STL::String path;
    RegistryValue value;
    while (reader.Next(type, path, value)) {
        // A path already known keeps its record; its value line has been
        // read all the same, so the next record starts where it should.
        store.values.try_emplace(path, std::move(value));
    }
    if (reader.PathTooLong())
        LogLine(store, "QReg: %s: a value path longer than %zu characters ends the file here", filePath,
                QReg::kMaximumPathLine);
    File::Close(handle);
}

RegistryValue* FindOrLoad(Store& store, const Names& names)
{
    auto found = store.values.find(names.valuePath);
    if (found != store.values.end()) return &found->second;
    if (!store.loaded.emplace(names.filePath).second) return nullptr;
    ReadFile(store, names.filePath);
    found = store.values.find(names.valuePath);
    return found != store.values.end() ? &found->second : nullptr;
}

// Finds or makes the value's record and empties it for a new value.
RegistryValue* PrepareSave(Store& store, const char* key, const char* name, uint32_t flags)
{
    if (key == nullptr || name == nullptr || key[0] == '\0' || name[0] == '\0') return nullptr;
    Names names;
    if (!BuildNames(store, key, name, flags, true, names)) return nullptr;
    RegistryValue* value = FindOrLoad(store, names);
    if (value == nullptr) value = &store.values[names.valuePath];
    value->Clear();
    return value;
}

const RegistryValue* FindForLoad(Store& store, const char* key, const char* name, uint32_t flags, uint32_t type)
{
    if (key == nullptr || name == nullptr || key[0] == '\0' || name[0] == '\0') return nullptr;
    Names names;
    if (!BuildNames(store, key, name, flags, true, names)) return nullptr;
    const RegistryValue* value = FindOrLoad(store, names);
    return value != nullptr && value->type == type ? value : nullptr;
}

// ---------------------------------------------------------------------------
// Flush.

struct Group {
    bool usable = false;
    bool written = false;
    char folder[kPathSize];
    char filePath[kPathSize];
    STL::String content;
};
using GroupTable =
    std::map<STL::String, Group, STL::CaseInsensitive, Memory::AllocSTL<std::pair<const STL::String, Group>>>;

// Fills in where a group's file lives; false when the group is skipped.
bool PrepareGroup(Store& store, const STL::String& groupText, Group& group, bool& everyoneLogged)
{
    const Root* root = RootOfInitial(groupText[0]);
    if (root == nullptr) return false;
    const char* head = std::strchr(groupText.c_str(), '\\') + 1;
    const std::size_t headLength = std::strlen(head);
    if (std::memchr(head, '/', headLength) != nullptr) {
        LogLine(store, "QReg: not writing the values of \"%s\": the key names a file elsewhere", groupText.c_str());
        return false;
    }
    if (!RootFolder(store, *root, group.folder)) return false;
    if (!FilePathOf(group.filePath, group.folder, head, headLength)) {
        LogLine(store, "QReg: not writing the values of \"%s\": the file path is too long", groupText.c_str());
        return false;
    }
    if (root->machine && !everyoneLogged) {
        everyoneLogged = true;
        LogLine(store, "QReg: %s is not made writable by everyone", group.folder);
    }
    return true;
}

bool WriteAll(File::Handle handle, const STL::String& content)
{
    for (std::size_t done = 0; done < content.size();) {
        const uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(content.size() - done, kChunkSize));
        if (!File::WriteN(handle, content.data() + done, count)) return false;
        done += count;
    }
    return File::Flush(handle);
}

// Writes the group's records to a new file beside its file and renames it
// over the file, so that a failed write leaves the old file as it was.
void WriteGroup(Store& store, const Group& group)
{
    if (!File::CreateDirectory(group.folder, true)) {
        LogLine(store, "QReg: cannot make %s", group.folder);
        return;
    }
    // The name that the file already has, in whatever letter case.
    char target[kPathSize];
    String::Copy(target, group.filePath, sizeof target);
    File::Handle existing = nullptr;
    if (File::Open(group.filePath, File::kModeReadExisting, existing)) {
        const bool fits = String::Copy(target, existing->name, sizeof target) + 1 < sizeof target;
        File::Close(existing);
        if (!fits) String::Copy(target, group.filePath, sizeof target);
    }

    static uint32_t counter = static_cast<uint32_t>(::getpid()) * 2654435761u ^ Time::GetMilliseconds();
    char temporary[kPathSize + 32];
    File::Handle handle = nullptr;
    for (int attempt = 0; attempt < 16 && handle == nullptr; ++attempt) {
        std::snprintf(temporary, sizeof temporary, "%s.%08x.temp", target, counter++);
        if (!File::Open(temporary, File::kModeCreateNew, handle)) handle = nullptr;
    }
    if (handle == nullptr) {
        LogLine(store, "QReg: cannot create a new file beside %s; it keeps its old values", target);
        return;
    }
    char made[kPathSize + 32];
    String::Copy(made, handle->name, sizeof made);
    const bool written = WriteAll(handle, group.content);
    const bool closed = File::Close(handle);
    if (!written || !closed || ::rename(made, target) != 0) {
        File::Delete(made);
        LogLine(store, "QReg: cannot write %s; it keeps its old values", target);
    }
}

}  // namespace

bool QRegSaveValue(const char* key, const char* name, uint32_t flags, int32_t number)
{
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    RegistryValue* value = PrepareSave(store, key, name, flags);
    if (value == nullptr) return false;
    value->type = QReg::kTypeNumber;
    value->number = number;
    return true;
}

bool QRegSaveString(const char* key, const char* name, uint32_t flags, const char* text)
{
    if (text == nullptr) return false;
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    RegistryValue* value = PrepareSave(store, key, name, flags);
    if (value == nullptr) return false;
    value->type = QReg::kTypeString;
    value->bytes.assign(text);
    return true;
}

bool QRegSaveData(const char* key, const char* name, uint32_t flags, const void* bytes, uint32_t count)
{
    if (bytes == nullptr && count != 0) return false;
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    RegistryValue* value = PrepareSave(store, key, name, flags);
    if (value == nullptr) return false;
    value->type = QReg::kTypeData;
    if (count != 0) value->bytes.assign(static_cast<const char*>(bytes), count);
    value->size = count;
    return true;
}

bool QRegLoadValue(const char* key, const char* name, uint32_t flags, int32_t* number)
{
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    const RegistryValue* value = FindForLoad(store, key, name, flags, QReg::kTypeNumber);
    if (value == nullptr) return false;
    if (number != nullptr) *number = value->number;
    return true;
}

bool QRegLoadString(const char* key, const char* name, uint32_t flags, char* buffer, uint32_t size)
{
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    const RegistryValue* value = FindForLoad(store, key, name, flags, QReg::kTypeString);
    if (value == nullptr) return false;
    if (buffer != nullptr && size != 0) String::Copy(buffer, value->bytes.c_str(), size);
    return true;
}

bool QRegLoadData(const char* key, const char* name, uint32_t flags, void* buffer, uint32_t size, uint32_t* count)
{
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    const RegistryValue* value = FindForLoad(store, key, name, flags, QReg::kTypeData);
    if (value == nullptr) return false;
    if (buffer != nullptr && size != 0) {
        const uint32_t copied = std::min(size, value->size);
        if (copied != 0) std::memcpy(buffer, value->bytes.data(), copied);
        if (count != nullptr) *count = copied;
    } else if (count != nullptr) {
        *count = value->size;
    }
    return true;
}

bool QRegLoadAliasPath(const char* key, const char* name, uint32_t flags, char* path, uint32_t size)
{
    if (path == nullptr || size == 0) return false;
    path[0] = '\0';
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    const RegistryValue* value = FindForLoad(store, key, name, flags, QReg::kTypeData);
    return value != nullptr && Platform::ResolveAliasRecord(value->bytes.data(), value->size, path, size);
}

bool QRegDeleteValue(const char* key, const char* name, uint32_t flags)
{
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    Names names;
    if (!BuildNames(store, key, name != nullptr ? name : "", flags, false, names)) return false;
    auto found = store.values.find(names.valuePath);
    if (found != store.values.end()) found->second.Clear();
    return true;
}

bool QRegDeleteKey(const char* key, uint32_t flags)
{
    if (key == nullptr || key[0] == '\0') return false;
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    Names names;
    if (!BuildNames(store, key, "", flags, false, names)) return false;
    const std::size_t length = std::strlen(names.valuePath);
    // Case-insensitive order keeps every path with this prefix together.
    for (auto it = store.values.lower_bound(names.valuePath);
         it != store.values.end() && String::EqualNoCaseN(it->first.c_str(), names.valuePath, length); ++it)
        it->second.Clear();
    return true;
}

void QRegFlush()
{
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    GroupTable groups;
    bool everyoneLogged = false;
    for (const auto& [path, value] : store.values) {
        const char* first = std::strchr(path.c_str(), '\\');
        const char* second = first != nullptr ? std::strchr(first + 1, '\\') : nullptr;
        if (second == nullptr) continue;
        auto [entry, added] = groups.try_emplace(STL::String(path.c_str(), second));
        Group& group = entry->second;
        if (added) group.usable = PrepareGroup(store, entry->first, group, everyoneLogged);
        if (!group.usable || value.type == QReg::kTypeNone) continue;
        QReg::AppendRecord(group.content, path.c_str(), value);
        group.written = true;
    }
    store.values.clear();
    store.loaded.clear();
    for (const auto& [text, group] : groups) {
        if (!group.usable) continue;
        if (group.written) WriteGroup(store, group);
        else if (File::GetPathType(group.filePath) == File::kPathFile) File::Delete(group.filePath);
    }
}

void QRegSetLogSink(void (*sink)(const char* line))
{
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    store.logSink = sink;
}
