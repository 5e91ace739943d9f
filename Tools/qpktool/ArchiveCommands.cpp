// qpktool info|names|records|lookup|hash|order|mem
//
// Opens archives through the library and prints what it read. Archives to
// open come from --open PATH[:PRIORITY[:FLAGS]] (repeatable), views from
// --view SUBPATH[:PRIORITY] (on the archive opened last), both before the
// group or among its arguments; --compact FLAGS and --writable choose the
// open flags of the ARCHIVE argument, --json switches info to JSON.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveOptions.h"
#include "Corvalde/Sys/Error.h"
#include "Quarry/Archive.h"
#include "Quarry/LastError.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

// The archive library's failure texts on this thread's chain, newest first.
void PrintArchiveErrors()
{
    std::vector<const Corvalde::Error::Record*> found;
    Corvalde::Error::FindByModule(Corvalde::Error::GetChain(), Corvalde::Error::kModuleArchive, found);
    for (const Corvalde::Error::Record* record : found) std::fprintf(stderr, "error=%s\n", record->text);
}

namespace Q = Corvalde::Quarry;

// One queued --open or --view. Requests stay in the order given because a view depends on the
// archive opened before it; flags is used for archives only and is 0 for a view.
struct OpenRequest {
    bool view;
    std::string path;
    int32_t priority;
    uint32_t flags;
};

// The global options fill the one instance behind Global(). Each group that reads archives works
// on a copy and adds its own arguments to it, so those never change the global set.
struct Settings {
    std::vector<OpenRequest> opens;
    bool haveCompact = false;
    uint32_t compactFlags = 0;
    bool writable = false;
    bool json = false;
};

Settings& Global()
{
    static Settings settings;
    return settings;
}

// Splits up to `fields` numeric ":N" suffixes off text.
bool ParsePathAndNumbers(const std::string& text, std::size_t fields, std::string& path, std::vector<uint64_t>& numbers)
{
    // Reads from the right, so colons inside the path survive as long as the text after them is
    // not a number. With fields = 2, "C:/x.qpk:5" gives 5, then stops at "/x.qpk" and leaves the
    // path "C:/x.qpk".
    path = text;
    numbers.clear();
    for (std::size_t i = 0; i < fields; ++i) {
        std::size_t colon = path.rfind(':');
        if (colon == std::string::npos) break;
        uint64_t value = 0;
        std::string tail = path.substr(colon + 1);
        int64_t signedValue = 0;
        // A tail that is refused as unsigned gets a second try as signed, which lets a negative
        // priority through. It travels as a uint64_t, and the int32_t cast in AddOpen or AddView
        // brings the negative value back.
        if (ParseUnsigned(tail, value)) {
        } else if (ParseInt(tail, signedValue)) {
            value = uint64_t(signedValue);
        } else {
            break;
        }
        // Suffixes are found last to first, so each goes in at the front to restore the written
        // order: "a.qpk:5:16" yields 16, then 5, and ends as {5, 16}.
        numbers.insert(numbers.begin(), value);
        path.resize(colon);
    }
    // A text that is nothing but suffixes, such as ":5", leaves no path and is refused.
    return !path.empty();
}

// The first number is the priority and the second the flags, each 0 when absent. A single number
// is therefore a priority, and flags can be given only together with one: "a.qpk:0:16".
bool AddOpen(Settings& s, const char* value)
{
    std::string path;
    std::vector<uint64_t> numbers;
    if (!value || !ParsePathAndNumbers(value, 2, path, numbers)) return false;
    s.opens.push_back({false, path, numbers.size() > 0 ? int32_t(numbers[0]) : 0,
                       numbers.size() > 1 ? uint32_t(numbers[1]) : 0});
    return true;
}

// Takes one number at most, so in "sub:5:7" the priority is 7 and the path stays "sub:5".
bool AddView(Settings& s, const char* value)
{
    std::string path;
    std::vector<uint64_t> numbers;
    if (!value || !ParsePathAndNumbers(value, 1, path, numbers)) return false;
    s.opens.push_back({true, path, numbers.size() > 0 ? int32_t(numbers[0]) : 0, 0});
    return true;
}

