// streamtool stream: drives the streaming file layer from the shell.
//
//   stream --manifest M read --path P [--flags F] [--mode M] [--offset O --length L]
//                            [--serve REF] [--trace-requests] [--out FILE]
//   stream --manifest M fill --path P --source REF --blocks all|random:PERCENT|LIST [--seed S]
//   stream --manifest M ls DIR | stat P | rm P | part-info P | open --hold P
//   stream --manifest M preload --archive P --member NAME --class C [--again] [--clear]
//                            [--serve REF --serve-classes LIST] [--trace-requests]
//
// The manifest is loaded with its folder as the base directory, the
// storage is started and the layer pushed on the process's file stack; no
// background thread runs. --serve starts the test serving thread, which
// answers requests from REF. Paths of streamed files (P, DIR) that are
// relative resolve against the base directory; REF and FILE against the
// working directory. rm opens the file first, as the installer holds the
// files it streams.
//
//   start --manifest M [--data DIR] [--range-timeout MS] [--trace-serve] [--twice]
//         [--background on|off] COMMAND ...
//
// runs the real layer: InitializeStreaming, the background threads and the
// HTTP transport. COMMAND is one of stream's (without --serve), or
//   cat P [--pattern sequential|random:N] [--seed S] [--range A-B] [--threads K]
//         [--exit-after-ms MS]
//                 the file (or bytes A to B) on standard output in file
//                 order, read in pieces of N bytes in a random order;
//                 --exit-after-ms returns from main while reads still wait
//   stats [P]     started=, again=, bg-threads=, cwd-unchanged= and the
//                 statistics text; with P, after reading P whole
//   preload ... --wait-idle  waits until no request is queued or served
//   preload ... --then-read P [--offset O] [--length L]
//                 after the first background serve, reads L bytes of P at O
//                 and prints served-after-ms= (from issue to completion)
// Failure records of modules 20 and 21 are printed as error=TEXT.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/File.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Streaming/Manifests.h"
#include "Streaming/Streaming.h"
#include "Streaming/StreamingLayer.h"
#include "Streaming/Transport.h"
#include "Support/TestRequestServer.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Streaming = Corvalde::Streaming;
namespace Manifests = Corvalde::Streaming::Manifests;
namespace File = Corvalde::File;

constexpr const char* kUsage =
    "stream --manifest M read|fill|ls|stat|rm|part-info|open|preload ... (see the source's opening comment)";
// One MiB: the size of the read buffers, and the largest piece that cat accepts for random:N.
constexpr uint32_t kChunk = 1u << 20;

// State shared by the subcommands of one run. The layer is only pointed to, while the test server
// is owned and goes away with reset(). Both entry points keep their Session static because the
// callback set by Trace holds a reference to it.
struct Session {
    Streaming::StreamingLayer* layer = nullptr;
    bool real = false;  // started by InitializeStreaming
    std::string base;
    std::unique_ptr<StreamingTest::TestRequestServer> server;
    std::mutex printMutex;

    // With base "/d", "x.bin" becomes "/d/x.bin". Absolute paths pass unchanged, and so does an
    // empty one, which would otherwise turn into the base directory itself.
    std::string Resolve(const std::string& path) const
    {
        if (path.empty() || path[0] == '/') return path;
        return base + "/" + path;
    }
};

// Brings up the layer without InitializeStreaming: manifests first, then the global layer, its
// storage and last the push on the file stack. Once this returns true, the plain File calls of the
// subcommands reach the layer.
bool Start(Session& session, const std::string& manifest)
{
    const std::string absolute = std::filesystem::absolute(manifest).string();
    // Needs the absolute path: a bare "m.txt" has an empty parent, which would make Resolve
    // produce paths under the root.
    session.base = std::filesystem::path(absolute).parent_path().string();
    Corvalde::Error::SetChain(nullptr);
    if (!Manifests::ReadTopLevel(absolute.c_str(), session.base.c_str())) {
        std::printf("error=the manifest could not be loaded\n");
        return false;
    }
    // Files without a source still stream; linking fails only for that.
    Manifests::Get().LinkItems();
    session.layer = &Streaming::StreamingLayer::CreateGlobal();
    // The order matters: the layer is pushed only when its storage has started, so file calls are
    // not routed to a layer without storage.
    return session.layer->StartStorage() && session.layer->Push();
}

// The failure records of the streaming layer and the range fetch, newest
// first, once each.
void PrintErrors()
{
    std::vector<const Corvalde::Error::Record*> found;
    Corvalde::Error::FindByModule(Corvalde::Error::GetChain(), Corvalde::Error::kModuleStreaming, found);
    Corvalde::Error::FindByModule(Corvalde::Error::GetChain(), Corvalde::Error::kModuleStreamingRangeFetch, found);
    // The set spans the records of both modules, so a text that occurs in each is still printed
    // once, at its first place.
    std::set<std::string> printed;
    for (const Corvalde::Error::Record* record : found) {
        const std::string text = record->text != nullptr ? record->text : "";
        if (printed.insert(text).second) std::printf("error=%s\n", text.c_str());
    }
    // Clears the chain once it is reported, so that a later call does not print the same records
    // again.
    Corvalde::Error::SetChain(nullptr);
}

