// The four manifest readers, their line splitter and LoadFile.
//
// 1. One splitter reads every format: a line ends at the first CR or LF and
//    the whole run of CR and LF after it goes with it, so empty lines
//    vanish. The key is the text before the first '=', the value the text
//    after the last '=' (servers' manifests are written for this, URLs with
//    queries included). The item reader refuses a last line without a line
//    end and matches whole keywords; the flat readers accept it and match a
//    keyword as a prefix of the key.
// 2. Local names for files must stay inside the base directory, and sizes
//    must not be negative.
// 3. A manifest read over the network may name only network content:
//    includes resolve against its URL, and a location that is not http(s)
//    is refused. From a local manifest a file:// location must lie inside
//    the base directory.
// 4. Each level being read is kept, so an include that repeats one, or
//    nests deeper than 16, fails instead of recursing without end; one load
//    reads at most 256 manifests.
#include <atomic>
#include <cstdlib>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/String.h"
#include "ManifestReport.h"
#include "Streaming/Manifests.h"

namespace Corvalde::Streaming {

using Manifests::Container;

namespace {

// The limit counts levels open at the same time, the top manifest included: with 16 entries in
// container.reading, the 17th is refused.
constexpr std::size_t kMaxDepth = 16;
// Without a loop, a manifest that names two others at each level would
// still ask for 2^16 downloads.
constexpr uint32_t kMaxReads = 256;

// hasKey tells a line without '=' from one whose key is empty: "=x" has a key of no characters,
// while "x" has none and is all value.
struct Line {
    std::string key;
    std::string value;
    bool hasKey = false;
};

// kError comes only from a splitter that demands a line end on the last line, so the flat readers
// can loop while they get kLine and treat everything else as the end.
enum class Split { kLine, kEnd, kError };

// Walks the bytes from cursor up to end without copying the buffer or needing a NUL, so the buffer
// must outlive the splitter. After each line cursor stands on the first character of the next one,
// which lets a reader hand the remainder to another parser.
struct Splitter {
    const char* cursor;
    const char* end;
    bool lastLineNeedsEnd;

    static bool IsEnd(char c) { return c == '\r' || c == '\n'; }