// The settings change only after the value has parsed. haveCompact records that the option was
// given, and a repeated --compact replaces the earlier flags.
bool SetCompact(Settings& s, const char* value)
{
    uint64_t flags = 0;
    if (!value || !ParseUnsigned(value, flags)) return false;
    s.haveCompact = true;
    s.compactFlags = uint32_t(flags);
    return true;
}

TOOL_GLOBAL_OPTION("--open", true, "open PATH[:PRIORITY[:FLAGS]] before the command",
                   [](const char* v) { return AddOpen(Global(), v); });
TOOL_GLOBAL_OPTION("--view", true, "open a view SUBPATH[:PRIORITY] of the archive opened last",
                   [](const char* v) { return AddView(Global(), v); });
TOOL_GLOBAL_OPTION("--compact", true, "open the archive with these open flags (0x400 plus kept attributes)",
                   [](const char* v) { return SetCompact(Global(), v); });
TOOL_GLOBAL_OPTION("--writable", false, "open the archive writable (0x10)", [](const char*) {
    Global().writable = true;
    return true;
});
TOOL_GLOBAL_OPTION("--json", false, "info: print JSON", [](const char*) {
    Global().json = true;
    return true;
});

// Takes the archive options out of a group's arguments.
bool ParseArguments(const Arguments& args, Settings& s, Arguments& positional)
{
    // Accepts the same five words as the global options, appending to the opens already in s.
    // Other words, unknown options included, go to positional, where the caller's count check or
    // the caller itself deals with them.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool takesValue = a == "--open" || a == "--view" || a == "--compact";
        if (takesValue) {
            if (i + 1 >= args.size()) return false;
            // Steps over the value as well, so it is not taken for a positional argument on the
            // next turn.
            const char* v = args[++i].c_str();
            bool ok = a == "--open" ? AddOpen(s, v) : a == "--view" ? AddView(s, v) : SetCompact(s, v);
            if (!ok) return false;
        } else if (a == "--writable") {
            s.writable = true;
        } else if (a == "--json") {
            s.json = true;
        } else {
            positional.push_back(a);
        }
    }
    return true;
}

// Opens every --open and --view in order; false after printing the error.
bool OpenRequested(const Settings& s, std::vector<ArchiveHandle>& handles)
{
    // The archive that views attach to. A view does not replace it, so in "--open A --view x
    // --view y" both views belong to A. On failure, handles keeps what was opened before the
    // failing request.
    ArchiveHandle last = nullptr;
    for (const OpenRequest& r : s.opens) {
        ArchiveHandle h = nullptr;
        bool ok = r.view ? QFileOpenArchiveView(last, r.path.c_str(), r.priority, &h)
                         : QFileOpenArchive(r.path.c_str(), r.priority, r.flags, &h);
        if (!ok) {
            std::fprintf(stderr, "%s: cannot open %s: error %u\n", ToolName(), r.path.c_str(), QFileGetLastError());
            PrintArchiveErrors();
            return false;
        }
        handles.push_back(h);
        if (!r.view) last = h;
    }
    return true;
}

void CloseAll(std::vector<ArchiveHandle>& handles)
{
    // Closes in reverse order, so a view goes before the archive it was opened on. Clearing the
    // list afterwards makes a second call do nothing.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) QFileCloseArchive(*it);
    handles.clear();
}

uint32_t ArchiveFlags(const Settings& s)
{
    // --writable is added to the --compact flags rather than replacing them, so the two options
    // can be combined.
    uint32_t flags = s.haveCompact ? s.compactFlags : 0;
    if (s.writable) flags |= uint32_t(Q::ArchiveOpenFlags::Writable);
    return flags;
}