// Prints a line for each request the layer reports. The callback takes printMutex, so code that
// may trigger a request must not hold that mutex. It captures the session by reference and stays
// installed until it is replaced.
void Trace(Session& session)
{
    session.layer->SetRequestTrace([&session](uint32_t requestClass, const Streaming::RangeEntry& range) {
        std::lock_guard<std::mutex> lock(session.printMutex);
        std::printf("request class=%u offset=%llu length=%u\n", requestClass,
                    static_cast<unsigned long long>(range.blockOffset), range.blockLength);
    });
}

// Starts the test server if --serve was given; without the option there is nothing to do and the
// result is true. False stands for a bad class list, a session on the real layer or a server that
// did not start.
bool Serve(Session& session, const Options& options)
{
    if (!options.Has("--serve")) return true;
    if (session.real) return false;
    // Bits 0 to 6 set: without --serve-classes the server gets these seven classes.
    uint32_t mask = 0x7F;
    if (options.Has("--serve-classes")) {
        // Starts from no classes and sets one bit per number: "0,2" gives 1 | 4 = 5.
        mask = 0;
        std::string list = options.Get("--serve-classes");
        // The <= lets the end of the text count as one more element when a comma comes last:
        // "0,2," hands an empty fourth piece of text to ParseUnsigned after position 4 is reached.
        // For "0,2" the position steps from 0 to 2 to 4 and the loop ends.
        for (std::size_t at = 0; at <= list.size();) {
            std::size_t end = list.find(',', at);
            if (end == std::string::npos) end = list.size();
            uint64_t value = 0;
            // The range check comes before the shift below, so the shift count stays under the
            // number of classes.
            if (!ParseUnsigned(list.substr(at, end - at), value) || value >= Streaming::kRequestClasses) return false;
            mask |= 1u << value;
            at = end + 1;
        }
    }
    session.server = std::make_unique<StreamingTest::TestRequestServer>(*session.layer, options.Get("--serve"), mask);
    return session.server->Start();
}

// Parses a block list: all, random:PERCENT[%] or "0,3,5-7".
bool Blocks(const std::string& list, uint64_t count, uint64_t seed, std::vector<uint64_t>& out)
{
    if (list == "all") {
        for (uint64_t i = 0; i < count; ++i) out.push_back(i);
        return true;
    }
    // Picks a share of the blocks by shuffling all indices with the given seed and keeping the
    // front, so no index comes twice and the same seed repeats the selection.
    if (list.rfind("random:", 0) == 0) {
        std::string text = list.substr(7);
        if (!text.empty() && text.back() == '%') text.pop_back();
        uint64_t percent = 0;
        if (!ParseUnsigned(text, percent) || percent > 100) return false;
        std::vector<uint64_t> all(count);
        for (uint64_t i = 0; i < count; ++i) all[i] = i;
        std::mt19937_64 random(seed);
        std::shuffle(all.begin(), all.end(), random);
        // Rounds down: 50 percent of 7 blocks keeps 3, and 10 percent of 7 keeps none.
        all.resize(count * percent / 100);
        // Back to ascending order, so that the random part decides which blocks are filled and not
        // the order of the writes.
        std::sort(all.begin(), all.end());
        out = all;
        return true;
    }
    // Reads comma-separated numbers and inclusive ranges: with 8 blocks "0,3,5-7" gives 0, 3, 5,
    // 6, 7. Repeats are kept, so "1,1" writes block 1 twice and counts it twice. An empty list or
    // a trailing comma adds nothing.
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(at, end - at);
        const std::size_t dash = part.find('-');
        uint64_t first = 0, last = 0;
        // Without a dash the position is npos, and substr then takes the whole part as the number.
        if (!ParseUnsigned(part.substr(0, dash), first)) return false;
        last = first;
        if (dash != std::string::npos && !ParseUnsigned(part.substr(dash + 1), last)) return false;
        // Checking last is enough to bound first as well. Fill depends on each index being below
        // count.
        if (last < first || last >= count) return false;
        for (uint64_t i = first; i <= last; ++i) out.push_back(i);
        at = end + 1;
    }
    return true;
}

// Lists the indices of present blocks singly, as in "0,2,3", and counts them in present. The layer
// is asked for one block after another until GetBlock refuses an index, which ends the list.
std::string PresentList(Streaming::StreamingLayer& layer, Streaming::StreamRecord* record, uint64_t& present)
{
    std::string list;
    present = 0;
    Streaming::BlockEntry block{};
    for (std::size_t i = 0; layer.GetBlock(record, i, block); ++i) {
        if (block.state != Streaming::kBlockPresent) continue;
        list += (list.empty() ? "" : ",") + std::to_string(i);
        ++present;
    }
    return list;
}