    Split Next(Line& line)
    {
        while (cursor < end && IsEnd(*cursor)) ++cursor;
        // Reached for an empty buffer as well as for one that holds nothing but line ends, so both
        // read as a manifest without lines.
        if (cursor == end) return Split::kEnd;
        const char* stop = cursor;
        while (stop < end && !IsEnd(*stop)) ++stop;
        // The cursor stays at the start of the unfinished line, so a further call would report the
        // same error again.
        if (stop == end && lastLineNeedsEnd) return Split::kError;
        const std::string text(cursor, std::size_t(stop - cursor));
        cursor = stop;
        while (cursor < end && IsEnd(*cursor)) ++cursor;
        const std::size_t first = text.find('=');
        line.hasKey = first != std::string::npos;
        line.key = line.hasKey ? text.substr(0, first) : std::string();
        // For "a=b=c" the key is "a" and the value "c". For "a=" rfind + 1 equals the length,
        // which substr accepts and answers with an empty value. A line without '=' is passed on
        // whole, because the flat readers take it as a line of fields.
        line.value = line.hasKey ? text.substr(text.rfind('=') + 1) : text;
        return Split::kLine;
    }
};

// With prefix set only the keyword's own length is compared, so "version2" counts as "version".
// Callers must therefore test a longer keyword before a shorter one that it begins with.
bool KeyIs(const Line& line, const char* keyword, bool prefix)
{
    // A bare word is never a keyword: the line "version" without '=' does not match "version".
    if (!line.hasKey) return false;
    if (!prefix) return String::EqualNoCase(line.key.c_str(), keyword);
    return String::EqualNoCaseN(line.key.c_str(), keyword, String::Length(keyword));
}

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    // A character that is not blank exists here, so find_last_not_of cannot fail. For "  ab "
    // first is 2 and the last is 3, which gives a length of 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Fields separated by runs of ';'. taken holds those a ';' follows; rest is
// what ends the line after the last ';'.
void SplitFields(const std::string& text, std::vector<std::string>& taken, std::string& rest)
{
    // Callers reuse both outputs from line to line, so fields of the previous line must go before
    // anything is added.
    taken.clear();
    rest.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t semicolon = text.find(';', at);
        if (semicolon == std::string::npos) {
            rest = text.substr(at);
            return;
        }
        // "a;;b;c" gives the fields "a" and "b" and the rest "c". A leading ';' gives an empty
        // first field, since the run is skipped only after a field has been taken.
        taken.push_back(text.substr(at, semicolon - at));
        at = semicolon;
        while (at < text.size() && text[at] == ';') ++at;
    }
}

Container& TheContainer()
{
    return Manifests::Get();
}

bool FromNetwork()
{
    // The innermost manifest decides: a local one that includes a URL is itself still local once
    // that include has been left. With no level open, as when a buffer reader is called directly,
    // the content counts as local.
    const Container& container = TheContainer();
    return !container.reading.empty() && container.reading.back().remote;
}

bool HasScheme(const std::string& text, const char* scheme)
{
    return String::EqualNoCaseN(text.c_str(), scheme, String::Length(scheme));
}

// A server location or source URL. Over the network only http(s); from a
// local manifest a file:// path must lie inside the base directory.
bool LocationAllowed(const std::string& location, const char* reader)
{
    // An empty location passes here, and so does every network URL, whichever kind of manifest
    // names it.
    if (location.empty() || Manifests::IsURL(location)) return true;
    if (FromNetwork()) {
        Manifests::Report((std::string(reader) + " - local location in a downloaded manifest - %s").c_str(),
                          location);
        return false;
    }
    if (!HasScheme(location, "file://")) return true;
    const Container& container = TheContainer();
    std::string path = location.substr(7);
    // The checks below look for '/' only, so a ".." between backslashes would slip past them
    // without this.
    for (char& c : path)
        if (c == '\\') c = '/';
    bool inside = false;
    std::string absolute;
    if (!path.empty() && path[0] == '/') {
        // Absolute: no ".." that could leave, and below the base directory.
        inside = path.find("/../") == std::string::npos && !(path.size() >= 3 && path.ends_with("/.."));
        absolute = container.AbsolutePath(path);
        const std::string& base = container.BaseDirectory();
        // The '/' added to the base makes the comparison end at a folder boundary: with base
        // "/data", "/data/x" is inside but "/database/x" is not.
        inside = inside && !absolute.empty() &&
                 (absolute == base || absolute.compare(0, base.size() + 1, base + "/") == 0);
    } else {
        // A relative path is held to the same containment test as the file names in the manifests.
        inside = container.IsContainedName(path, absolute);
    }
    if (!inside) Manifests::Report((std::string(reader) + " - invalid path - %s").c_str(), location);
    return inside;
}

// The folder of the URL being read, for names that a downloaded manifest
// gives relative to itself.
std::string ResolveAgainstReading(const std::string& name)
{
    // Needs an open level, which the caller has established through FromNetwork; back() on an
    // empty list would be undefined.
    const std::string& url = TheContainer().reading.back().name;
    std::string folder = url.substr(0, url.find_first_of("?#"));
    folder = folder.substr(0, folder.rfind('/') + 1);
    return folder + name;
}

enum class Kind { kItem, kFile, kSource, kTransport };

// Settles where an included name points and calls the direct or indirect reader of the given kind.
// That reader opens a Level of its own, so the loop, depth and count checks apply to every include
// that comes through here.
bool ReadNamed(Kind kind, const std::string& name, const char* reader)
{
    std::string target = name;
    if (FromNetwork() && !Manifests::IsURL(name)) {
        // The ':' test refuses drive letters as well as other schemes such as "file:", and the
        // tests on the first character refuse rooted paths. An empty name is refused too.
        const bool relative = !name.empty() && name[0] != '/' && name[0] != '\\' &&
                              name.find(':') == std::string::npos;
        if (!relative) {
            Manifests::Report((std::string(reader) + " - local location in a downloaded manifest - %s").c_str(),
                              name);
            return false;
        }
        target = ResolveAgainstReading(name);
    }
    // Asked of the resolved target and not of the name, so that a relative name in a downloaded
    // manifest is downloaded as well.
    const bool url = Manifests::IsURL(target);
    switch (kind) {
    case Kind::kItem:
        return url ? Manifests::ReadIndirectFile(target.c_str()) : Manifests::ReadDirectFile(target.c_str());
    case Kind::kFile:
        return url ? FileManifest::ReadIndirectFile(target.c_str()) : FileManifest::ReadDirectFile(target.c_str());
    case Kind::kSource:
        return url ? SourceManifest::ReadIndirectFile(target.c_str())
                   : SourceManifest::ReadDirectFile(target.c_str());
    case Kind::kTransport:
        return url ? Transport::ReadIndirectFile(target.c_str()) : Transport::ReadDirectFile(target.c_str());
    }
    return false;
}

// One level of reading, for the include checks; leaves on destruction.
class Level {
public:
    // All checks come before the push, so an entry is in container.reading exactly when entered_
    // stays true. The owner must test entered() before reading anything.
    Level(const std::string& name, bool remote, const char* reader)
    {
        Container& container = TheContainer();
        // A local name is compared in its normalised form, a URL by its exact text.
        const std::string key = remote ? name : container.NormalisedName(name);
        // Only levels still open are compared, so a manifest may be read again after its earlier
        // reading has ended; that merely uses up readCount.
        for (const Container::Reading& reading : container.reading)
            if (reading.name == key) entered_ = false;
        if (container.reading.size() >= kMaxDepth) entered_ = false;
        if (!entered_) {
            Manifests::Report((std::string(reader) + " - manifest include loop - %s").c_str(), name);
            return;
        }
        if (container.readCount >= kMaxReads) {
            Manifests::Report((std::string(reader) + " - too many manifests - %s").c_str(), name);
            entered_ = false;
            return;
        }
        // The count is not taken back when the level ends: it covers the whole load, and
        // ReadTopLevel sets it to 0.
        ++container.readCount;
        container.reading.push_back({key, remote});
    }
    ~Level()
    {
        // Levels are locals of nested calls, so they end in reverse order and the last entry is
        // this level's own. A level that was refused pushed nothing and must pop nothing.
        if (entered_) TheContainer().reading.pop_back();
    }
    // A copy would pop the same entry a second time.
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = true;
};

// "source" lines of the file and source manifests.
bool SourceLine(const std::string& value, const char* reader)
{
    if (!LocationAllowed(value, reader)) return false;
    std::string location, path;
    // A value that does not split as a URL adds no server and is no error; reading goes on with
    // the next line.
    if (!Manifests::SplitURL(value, location, path)) return true;
    auto server = std::make_unique<Manifests::ServerItem>(location);
    server->location = location;
    TheContainer().AddServer(location, std::move(server));
    // FileLine falls back to this same name for files that have no server path of their own, so
    // the two strings must stay equal.
    TheContainer().SetServerPath("old-version1-base", path);
    return true;
}

// The fields are name, size, version and flags. A missing size or flags counts as 0 and a missing
// version leaves the item's field as it was made.
bool FileLine(const std::string& value, const char* reader)
{
    std::vector<std::string> fields;
    std::string rest;
    SplitFields(value, fields, rest);
    // In "a.bin;100;v1;0" no ';' follows the flags, so SplitFields leaves "0" in rest and it is
    // added here as the fourth field. In "a.bin;100;v1;0;" it is already among the four fields
    // taken.
    if (fields.size() == 3 && !rest.empty()) fields.push_back(rest);
    const std::string name = fields.empty() ? std::string() : fields[0];
    Container& container = TheContainer();
    std::string absolute;
    if (!container.IsContainedName(name, absolute)) {
        Manifests::Report((std::string(reader) + " - invalid path - %s").c_str(), name);
        return false;
    }
    // atoll gives 0 for text without digits, so such a size is handled like a size of 0.
    const long long size = fields.size() > 1 ? std::atoll(fields[1].c_str()) : 0;
    if (size < 0) {
        Manifests::Report((std::string(reader) + " - invalid size - %s").c_str(), name);
        return false;
    }
    // A size of 0 marks a folder. It is made now, and the item is still added to the container
    // below.
    if (size == 0) Manifests::MakeFolder(absolute);
    auto file = std::make_unique<Manifests::FileItem>(name);
    file->fileName = name;
    file->localPath = absolute;
    file->size = uint64_t(size);
    if (fields.size() > 2) file->fileVersion = fields[2];
    if (fields.size() > 3) file->flags = uint32_t(std::atoi(fields[3].c_str()));
    // Chosen at the moment the line is read, so a source manifest that gives a file its own path
    // has to be named before that file's line.
    file->path = container.serverPaths.count(name) != 0 ? name : "old-version1-base";
    file->transportName = name;
    container.AddFile(container.NormalisedName(name), std::move(file));
    return true;
}

// Local reads and downloads with their two failure texts each.
struct Texts {
    const char* reader;         // the include-loop text's first part, read from a file
    const char* remoteReader;   // the same, downloaded
    const char* loadFailed;     // LoadFile failed
    const char* parseFailed;    // the buffer read failed; null: none of its own
    const char* downloadWith;   // with %s (the URL)
    const char* downloadAfter;  // a second record after downloadWith, or null
    // Used when the download fails but leaves its code at 0.
    const char* downloadWithout;
};

using Parser = bool (*)(const char* buffer, uint32_t length);

// Null stands for the built-in Manifests::DownloadManifest. Atomic, so that it can be replaced
// while another thread is reading it.
std::atomic<Manifests::ManifestDownloader> downloader{nullptr};

Manifests::ManifestDownloader TheDownloader()
{
    // Loaded once, so the pointer that is tested is also the one returned, even if it is replaced
    // in between.
    const Manifests::ManifestDownloader replaced = downloader.load();
    return replaced != nullptr ? replaced : Manifests::DownloadManifest;
}

bool ReadLocal(const char* path, Parser parse, const Texts& texts)
{
    const std::string name = path == nullptr ? std::string() : path;
    // Lives until the function returns and so spans the parse, which is when includes are read and
    // have to find this level in the list.
    Level level(name, false, texts.reader);
    if (!level.entered()) return false;
    std::string buffer;
    if (!Manifests::LoadFile(TheContainer().AbsolutePath(name), buffer)) {
        Manifests::Report(texts.loadFailed);
        return false;
    }
    // LoadFile adds one NUL that is not part of the file: five bytes give a buffer of six and a
    // length of five. It fails for an empty file, so the subtraction cannot wrap.
    if (!parse(buffer.data(), uint32_t(buffer.size() - 1))) {
        if (texts.parseFailed != nullptr) Manifests::Report(texts.parseFailed);
        return false;
    }
    return true;
}

// The counterpart of ReadLocal for downloads. The level is marked remote, which is what
// FromNetwork reports to the parser while it runs. A failed parse adds no record here; the
// parser's own have to do.
bool ReadRemote(const char* url, Parser parse, const Texts& texts)
{
    const std::string name = url == nullptr ? std::string() : url;
    Level level(name, true, texts.remoteReader);
    if (!level.entered()) return false;
    std::string body;
    int32_t code = 0;
    if (!TheDownloader()(name, body, code)) {
        if (code != 0) {
            Manifests::Report(texts.downloadWith, name);
            if (texts.downloadAfter != nullptr) Manifests::Report(texts.downloadAfter);
        } else {
            Manifests::Report(texts.downloadWithout);
        }
        return false;
    }
    // The parsers take a 32-bit length. A larger body is refused, since the cast would quietly cut
    // it short.
    if (body.size() > UINT32_MAX) return false;
    return parse(body.data(), uint32_t(body.size()));
}

// These tables are filled by position, so a new field in Texts has to be added at the same place
// in all four.
constexpr Texts kItemTexts{"Manifests::ReadDirectFile",
                           "Manifests::ReadIndirectFile",
                           "Manifests::ReadDirectFile - LoadFile failed",
                           "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed",
                           "Manifests::ReadIndirectFile - DownloadURL failed - %s",
                           nullptr,
                           "Manifests::ReadIndirectFile - DownloadURL failed with no error"};
constexpr Texts kFileTexts{"FileManifest::ReadDirectFile",
                           "FileManifest::ReadIndirectFile",
                           "FileManifest::ReadDirectFile - LoadFile failed",
                           "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed",
                           "FileManifest::ReadIndirectFile - DownloadURL failed - %s",
                           nullptr,
                           "FileManifest::ReadIndirectFile - DownloadURL failed with no error"};
// The sixth text is set here, so a failed download with a code pushes two records, the URL first.
constexpr Texts kSourceTexts{"SourceManifest::ReadDirectfile",
                             "SourceManifest::ReadIndirectFile",
                             "SourceManifest::ReadDirectfile - failed to load file",
                             "SourceManifest::ReadDirectfile - GetItemTag failed",
                             "SourceManifest::ReadIndirectFile - DownloadURL failed - %s",
                             "Failed to load source manifest.",
                             "SourceManifest::ReadIndirectFile - DownloadURL failed"};
constexpr Texts kTransportTexts{"Transport::ReadDirectFile",
                                "Transport::ReadIndirectFile",
                                "Transport::ReadDirectFile - failed to load file",
                                "Transport::ReadDirectFile - GetItemTag failed",
                                "Transport::ReadIndirectFile - DownloadURL failed - %s",
                                "Failed to load transport manifest.",
                                "Transport::ReadIndirectFile - DownloadURL failed"};

}  // namespace