// The shared frame of the commands that read one archive.
template <typename Body>
int WithArchive(const Arguments& args, std::size_t extra, const char* usage, Body body)
{
    // The positional list must hold ARCHIVE plus extra further words. The requested archives and
    // views are opened before ARCHIVE, which itself opens at priority 0 with the flags from
    // ArchiveFlags.
    Settings s = Global();
    Arguments positional;
    if (!ParseArguments(args, s, positional) || positional.size() != 1 + extra) return Usage("%s", usage);
    std::vector<ArchiveHandle> handles;
    if (!OpenRequested(s, handles)) return kFailed;
    ArchiveHandle h = nullptr;
    if (!QFileOpenArchive(positional[0].c_str(), 0, ArchiveFlags(s), &h)) {
        std::fprintf(stderr, "%s: cannot open %s: error %u\n", ToolName(), positional[0].c_str(),
                     QFileGetLastError());
        PrintArchiveErrors();
        CloseAll(handles);
        return kFailed;
    }
    int result;
    {
        // The lock lives in its own block so that it is released before QFileCloseArchive below.
        // The tables are loaded under it before body runs, and body must not keep the archive
        // pointer past its return.
        Q::ArchiveLock hold(h);
        Q::LoadArchiveTables(hold.get());
        result = body(hold.get(), s, positional);
    }
    QFileCloseArchive(h);
    CloseAll(handles);
    return result;
}

void PrintRecord(uint32_t index, const BlockRecord& r)
{
    std::printf("%s\n", Q::FormatBlockRecordLine(index, r).c_str());
}

int InfoGroup(const Arguments& args)
{
    return WithArchive(args, 0, "info [--json] [--compact FLAGS] [--writable] ARCHIVE",
                       [](Q::Archive* a, const Settings& s, const Arguments&) {
        // Bundles the header with the archive's place in its file, from which the two table images
        // below get their position and stored length.
        Q::HeaderLocation at{a->header, a->archiveStart, a->archiveEnd, a->userDataPos, a->userDataSize};
        const Q::TableImage hash = Q::HashTableImage(at);
        const Q::TableImage block = Q::BlockTableImage(at);
        // The header value is relative to the archive start, and 0 means there is no such table.
        // With a start of 512, a value of 4096 prints 4608, while 0 prints 0 and not 512.
        const uint64_t X = a->header.extBlockTablePos;
        // Values are kept as ready text for both output forms; the text flag only decides whether
        // the JSON form puts quotes around them.
        struct Field {
            const char* key;
            std::string value;
            bool text;
        };
        auto n = [](uint64_t v) { return std::to_string(v); };
        // A table counts as compressed when its stored length differs from 16 bytes per entry:
        // 1024 entries take 16384 bytes plain, so another length prints 1. For tables, damage is
        // tested first, so reset wins over loaded.
        std::vector<Field> fields = {
            {"archive-start", n(a->archiveStart), false},
            {"archive-end", n(a->archiveEnd), false},
            {"user-data-pos", n(a->userDataPos), false},
            {"user-data-size", n(a->userDataSize), false},
            {"header-size", n(a->header.headerSize), false},
            {"version", n(a->header.formatVersion), false},
            {"sector-size", n(a->sectorSize), false},
            {"hash-pos", n(hash.position), false},
            {"block-pos", n(block.position), false},
            {"ext-block-pos", n(X ? a->archiveStart + X : 0), false},
            {"hash-count", n(a->header.hashTableCount), false},
            {"block-count", n(a->header.blockTableCount), false},
            {"hash-compressed", n(hash.storedLength != 16ull * a->header.hashTableCount), false},
            {"block-compressed", n(block.storedLength != 16ull * a->header.blockTableCount), false},
            {"tables", a->tablesDamaged ? "reset" : a->tablesLoaded ? "loaded" : "not-loaded", true},
            {"compact-blocks", n(a->compactBlocks != nullptr), false},
            {"compact-names", n(a->compactNames != nullptr), false},
            {"loaded-blocks", n(a->BlockCount()), false},
            {"loaded-hash-entries", n(a->HashCount()), false},
        };
        // Values are written without escaping. That holds because the one text field, tables,
        // takes one of three fixed words; a field with free text would need escaping first.
        if (s.json) {
            std::printf("{");
            for (std::size_t i = 0; i < fields.size(); ++i)
                std::printf(fields[i].text ? "%s\"%s\": \"%s\"" : "%s\"%s\": %s", i ? ", " : "", fields[i].key,
                            fields[i].value.c_str());
            std::printf("}\n");
        } else {
            for (const Field& f : fields) std::printf("%s=%s\n", f.key, f.value.c_str());
        }
        return int(kOk);
    });
}