int PartInfo(Session& session, const std::string& path)
{
    File::Handle handle = nullptr;
    if (!File::Open(session.Resolve(path).c_str(), File::kModeReadExisting, handle)) {
        std::printf("error=open failed\n");
        return kFailed;
    }
    // A file without stream state or record is a valid answer, not a failure: it prints streamed=0
    // and exits with success.
    Streaming::StreamState* state = session.layer->StateOf(handle);
    if (state == nullptr || state->record == nullptr) {
        std::printf("streamed=0\n");
        File::Close(handle);
        return kOk;
    }
    // State and record were reached through the open handle, so everything is printed before the
    // handle is closed.
    Streaming::StreamRecord* record = state->record;
    uint64_t present = 0;
    const std::string list = PresentList(*session.layer, record, present);
    std::printf("streamed=1\ncontainer=%s\nfileversion=%s\nflags=%u\nsize=%llu\nblocksize=%u\nblocks=%zu\n"
                "present=%llu\nlength=%llu\npresent-blocks=%s\n",
                state->containerPath.c_str(), record->version.c_str(), record->flags,
                static_cast<unsigned long long>(record->fileSize), record->blockSize, record->blocks.size(),
                static_cast<unsigned long long>(present), static_cast<unsigned long long>(record->containerLength),
                list.c_str());
    File::Close(handle);
    return kOk;
}

// Opens the file through the file stack and reads it in chunks, optionally copying them to --out.
// The exit code follows the last ReadAt; a short read ends the loop but does not count as a
// failure.
int Read(Session& session, const Options& options)
{
    uint64_t flags = 0, mode = File::kModeReadExisting, offset = 0, length = 0;
    if (!options.GetUnsigned("--flags", flags, 0) || !options.GetUnsigned("--mode", mode, File::kModeReadExisting) ||
        !options.GetUnsigned("--offset", offset, 0) || !options.GetUnsigned("--length", length, 0))
        return Usage("%s", kUsage);
    // Runs before the open, so that a request raised by the open or by the reads finds the server
    // started.
    if (!Serve(session, options)) return Usage("--serve REF --serve-classes LIST");
    if (options.Has("--trace-requests")) Trace(session);
    File::Handle handle = nullptr;
    if (!File::Open(session.Resolve(options.Get("--path")).c_str(), uint32_t(mode), handle)) {
        std::printf("error=open failed\n");
        return kFailed;
    }
    std::printf("streamed=%d\n", session.layer->IsStreamHandle(handle) ? 1 : 0);
    // Without --length the rest of the file is read: size 100 and offset 30 give 70. An offset at
    // or past the end gives 0 instead of wrapping around, and the loop is then skipped with ok=1.
    if (!options.Has("--length")) {
        uint64_t size = 0;
        File::GetFileSize(handle, size);
        length = size > offset ? size - offset : 0;
    }
    FILE* out = nullptr;
    if (options.Has("--out") && (out = std::fopen(options.Get("--out").c_str(), "wb")) == nullptr) {
        File::Close(handle);
        return BadInput("cannot write %s", options.Get("--out").c_str());
    }
    std::vector<uint8_t> buffer(kChunk);
    uint64_t done = 0;
    bool ok = true;
    while (done < length) {
        // ReadAt takes count as the size wanted and leaves the bytes delivered in it, hence the
        // copy in wanted. A length of 2.5 MiB is read as 1 MiB, 1 MiB and 512 KiB.
        uint32_t count = uint32_t(std::min<uint64_t>(kChunk, length - done));
        const uint32_t wanted = count;
        ok = File::ReadAt(handle, buffer.data(), int64_t(offset + done), count, uint32_t(flags));
        // Written before ok is looked at, so that the output file also gets the bytes that a
        // failing read delivered.
        if (out != nullptr && count > 0) std::fwrite(buffer.data(), 1, count, out);
        done += count;
        if (!ok || count < wanted) break;
    }
    if (out != nullptr) std::fclose(out);
    File::Close(handle);
    // Torn down only after the last read and the close, since the reads may be waiting for its
    // answers.
    session.server.reset();
    std::printf("read=%llu\nok=%d\n", static_cast<unsigned long long>(done), ok ? 1 : 0);
    if (!ok) PrintErrors();
    return ok ? kOk : kFailed;
}