namespace Manifests {

// On success out holds the file's bytes and one NUL more, so its size is the file's size plus one;
// on failure it is empty.
bool LoadFile(const std::string& path, std::string& out)
{
    File::Handle handle = nullptr;
    if (path.empty() || !File::Open(path.c_str(), File::kModeReadExisting, handle)) return false;
    File::FileInfo info{};
    // An empty file counts as a failure. The upper bound is strict so that the size with the added
    // NUL still fits in 32 bits.
    bool ok = File::GetFileInfo(handle, info) && info.size > 0 && info.size < UINT32_MAX;
    if (ok) {
        out.assign(std::size_t(info.size) + 1, '\0');
        ok = File::ReadExact(handle, out.data(), uint32_t(info.size));
    }
    // Closed whether or not the read worked, before the result is looked at.
    File::Close(handle);
    if (!ok) out.clear();
    return ok;
}

void SetManifestDownloaderForTesting(ManifestDownloader replacement)
{
    // Passing null brings the built-in downloader back.
    downloader.store(replacement);
}

bool ReadDirectFile(const char* path)
{
    return ReadLocal(path, ManifestInfo::ReadDirectFileFromBuffer, kItemTexts);
}

bool ReadIndirectFile(const char* url)
{
    return ReadRemote(url, ManifestInfo::ReadDirectFileFromBuffer, kItemTexts);
}

bool ReadTopLevel(const char* name, const char* baseDirectory)
{
    if (name == nullptr) return true;
    Container& container = Get();
    // Comes first because the path checks made while reading compare against this directory.
    if (!container.SetBaseDirectory(baseDirectory)) return false;
    // Starts every load with no open levels and a fresh count. Without the reset, reads of an
    // earlier load would count towards the 256.
    container.reading.clear();
    container.readCount = 0;
    const bool read = IsURL(name) ? ReadIndirectFile(name) : ReadDirectFile(name);
    container.reading.clear();
    return read;
}

bool Load(const char* name, const char* baseDirectory)
{
    // ReadTopLevel also returns true for a null name, so without this test LinkItems would run
    // although nothing was read.
    if (name == nullptr) return true;
    // Linking waits until the whole tree of includes has been read, and is skipped when reading
    // failed.
    return ReadTopLevel(name, baseDirectory) && Get().LinkItems();
}

}  // namespace Manifests