int NamesGroup(const Arguments& args)
{
    return WithArchive(args, 0, "names [--compact FLAGS] ARCHIVE",
                       [](Q::Archive* a, const Settings&, const Arguments&) {
        // The name set is read between this call and ReleaseListfile, so the loop and the failure
        // flag must stay between the two.
        uint8_t complete = Q::AcquireListfile(a);
        for (const auto& [name, index] : a->names) {
            // Written by length instead of through %s, so a name is printed whole whatever bytes
            // it holds.
            std::fwrite(name.data(), 1, name.size(), stdout);
            std::printf("\t%d\n", index);
        }
        std::printf("complete=%u\n", unsigned(complete));
        // A listfile that is there but cannot be read fails the listing.
        const bool failed = a->listfileFailed != 0;
        Q::ReleaseListfile(a);
        if (failed) std::fprintf(stderr, "%s: (listfile) cannot be read\n", ToolName());
        return int(failed ? kFailed : kOk);
    });
}

int RecordsGroup(const Arguments& args)
{
    return WithArchive(args, 0, "records [--compact FLAGS] ARCHIVE",
                       [](Q::Archive* a, const Settings&, const Arguments&) {
        // Stops at the first record that cannot be decoded. The lines before it are already on
        // stdout, so only the exit code tells a full listing from a cut one.
        for (uint32_t i = 0; i < a->BlockCount(); ++i) {
            BlockRecord r{};
            if (!a->ReadBlockRecord(i, r)) {
                std::fprintf(stderr, "%s: block %u cannot be decoded\n", ToolName(), i);
                return int(kFailed);
            }
            PrintRecord(i, r);
        }
        return int(kOk);
    });
}

int LookupGroup(const Arguments& args)
{
    return WithArchive(args, 1, "lookup [--compact FLAGS] ARCHIVE NAME",
                       [](Q::Archive* a, const Settings&, const Arguments& positional) {
        const std::string& name = positional[1];
        // The slot is extra information for archives that hold plain hash entries. The block index
        // below comes from FindBlockIndex in both cases.
        if (!a->hashEntries.empty()) {
            int64_t slot = Q::FindHashEntry(a->hashEntries.data(), a->HashCount(), name.data(), name.size());
            std::printf("table=hash\nslot=%" PRId64 "\n", slot);
        } else {
            std::printf("table=compact\n");
        }
        int64_t index = a->FindBlockIndex(name.data(), name.size());
        std::printf("block=%" PRId64 "\n", index);
        BlockRecord r{};
        // The sign test must come first: a missing name gives a negative index, and -1 cast to
        // uint32_t would ask for block 4294967295. The block= line is printed even then, before
        // the failure.
        if (index < 0 || !a->ReadBlockRecord(uint32_t(index), r)) return int(kFailed);
        PrintRecord(uint32_t(index), r);
        return int(kOk);
    });
}

int HashGroup(const Arguments& args)
{
    // Works on the name alone and opens no archive. The arguments do not pass through
    // ParseArguments, so even a word like --json is hashed as a NAME.
    if (args.size() != 1) return Usage("hash NAME");
    const std::string& name = args[0];
    std::printf("index=0x%08x\n", Q::HashName(name.data(), name.size(), Q::NameHash::Index));
    std::printf("check-a=0x%08x\n", Q::HashName(name.data(), name.size(), Q::NameHash::CheckA));
    std::printf("check-b=0x%08x\n", Q::HashName(name.data(), name.size(), Q::NameHash::CheckB));
    std::printf("file-key=0x%08x\n", Q::HashName(name.data(), name.size(), Q::NameHash::FileKey));
    std::printf("compact-key=0x%016" PRIx64 "\n", Q::CompactNameKey(name.data(), name.size()));
    return kOk;
}