// Writes chosen blocks of a reference file into the streamed file at the same offsets, so that a
// partly filled file can be set up without any download. The whole reference is held in memory.
int Fill(Session& session, const Options& options)
{
    std::string source;
    if (!options.Has("--source") || !options.Has("--blocks") || !ReadWholeFile(options.Get("--source"), source))
        return Usage("fill --path P --source REF --blocks all|random:N%%|LIST [--seed S]");
    uint64_t seed = 0;
    if (!options.GetUnsigned("--seed", seed, 0)) return Usage("--seed S");
    File::Handle handle = nullptr;
    if (!File::Open(session.Resolve(options.Get("--path")).c_str(), File::kModeReadExisting, handle)) {
        std::printf("error=open failed\n");
        return kFailed;
    }
    // Rounds up, so a short tail is a block of its own: two full blocks and 10 bytes count as 3.
    // An empty source has 0 blocks.
    const uint64_t count = (source.size() + Streaming::kStreamingBlockSize - 1) / Streaming::kStreamingBlockSize;
    std::vector<uint64_t> blocks;
    if (!Blocks(options.Get("--blocks"), count, seed, blocks)) {
        File::Close(handle);
        return Usage("--blocks all|random:PERCENT|LIST");
    }
    bool ok = true;
    for (uint64_t index : blocks) {
        const uint64_t at = index * Streaming::kStreamingBlockSize;
        // Index is below count, so at lies inside the source and the subtraction cannot wrap. In
        // the example of two full blocks and 10 bytes, block 2 is written with length 10.
        const uint32_t length = uint32_t(std::min<uint64_t>(Streaming::kStreamingBlockSize, source.size() - at));
        // The write stands left of the && so that it still runs after an earlier block has failed;
        // ok only remembers that one did.
        ok = File::WriteAtN(handle, source.data() + at, int64_t(at), length, 0x80) && ok;
    }
    File::Close(handle);
    std::printf("filled=%zu\nok=%d\n", blocks.size(), ok ? 1 : 0);
    return ok ? kOk : kFailed;
}

// Entries are printed in the order in which the file stack reports them; nothing is sorted here.
int List(Session& session, const std::string& path)
{
    const bool ok = File::EnumerateDirectory(
        session.Resolve(path).c_str(), nullptr,
        [](const File::DirectoryEntry* entry) {
            std::printf("name=%s dir=%u\n", entry->name, entry->isDirectory ? 1u : 0u);
            return true;
        },
        false);
    return ok ? kOk : kFailed;
}

int Stat(Session& session, const std::string& path)
{
    File::FileInfo info{};
    if (!File::GetFileInfoByPath(session.Resolve(path).c_str(), info)) {
        std::printf("type=0\n");
        return kFailed;
    }
    std::printf("type=%u size=%llu\n", info.type, static_cast<unsigned long long>(info.size));
    return kOk;
}

// The delete is tried even when the open failed, and the handle is closed only afterwards, so the
// file is deleted while held. The exit code depends on the delete alone.
int Remove(Session& session, const std::string& path)
{
    File::Handle handle = nullptr;
    const bool opened = File::Open(session.Resolve(path).c_str(), File::kModeReadExisting, handle);
    const bool deleted = File::Delete(session.Resolve(path).c_str());
    if (opened) File::Close(handle);
    std::printf("opened=%d\ndeleted=%d\n", opened ? 1 : 0, deleted ? 1 : 0);
    return deleted ? kOk : kFailed;
}

int Hold(Session& session, const std::string& path)
{
    File::Handle handle = nullptr;
    if (!File::Open(session.Resolve(path).c_str(), File::kModeReadExisting, handle)) {
        std::printf("held=0\n");
        return kFailed;
    }
    std::printf("held=1\nstreamed=%d\n", session.layer->IsStreamHandle(handle) ? 1 : 0);
    // Output to a pipe is buffered, so without the flush a caller waiting for held=1 would see
    // nothing while this process blocks below.
    std::fflush(stdout);
    char c;
    // Keeps the file open until standard input ends or fails; whatever arrives before that is
    // thrown away.
    while (::read(0, &c, 1) > 0) {
    }
    File::Close(handle);
    return kOk;
}