namespace ManifestInfo {

// Items and their attributes share one line form, so the reader offers each line to the current
// item first and, if that does not take it, uses the key as the tag of a new item. The keywords
// "version" and "manifest" are tested before that and so never reach an item as attributes.
bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length)
{
    constexpr const char* kReader = "ManifestInfo::ReadDirectFileFromBuffer";
    Container& container = TheContainer();
    Splitter splitter{buffer, buffer + length, true};
    Manifests::ManifestItem* current = nullptr;
    // What current was made as: an included manifest may define an item of
    // the same name, which replaces (and frees) the one current points to.
    std::string currentTag, currentName;
    Line line;
    for (;;) {
        const Split split = splitter.Next(line);
        if (split == Split::kEnd) return true;
        if (split == Split::kError) {
            Manifests::Report("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
            return false;
        }
        // Only this reader trims; the flat readers compare keys and use values just as they stand
        // in the line.
        line.key = Trim(line.key);
        line.value = Trim(line.value);
        if (KeyIs(line, "version", false)) {
            // Format 1 is the flat file manifest: everything after this line goes to that reader,
            // whose result becomes this one's. With another number the reading continues here.
            container.format = std::atoi(line.value.c_str());
            if (container.format == 1)
                return FileManifest::ReadDirectFileFromBuffer(splitter.cursor,
                                                              uint32_t(splitter.end - splitter.cursor));
            continue;
        }
        if (KeyIs(line, "manifest", false)) {
            // The included manifest's result does not matter here.
            (void)ReadNamed(Kind::kItem, line.value, kReader);
            // Looked up again by tag and name, since the pointer may be stale after the include.
            // If nothing is found current is null, and the next line has to start an item.
            if (current != nullptr) current = container.FindItem(currentTag.c_str(), currentName);
            continue;
        }
        if (current != nullptr && line.hasKey) {
            const bool isFile = dynamic_cast<Manifests::FileItem*>(current) != nullptr;
            // Tested before SetAttribute, so a negative size never gets into the item.
            if (isFile && KeyIs(line, "size", false) && std::atoll(line.value.c_str()) < 0) {
                Manifests::Report("ManifestInfo::ReadDirectFileFromBuffer - invalid size - %s", current->name);
                return false;
            }
            if (dynamic_cast<Manifests::ServerItem*>(current) != nullptr && KeyIs(line, "location", false) &&
                !LocationAllowed(line.value, kReader))
                return false;
            // True means the item took the attribute. Otherwise the line falls through and is
            // tried as the start of the next item.
            if (current->SetAttribute(line.key.c_str(), line.value.c_str())) continue;
        }
        if (KeyIs(line, "file", false)) {
            std::string absolute;
            if (!container.IsContainedName(line.value, absolute)) {
                Manifests::Report("ManifestInfo::ReadDirectFileFromBuffer - invalid path - %s", line.value);
                return false;
            }
        }
        // A line without '=' cannot name a tag, so it gives null and fails below, as does a tag
        // for which CreateItem returns null.
        current = line.hasKey ? container.CreateItem(line.key.c_str(), line.value) : nullptr;
        currentTag = line.key;
        currentName = line.value;
        if (current == nullptr) {
            Manifests::Report("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
            return false;
        }
    }
}

}  // namespace ManifestInfo

namespace FileManifest {

bool ReadDirectFile(const char* path)
{
    return ReadLocal(path, ReadDirectFileFromBuffer, kFileTexts);
}

bool ReadIndirectFile(const char* url)
{
    return ReadRemote(url, ReadDirectFileFromBuffer, kFileTexts);
}

// The first keyword that fits decides, and any other line, with or without a key, is read as a
// file line. A version line is not demanded, which matters when the item reader hands over the
// rest of its buffer after consuming that line.
bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length)
{
    constexpr const char* kReader = "FileManifest::ReadDirectFileFromBuffer";
    Splitter splitter{buffer, buffer + length, false};
    Line line;
    while (splitter.Next(line) == Split::kLine) {
        if (KeyIs(line, "version", true)) {
            if (std::atoi(line.value.c_str()) != 1) return false;
        } else if (KeyIs(line, "manifest", true)) {
            // Ends this manifest: lines after the include are not read, and the included
            // manifest's result is returned.
            return ReadNamed(Kind::kFile, line.value, kReader);
        } else if (KeyIs(line, "sourcemanifest", true)) {
            // An empty value means there is no such manifest and is not an error.
            if (line.value.empty()) continue;
            if (!ReadNamed(Kind::kSource, line.value, kReader)) {
                Manifests::Report("FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed");
                return false;
            }
        } else if (KeyIs(line, "transportmanifest", true)) {
            if (line.value.empty()) continue;
            if (!ReadNamed(Kind::kTransport, line.value, kReader)) {
                Manifests::Report("FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed");
                return false;
            }
        } else if (KeyIs(line, "source", true)) {
            // "sourcemanifest" begins with "source" too, so this branch must stay after that one
            // or it would take those lines.
            if (!SourceLine(line.value, kReader)) return false;
        } else if (KeyIs(line, "bgpreloadsleep", true)) {
            // StreamingLayer::PacingTime reads this parameter back for its pause, so the name must
            // match there.
            TheContainer().SetParameter("bgpreloadsleep", line.value);
        } else if (!FileLine(line.value, kReader)) {
            return false;
        }
    }
    return true;
}

}  // namespace FileManifest