int OrderGroup(const Arguments& args)
{
    Settings s = Global();
    Arguments positional;
    if (!ParseArguments(args, s, positional) || !positional.empty())
        return Usage("order --open PATH[:PRIORITY[:FLAGS]] [--view SUBPATH[:PRIORITY]] ...");
    std::vector<ArchiveHandle> handles;
    // A failed request can leave earlier archives open in handles, hence the CloseAll before
    // returning.
    if (!OpenRequested(s, handles)) {
        CloseAll(handles);
        return kFailed;
    }
    // A null handle asks for the first archive, and each handle then leads to the next until null
    // comes back. The archives must stay open during the walk, so CloseAll follows the loop.
    for (ArchiveHandle h = QFileGetNextArchive(nullptr); h; h = QFileGetNextArchive(h)) {
        Q::Archive* a = Q::GetArchivePtr(h, false);
        if (!a) break;
        std::printf("priority=%d serial=%d name=%s view-folder=%s\n", a->priority, a->serial, a->name,
                    a->ViewFolder().c_str());
    }
    CloseAll(handles);
    return kOk;
}

int MemGroup(const Arguments& args)
{
    return WithArchive(args, 0, "mem [--compact FLAGS] ARCHIVE", [](Q::Archive* a, const Settings&, const Arguments&) {
        const uint64_t blocks = a->BlockCount();
        // The full figures are computed from the counts as if each entry were held uncompacted;
        // the block and hash bytes further down measure what is held now, so the pairs show the
        // saving.
        const uint64_t fullBlocks = blocks * sizeof(BlockRecord);
        const uint64_t fullHash = uint64_t(a->header.hashTableCount) * sizeof(Q::HashEntry);
        // Blocks and names are tested separately for a compact form, and mode= reports only the
        // blocks.
        const bool compact = a->compactBlocks != nullptr;
        const uint64_t blockBytes = compact ? a->compactBlocks->MemoryBytes() : a->blocks.size() * sizeof(BlockRecord);
        const uint64_t hashBytes = a->compactNames ? a->compactNames->MemoryBytes()
                                                   : a->hashEntries.size() * sizeof(Q::HashEntry);
        std::printf("mode=%s\nblocks=%" PRIu64 "\n", compact ? "compact" : "full", blocks);
        std::printf("full-block-bytes=%" PRIu64 "\nfull-hash-bytes=%" PRIu64 "\n", fullBlocks, fullHash);
        std::printf("block-bytes=%" PRIu64 "\nhash-bytes=%" PRIu64 "\n", blockBytes, hashBytes);
        // Without blocks the averages would divide by zero, so an empty archive prints neither
        // line.
        if (blocks)
            std::printf("full-bytes-per-block=%.2f\nbytes-per-block=%.2f\n", double(fullBlocks) / double(blocks),
                        double(blockBytes) / double(blocks));
        return int(kOk);
    });
}

}  // namespace

// Lets other groups take the same options: words not recognised are added to rest. A false result
// can come with handles already open, so the caller passes them to CloseArchiveHandles in either
// case.
bool OpenArchiveOptions(const Arguments& args, Arguments& rest, std::vector<ArchiveHandle>& handles)
{
    Settings s = Global();
    if (!ParseArguments(args, s, rest)) return false;
    return OpenRequested(s, handles);
}

void CloseArchiveHandles(std::vector<ArchiveHandle>& handles) { CloseAll(handles); }

namespace {

// Apart from hash, the groups below accept all five archive options even where their help text
// names fewer; one without use there, such as --json for records, is taken and ignored.
TOOL_GROUP("info", "archive start and end, user data, header, tables (info [--json] ARCHIVE)", InfoGroup);
TOOL_GROUP("names", "the archive's name set from (listfile) (names ARCHIVE)", NamesGroup);
TOOL_GROUP("records", "every block record after (attributes) (records ARCHIVE)", RecordsGroup);
TOOL_GROUP("lookup", "look a name up and print its record (lookup ARCHIVE NAME)", LookupGroup);
TOOL_GROUP("hash", "the name hashes and the compact key of NAME", HashGroup);
TOOL_GROUP("order", "the open archives in search order (order --open A:5 --open B:10 ...)", OrderGroup);
TOOL_GROUP("mem", "bytes taken by block records and hash entries (mem [--compact FLAGS] ARCHIVE)", MemGroup);

}  // namespace
}  // namespace Toolframe