// Opens a member of an archive and asks for its data to be queued under a request class. The
// optional steps then run in a fixed order: switching the background off, the timed read, the wait
// for idle and a second preload.
int Preload(Session& session, const Options& options)
{
    uint64_t requestClass = 0;
    // A missing --class becomes 99 and goes through the same range test as a typed number.
    if (!options.Has("--archive") || !options.Has("--member") || !options.GetUnsigned("--class", requestClass, 99) ||
        requestClass >= Streaming::kRequestClasses)
        return Usage("preload --archive P --member NAME --class C [--again] [--clear] [--serve REF "
                     "--serve-classes LIST] [--trace-requests]");
    if (!Serve(session, options)) return Usage("--serve REF --serve-classes LIST");
    const std::string path = session.Resolve(options.Get("--archive"));
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        std::printf("error=the archive could not be opened\n");
        return kFailed;
    }
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive, options.Get("--member").c_str(), 0, &file) != 1) {
        QFileCloseArchive(archive);
        std::printf("error=no member %s\n", options.Get("--member").c_str());
        return kFailed;
    }
    // Looks up the stream state of the file beneath the member's handle. The present blocks are
    // listed before anything is queued, so present-before is the state that the preload started
    // from.
    Streaming::StreamState* state = session.layer->StateOf(IOUnitGetCoreFile(file));
    uint64_t present = 0;
    const std::string before = state != nullptr && state->record != nullptr
                                   ? PresentList(*session.layer, state->record, present)
                                   : std::string();
    std::printf("streamed=%d\npresent-before=%s\n", state != nullptr ? 1 : 0, before.c_str());
    std::fflush(stdout);
    const bool trace = options.Has("--trace-requests");
    // One preload with its report, run a second time for --again. The request trace is installed
    // for the PreloadArchivedFile call alone, so requests made by later steps are not printed as
    // part of it.
    auto once = [&]() {
        if (trace) Trace(session);
        const bool ok = Streaming::PreloadArchivedFile(file, uint32_t(requestClass), false);
        session.layer->SetRequestTrace(nullptr);
        // Locked only after the preload has returned: the trace callback takes the same mutex,
        // which is not recursive, and would block for good if it ran on this thread with the lock
        // held.
        std::lock_guard<std::mutex> lock(session.printMutex);
        std::printf("preload=%d\nqueue%llu=%u\n", ok ? 1 : 0, static_cast<unsigned long long>(requestClass),
                    Streaming::GetStreamingQueueLength(uint32_t(requestClass)));
        std::fflush(stdout);
        return ok;
    };
    // --then-read: a foreground read issued just after the first background
    // serve, timed from issue to completion, shows whether the pacing pause
    // that follows the serve holds it up.
    std::shared_ptr<std::atomic<bool>> served = std::make_shared<std::atomic<bool>>(false);
    // The callback holds its own reference to the flag, so a serve that is still under way when
    // this function returns does not write to freed memory.
    if (options.Has("--then-read"))
        session.layer->SetServeTrace([served](uint32_t) { served->store(true); });
    const bool off = options.Get("--background") == "off";
    // Off before queueing so that nothing is taken, and after it so that
    // what was queued is cancelled.
    if (off) Streaming::SetStreamingBackgroundDownload(false, false);
    bool ok = once();
    // The queue line printed here follows the one from once(), so the two lengths show what the
    // cancelling removed.
    if (off) {
        Streaming::SetStreamingBackgroundDownload(false, false);
        std::printf("background=off\nqueue%llu=%u\n", static_cast<unsigned long long>(requestClass),
                    Streaming::GetStreamingQueueLength(uint32_t(requestClass)));
    }
    if (options.Has("--then-read")) {
        // Waits at most 3000 times 10 ms, about 30 seconds. The read goes ahead even if no serve
        // was seen, and first-serve=0 then says that its time does not measure the pause.
        for (int i = 0; i < 3000 && !served->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Lets the serve itself finish, so that the read meets the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        session.layer->SetServeTrace(nullptr);
        uint64_t offset = 0, length = 0;
        if (!options.GetUnsigned("--offset", offset, 0) || !options.GetUnsigned("--length", length, 1))
            return Usage("--then-read P [--offset O] [--length L]");
        File::Handle handle = nullptr;
        // At least one byte, so that --length 0 still has a valid buffer.
        std::vector<uint8_t> buffer(std::max<uint64_t>(length, 1));
        const auto issued = std::chrono::steady_clock::now();
        uint32_t count = uint32_t(length);
        // The clock already runs, so the time covers the open as well as the read. A short read
        // counts as a failure here, because count must still equal the requested length.
        bool read = File::Open(session.Resolve(options.Get("--then-read")).c_str(), File::kModeReadExisting, handle) &&
                    File::ReadAt(handle, buffer.data(), int64_t(offset), count, 0) && count == length;
        const auto took = std::chrono::steady_clock::now() - issued;
        if (handle != nullptr) File::Close(handle);
        std::printf("first-serve=%d\nthen-read=%d\nserved-after-ms=%lld\n", served->load() ? 1 : 0, read ? 1 : 0,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        ok = read && ok;
    }
    // Polls every 10 ms with no time limit, so the command lasts as long as the layer has work.
    if (options.Has("--wait-idle")) {
        while (!session.layer->Idle()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("idle=1\n");
    }
    // Without --clear the second preload meets whatever the first one left queued, and its queue
    // line shows how repeated requests are handled. With --clear it starts after the queues were
    // emptied.
    if (options.Has("--again")) {
        if (options.Has("--clear")) Streaming::ClearStreamingRequests();
        std::printf("again=1\n");
        ok = once() && ok;
    }
    // Taken down in this order: the test server while the member is still open, then the member,
    // then the archive that it was opened from.
    session.server.reset();
    QFileCloseFile(file);
    QFileCloseArchive(archive);
    return ok ? kOk : kFailed;
}

int Dispatch(Session& session, const Options& options, const std::string& command, const std::string& operand);

int Stream(const Arguments& args)
{
    const Options options(args, 0,
                          {"--manifest", "--path", "--flags", "--mode", "--offset", "--length", "--serve", "--out",
                           "--source", "--blocks", "--seed", "--archive", "--member", "--class", "--serve-classes"},
                          {"--trace-requests", "--hold", "--again", "--clear"});
    if (!options.ok()) return Usage("%s: %s", kUsage, options.error().c_str());
    const Arguments& positional = options.positional();
    if (!options.Has("--manifest") || positional.empty()) return Usage("%s", kUsage);
    const std::string command = positional[0];
    const std::string operand = positional.size() > 1 ? positional[1] : std::string();
    // Static, so that the trace callback's reference stays good after this function has returned,
    // up to the end of the process.
    static Session session;
    if (!Start(session, options.Get("--manifest"))) return kFailed;
    return Dispatch(session, options, command, operand);
}

// Shared by both groups. read and fill name their file with --path and preload with --archive, so
// they are tried before the test for an operand. The other commands need the operand, and a read
// without --path ends in the usage text.
int Dispatch(Session& session, const Options& options, const std::string& command, const std::string& operand)
{
    if (command == "read" && options.Has("--path")) return Read(session, options);
    if (command == "fill" && options.Has("--path")) return Fill(session, options);
    if (command == "preload") return Preload(session, options);
    if (operand.empty()) return Usage("%s", kUsage);
    if (command == "ls") return List(session, operand);
    if (command == "stat") return Stat(session, operand);
    if (command == "rm") return Remove(session, operand);
    if (command == "part-info") return PartInfo(session, operand);
    if (command == "open" && options.Has("--hold")) return Hold(session, operand);
    return Usage("%s", kUsage);
}

// The real layer.

uint32_t CountBackgroundThreads()
{
    uint32_t count = 0;
    // Linux lists one directory per thread of the process here, and its comm file holds the
    // thread's name.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        // A thread may end between readdir and this open; the name then stays empty and is not
        // counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps 15 characters of a thread name. The prefix takes 13, which leaves room for
        // two more, so the test compares the start only.
        if (name.rfind("Stream BG DL ", 0) == 0) ++count;
    }
    closedir(tasks);
    return count;
}

// Both ends are inclusive: "0-99" is 100 bytes and "5-5" is one. The outputs may already be
// changed when the result is false, so they are of use only on success.
bool ParseRange(const std::string& text, uint64_t& first, uint64_t& last)
{
    const std::size_t dash = text.find('-');
    return dash != std::string::npos && ParseUnsigned(text.substr(0, dash), first) &&
           ParseUnsigned(text.substr(dash + 1), last) && first <= last;
}

// Held through a shared_ptr by Cat and by each reader, so the buffer outlives Cat when the readers
// are detached. The readers write to separate parts of data and need no lock for it.
struct CatShared {
    std::vector<uint8_t> data;
    // A reader adds 1 on success and 0x10000 on failure. With at most 64 readers the successes
    // cannot reach the upper half, so the sum equals the number started only if all of them
    // succeeded: two good and one failed give 0x10002, not 3.
    std::atomic<uint32_t> finished{0};
    std::mutex printMutex;
    // Guarded by printMutex while readers run; Cat reads it only after joining them.
    std::vector<std::string> errors;
};

// Reads the pieces of [from, to) in the order given into shared.data.
void CatReader(std::shared_ptr<CatShared> shared, File::Handle handle, uint32_t reader, uint64_t start,
               std::vector<std::pair<uint64_t, uint32_t>> pieces)
{
    bool ok = true;
    for (const auto& [offset, length] : pieces) {
        // Set to the piece's length for each call, because ReadAt changes it. A piece that comes
        // back short counts as a failure. With start 1000, a piece at offset 1100 lands at index
        // 100 of the buffer.
        uint32_t count = length;
        if (!File::ReadAt(handle, shared->data.data() + (offset - start), int64_t(offset), count, 0) ||
            count != length) {
            ok = false;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(shared->printMutex);
        // Goes to stderr because standard output carries the file's bytes.
        std::fprintf(stderr, "reader=%u ok=%d\n", reader, ok ? 1 : 0);
        if (!ok) {
            std::vector<const Corvalde::Error::Record*> found;
            // Copies the text into the shared list before this reader drops its error chain below.
            // Only the first record found is kept per reader.
            if (Corvalde::Error::FindByModule(Corvalde::Error::GetChain(),
                                              Corvalde::Error::kModuleStreamingRangeFetch, found))
                shared->errors.push_back(found.front()->text);
        }
        std::fflush(stderr);
    }
    Corvalde::Error::SetChain(nullptr);
    // The last step, after the error text is stored, so a reader that counts as finished has
    // nothing left to report.
    shared->finished.fetch_add(ok ? 1u : 0x10000u);
}

// Splits the range among the readers, lets each read its share in pieces and writes the gathered
// buffer once all are done. The whole range is held in memory, which is what allows random read
// orders with output in file order.
int Cat(Session& session, const Options& options, const std::string& path)
{
    uint64_t seed = 0, threads = 1, exitAfter = 0;
    if (!options.GetUnsigned("--seed", seed, 0) || !options.GetUnsigned("--threads", threads, 1) || threads == 0 ||
        threads > 64 || !options.GetUnsigned("--exit-after-ms", exitAfter, 0))
        return Usage("cat P [--pattern sequential|random:N] [--seed S] [--range A-B] [--threads K] "
                     "[--exit-after-ms MS]");
    const std::string pattern = options.Get("--pattern", "sequential");
    uint64_t piece = kChunk;
    const bool random = pattern.rfind("random:", 0) == 0;
    if (random && (!ParseUnsigned(pattern.substr(7), piece) || piece == 0 || piece > kChunk))
        return Usage("--pattern random:N (1 to %u)", kChunk);
    if (!random && pattern != "sequential") return Usage("--pattern sequential|random:N");
    File::Handle handle = nullptr;
    if (!File::Open(session.Resolve(path).c_str(), File::kModeReadExisting, handle)) {
        std::printf("error=open failed\n");
        PrintErrors();
        return kFailed;
    }
    uint64_t size = 0;
    File::GetFileSize(handle, size);
    // For an empty file both ends are 0, which would look like one byte; total is therefore set
    // from size, and no reader is started.
    uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    if (options.Has("--range") && (!ParseRange(options.Get("--range"), first, last) || last >= size))
        return Usage("--range A-B inside the file");
    const uint64_t total = size == 0 ? 0 : last - first + 1;
    auto shared = std::make_shared<CatShared>();
    shared->data.resize(total);
    std::vector<std::thread> readers;
    // Rounded up so that the shares cover everything: 10 bytes for 4 threads give shares of 3,
    // starting at 0, 3, 6 and 9, the last with 1 byte.
    const uint64_t share = (total + threads - 1) / threads;
    std::mt19937_64 shuffle(seed);
    uint32_t started = 0;
    for (uint64_t k = 0; k < threads; ++k) {
        const uint64_t from = first + k * share;
        // Rounding up can use up the range early: 10 bytes for 6 threads give shares of 2, and the
        // sixth would start at 10. Such threads are not created, so results are compared with
        // started and not with threads.
        if (from > last || total == 0) break;
        const uint64_t to = std::min(last + 1, from + share);
        std::vector<std::pair<uint64_t, uint32_t>> pieces;
        for (uint64_t at = from; at < to; at += piece) pieces.emplace_back(at, uint32_t(std::min(piece, to - at)));
        // One generator serves all readers in turn, so the orders repeat for the same seed, range,
        // piece size and thread count.
        if (random) std::shuffle(pieces.begin(), pieces.end(), shuffle);
        // The readers' pieces land in one buffer at offset - first.
        readers.emplace_back(CatReader, shared, handle, uint32_t(k), first, std::move(pieces));
        ++started;
    }
    if (exitAfter > 0) {
        // Leaves while reads may still wait: the process's exit must end
        // them.
        std::this_thread::sleep_for(std::chrono::milliseconds(exitAfter));
        // Destroying a std::thread that is still joinable ends the program through std::terminate,
        // so the readers are let go first. The file handle stays open because they may still be
        // using it.
        for (std::thread& reader : readers) reader.detach();
        std::printf("exiting=1\n");
        std::fflush(stdout);
        // Success only if every reader had already finished well by this moment; one that is still
        // waiting makes the exit code a failure.
        return shared->finished.load() == started ? kOk : kFailed;
    }
    // After the joins nobody else touches the shared buffer or the error list, so both are read
    // below without the lock.
    for (std::thread& reader : readers) reader.join();
    File::Close(handle);
    const bool ok = shared->finished.load() == started;
    // Reached with all pieces in place, so a failed read puts no part of the file on standard
    // output.
    if (ok && !WriteAll(1, shared->data.data(), shared->data.size())) return kFailed;
    if (!ok) {
        std::set<std::string> printed;
        for (const std::string& error : shared->errors)
            if (printed.insert(error).second) std::printf("error=%s\n", error.c_str());
        // Adds the records in this thread's own chain to those that the readers handed over.
        PrintErrors();
        return kFailed;
    }
    return kOk;
}

int StartGroup(const Arguments& args)
{
    const Options options(args, 0,
                          {"--manifest", "--data", "--range-timeout", "--background", "--path", "--flags", "--mode",
                           "--offset", "--length", "--out", "--source", "--blocks", "--seed", "--archive",
                           "--member", "--class", "--pattern", "--range", "--threads", "--exit-after-ms", "--then-read"},
                          {"--trace-serve", "--twice", "--trace-requests", "--hold", "--again", "--clear",
                           "--wait-idle"});
    constexpr const char* kStartUsage =
        "start --manifest M [--data DIR] [--range-timeout MS] [--trace-serve] [--twice] [--background on|off] "
        "COMMAND ...";
    if (!options.ok()) return Usage("%s: %s", kStartUsage, options.error().c_str());
    const Arguments& positional = options.positional();
    if (!options.Has("--manifest") || positional.empty()) return Usage("%s", kStartUsage);
    const std::string background = options.Get("--background");
    // An absent option leaves the text empty, and the background setting is then not touched at
    // all.
    if (!background.empty() && background != "on" && background != "off") return Usage("--background on|off");
    uint64_t timeout = 0;
    if (!options.GetUnsigned("--range-timeout", timeout, 0) || timeout > UINT32_MAX) return Usage("--range-timeout MS");
    // Applied before InitializeStreaming, so that it is in force for the first requests. 0, the
    // default, leaves the transport's own value.
    if (timeout > 0) Streaming::Transport::SetRangeTimeoutForTesting(uint32_t(timeout));
    const std::string command = positional[0];
    const std::string operand = positional.size() > 1 ? positional[1] : std::string();

    char before[4096] = {};
    if (getcwd(before, sizeof before) == nullptr) before[0] = '\0';
    const std::string manifest = options.Get("--manifest");
    const std::string data = options.Get("--data");
    Corvalde::Error::SetChain(nullptr);
    const bool started = Streaming::InitializeStreaming(manifest.c_str(), nullptr, nullptr,
                                                        data.empty() ? nullptr : data.c_str(), false);
    // The second call repeats the arguments of the first. Without --twice the && skips it and
    // again= prints 0.
    const bool again = options.Has("--twice") &&
                       Streaming::InitializeStreaming(manifest.c_str(), nullptr, nullptr,
                                                      data.empty() ? nullptr : data.c_str(), false);
    char after[4096] = {};
    if (getcwd(after, sizeof after) == nullptr) after[0] = '\0';
    const bool cwdUnchanged = std::string(before) == after;
    // Runs whatever the outcome was, so records left by a successful start are shown as well.
    PrintErrors();
    static Session session;
    session.real = true;
    // Not to be used until started is known to be true. The two stats branches below run before
    // that test and do without it.
    session.layer = Streaming::StreamingLayer::Global();
    // Taken from the loaded container and not from the manifest's path as in Start, so relative
    // names follow what InitializeStreaming settled on.
    session.base = Manifests::Get().BaseDirectory();
    if (command == "stats" && started && !operand.empty()) {
        // Reads the file first, so that the servers it used are counted.
        File::Handle handle = nullptr;
        std::vector<uint8_t> buffer(kChunk);
        uint64_t size = 0, done = 0;
        bool ok = File::Open(session.Resolve(operand).c_str(), File::kModeReadExisting, handle);
        if (ok) File::GetFileSize(handle, size);
        while (ok && done < size) {
            uint32_t count = uint32_t(std::min<uint64_t>(kChunk, size - done));
            // Requiring count > 0 ends the loop if a read succeeds without delivering anything,
            // which would otherwise repeat for ever.
            ok = File::ReadAt(handle, buffer.data(), int64_t(done), count, 0) && count > 0;
            done += count;
        }
        if (handle != nullptr) File::Close(handle);
        std::printf("read=%llu\nok=%d\n", static_cast<unsigned long long>(done), ok ? 1 : 0);
    }
    // Handled before the test of started, so that a failed start still gets its full report. The
    // wait ends when two background threads have their names, or after 300 rounds of 10 ms, about
    // 3 seconds.
    if (command == "stats") {
        // The threads name themselves once they run.
        for (int i = 0; started && i < 300 && CountBackgroundThreads() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("started=%d\nagain=%d\nbg-threads=%u\ncwd-unchanged=%d\n%s\n", started ? 1 : 0, again ? 1 : 0,
                    CountBackgroundThreads(), cwdUnchanged ? 1 : 0, Streaming::GetStreamingStatistics().c_str());
        return started ? kOk : kFailed;
    }
    if (!started) {
        std::printf("started=0\ncwd-unchanged=%d\n", cwdUnchanged ? 1 : 0);
        return kFailed;
    }
    if (options.Has("--trace-serve")) {
        // The times count from here, after the start-up, and the callback keeps its own copy
        // because it goes on being called after this block.
        const auto origin = std::chrono::steady_clock::now();
        session.layer->SetServeTrace([origin](uint32_t requestClass) {
            const auto now = std::chrono::steady_clock::now();
            std::printf("serve class=%u t=%lld\n", requestClass,
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count()));
            std::fflush(stdout);
        });
    }
    if (background == "on") Streaming::SetStreamingBackgroundDownload(true, false);
    // preload is left out because Preload does its own switching, before and after it queues.
    if (background == "off" && command != "preload") Streaming::SetStreamingBackgroundDownload(false, false);
    // cat is known to this group alone, so it is taken out before Dispatch, which would answer it
    // with the usage text.
    if (command == "cat" && !operand.empty()) return Cat(session, options, operand);
    if (options.Has("--serve")) return Usage("start runs the real layer: no --serve");
    return Dispatch(session, options, command, operand);
}

TOOL_GROUP("start", "starts the real streaming layer from a manifest and reads, preloads or reports through it",
           StartGroup);

TOOL_GROUP("stream", "opens, reads, fills, lists and preloads streamed files through the streaming layer", Stream);

}  // namespace
}  // namespace Toolframe