namespace SourceManifest {

bool Initialize(const char* name)
{
    // No name means nothing to load, which counts as success.
    if (name == nullptr || *name == '\0') return true;
    return ReadNamed(Kind::kSource, name, "SourceManifest::Initialize");
}

bool ReadDirectFile(const char* path)
{
    return ReadLocal(path, ReadDirectFileFromBuffer, kSourceTexts);
}

bool ReadIndirectFile(const char* url)
{
    return ReadRemote(url, ReadDirectFileFromBuffer, kSourceTexts);
}

bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length)
{
    Splitter splitter{buffer, buffer + length, false};
    Line line;
    std::vector<std::string> fields;
    std::string rest;
    while (splitter.Next(line) == Split::kLine) {
        if (KeyIs(line, "version", true)) {
            if (std::atoi(line.value.c_str()) != 1) return false;
        } else if (KeyIs(line, "source", true)) {
            if (!SourceLine(line.value, "SourceManifest::ReadDirectfile")) return false;
        } else {
            SplitFields(line.value, fields, rest);
            // A line without any ';' has no taken field, only a rest, and is skipped.
            if (fields.empty()) continue;
            const std::string url = fields.size() > 1 ? fields[1] : rest;
            std::string location, path;
            // Only the path is kept for the named file; servers are added by the "source" lines
            // alone. A value that is not a URL is passed over without an error.
            if (Manifests::SplitURL(url, location, path)) TheContainer().SetServerPath(fields[0], path);
        }
    }
    return true;
}

}  // namespace SourceManifest

namespace Transport {

bool Initialize(const char* name)
{
    if (name == nullptr || *name == '\0') return true;
    return ReadNamed(Kind::kTransport, name, "Transport::Initialize");
}

bool ReadDirectFile(const char* path)
{
    return ReadLocal(path, ReadDirectFileFromBuffer, kTransportTexts);
}

bool ReadIndirectFile(const char* url)
{
    return ReadRemote(url, ReadDirectFileFromBuffer, kTransportTexts);
}

bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length)
{
    Splitter splitter{buffer, buffer + length, false};
    Line line;
    std::vector<std::string> fields;
    std::string rest;
    while (splitter.Next(line) == Split::kLine) {
        if (KeyIs(line, "version", true)) {
            if (std::atoi(line.value.c_str()) != 1) return false;
            // The version line is the only keyword here; every other line describes a transport.
            continue;
        }
        SplitFields(line.value, fields, rest);
        const std::string name = fields.empty() ? std::string() : fields[0];
        // A number counts only when a ';' follows it: "a;16;4;" gives 16 and 4. One that is
        // missing or has no digits is 0.
        const int32_t md5Size = fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0;
        const int32_t splitSize = fields.size() > 2 ? std::atoi(fields[2].c_str()) : 0;
        TheContainer().AddTransport(name, md5Size, splitSize);
    }
    return true;
}

}  // namespace Transport

}  // namespace Corvalde::Streaming
