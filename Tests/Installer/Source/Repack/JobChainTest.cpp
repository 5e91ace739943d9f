// The non-patch job chains on real archives: which chain an input gets
// (memory, stream or block copy), that every chain opens the located name
// and delivers the decoded bytes, what the target's compressor is asked
// for, and that nothing is queued when a step fails.
#include "Repack/ChainBuilders.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/QPKArchive.h"
#include "Engine/StringUtilities.h"
#include "OggConverter/OggConverter.h"
#include "OggTone.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "RepackJobFixture.h"
#include "RepackTargetFixture.h"
#include "Platform/FinderInfo.h"
#include "Platform/ResourceFork.h"
#include "Repack/ForkTarget.h"
#include "Repack/QPKTarget.h"

namespace Corvalde::Installer::Testing {
namespace {

using Calls = std::vector<std::string>;

// Reached through a function because the trace hook is a plain function that carries no state. The
// list is shared by all tests here, so the fixture clears it, and so do the loops that check it
// row by row.
std::vector<std::pair<std::string, std::string>>& Traced()
{
    static std::vector<std::pair<std::string, std::string>> traced;
    return traced;
}
// Keeps the pair in the order output name, chain kind, which the expected lists follow; the first
// argument is not recorded.
void RecordTrace(const char*, const char* name, const char* kind) { Traced().emplace_back(name, kind); }

// Keeps the source name and every byte written; may take compressed data
// and then records what its compressor was asked for and refuses it.
class ChainTarget : public RecordingTarget {
public:
    bool TakesCompressedData() override { return takesCompressed; }
    OpenResult Open(const char* name, const char* source, uint32_t size, const char* options,
                    uint32_t flags) override
    {
        // A std::string must not be built from a null pointer; the marker turns a missing source
        // name into an ordinary mismatch.
        sourceName = source != nullptr ? source : "(null)";
        return RecordingTarget::Open(name, source, size, options, flags);
    }
    InstallerResult Write(QFileHandle* handle, const void* bytes, uint32_t size) override
    {
        // Successive writes are joined without any boundary, so a member streamed in pieces
        // compares with its whole text. Use a new target for each item, or their bytes run
        // together.
        all.append(static_cast<const char*>(bytes), size);
        return RecordingTarget::Write(handle, bytes, size);
    }
    InstallerResult OpenCompressor(uint32_t size, uint32_t flags, QFileHandle**) override
    {
        // Both numbers are written in decimal, so flags of 0x201 are recorded as 513.
        compressor.push_back(std::to_string(size) + " " + std::to_string(flags));
        return InstallerResult{kResultError, STL::String("no compressor")};
    }

    bool takesCompressed = false;
    std::string sourceName;
    std::string all;
    Calls compressor;
};

// One member as the archive library reads it back, with its block record.
struct Member {
    bool found = false;
    BlockRecord record{};
    std::string data;
};

// An archive that cannot be opened and a name that is not in it both give found as false with
// empty data, so a caller comparing data sees a mismatch.
Member ReadMember(const std::string& archivePath, const char* name)
{
    Member member;
    Quarry::Archive* archive = nullptr;
    if (!QFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return member;
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive, name, 0, &file) == 1 && file != nullptr) {
        member.found = true;
        // Copied by value while the handle is open; the pointer into the file's record is not used
        // after the close.
        member.record = *IOUnitBlockRecord(file);
        member.data.resize(static_cast<std::size_t>(QFileGetFileSize(file)));
        uint32_t read = 0;
        if (!member.data.empty()) {
            EXPECT_TRUE(QFileReadFile(file, member.data.data(), static_cast<uint32_t>(member.data.size()), &read));
        }
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);
    return member;
}

// Gives every test a new source archive whose members sit around kLimit: one exactly at it, two a
// byte above, the noise below. It also hooks the chain trace, so a test can tell which kind of
// chain a builder chose.
class JobChainTest : public RepackTargetFixture {
protected:
    JobChainTest()
    {
        ConfigureJobs();
        SetJobTexts();
        // The status queue and the trace live outside the fixture, so leftovers of an earlier test
        // would count against this one.
        GetInstallerState().statusQueue.Clear();
        Traced().clear();
        SetChainTraceHook(RecordTrace);
        sourcePath = folder.File("source.qpk");
        // The closing 16384 is the sector size. The archive target test sets a second archive with
        // 4096 against it, to rule out a block copy.
        EXPECT_TRUE(WriteTestArchive(sourcePath,
                                     {{"Base\\limit.bin", TestText(kLimit), true},
                                      {"Base\\over.bin", TestText(kLimit + 1), true},
                                      {"Base\\plain.bin", noise, false},
                                      {"Base\\Q\\copy.txt", TestText(30000), true},
                                      {"Base\\a.ogg", ogg, false},
                                      {"Base\\DF.over", TestText(kLimit + 1), true}},
                                     16384));
        EXPECT_EQ(source.OpenFromFile(sourcePath.c_str(), 2000, 0).code, 0);
    }
    ~JobChainTest() override
    {
        GetInstallerState().sizeLimitForJob = InstallerState::kDefaultSizeLimitForJob;
        // Jobs go before the archive is closed, since one still waiting after an early exit may
        // read from it.
        InstallerEngine::AbortJobs();
        SetChainTraceHook(nullptr);
        source.Close();
    }

    // Builds the chain of the located name into target, runs it dry and
    // returns the statuses. The script's own input path is another name,
    // so a chain that opened it would find nothing.
    InstallerResult Build(ChainBuilder builder, const char* located, RepackTarget& target, const char* to,
                          std::vector<InstallerStatus>* statuses = nullptr, Quarry::Archive* archive = nullptr,
                          bool plainFile = false)
    {
        RepackInputs inputs;
        inputs.path[0] = "unlocated";
        RepackOutput output;
        output.target = &target;
        output.name = to;
        output.options = "type_and_creator/TEXTttxt";
        RepackProgress progress;
        progress.weight = 0.25f;
        // plainFile wins over archive. A null handle makes the located name a path on disk;
        // otherwise the given archive is used, or the fixture's source when none is given.
        const LocatedInput input{plainFile ? nullptr : archive != nullptr ? archive : source.GetHandle(), located};
        const InstallerResult result =
            builder(input, target.ShouldCompress(to, 1), GetInstallerState(), inputs, output, progress);
        RunDry();
        std::vector<InstallerStatus> taken = TakeStatuses();
        // Without a list to fill, every status becomes a test failure. A caller that checks only
        // the result code thus still notices a chain that was built without error and failed when
        // it ran.
        if (statuses != nullptr) *statuses = std::move(taken);
        else
            for (const InstallerStatus& status : taken) ADD_FAILURE() << status.code << ": " << Text(status.message);
        return result;
    }
    // The expected bytes come from calling the converter directly, so the tests show that the
    // chain carries its output unchanged, not that the conversion itself is right.
    std::string Wav() const
    {
        Util::Buffer<0, uint8_t> wav;
        EXPECT_TRUE(Ogg::ConvertOggToWav(ogg.data(), ogg.size(), wav));
        return std::string(reinterpret_cast<const char*>(wav.data), wav.size);
    }

    // Small enough that short test members can lie on either side of it once a test makes it the
    // job size limit.
    static constexpr uint32_t kLimit = 4096;
    std::string noise = TestNoise(3000);
    std::string ogg = EncodeTone(22050, 11025);
    std::string sourcePath;
    QPKArchive source;
};

// The job size limit and one byte more, in every builder that can stream,
// into a target that takes decoded bytes.
TEST_F(JobChainTest, TheJobSizeLimitDecidesBetweenMemoryAndStream)
{
    GetInstallerState().sizeLimitForJob = kLimit;
    struct Case {
        const char* what;
        ChainBuilder builder;
        const char* located;
        std::string bytes;
        const char* kind;
        Calls calls;
    };
    const std::string limit = TestText(kLimit);
    const std::string over = TestText(kLimit + 1);
    // The limit is inclusive: 4096 bytes go through memory and 4097 are streamed. The last number
    // of the recorded open differs too, 1024 for memory and 0 for a stream. The block copy builder
    // follows the same rule here, because this target takes decoded bytes and no blocks.
    const Case cases[] = {
        {"at the limit", BuildPassThroughChain, "Base\\limit.bin", limit, "memory",
         {"Open Out 4096 1024", "Write 4096", "Close"}},
        {"one byte more", BuildPassThroughChain, "Base\\over.bin", over, "stream",
         {"Open Out 4097 0", "Write 4097", "Close"}},
        {"stored as it is", BuildPassThroughChain, "Base\\plain.bin", noise, "memory",
         {"Open Out 3000 1024", "Write 3000", "Close"}},
        {"block copy into a file", BuildQuarryCopyChain, "Base\\limit.bin", limit, "memory",
         {"Open Out 4096 1024", "Write 4096", "Close"}},
        {"block copy above the limit", BuildQuarryCopyChain, "Base\\over.bin", over, "stream",
         {"Open Out 4097 0", "Write 4097", "Close"}},
        {"ogg", BuildOggChain, "Base\\a.ogg", Wav(), "memory", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Traced().clear();
        ChainTarget target;
        EXPECT_EQ(Build(c.builder, c.located, target, "Out").code, 0);
        // Compared as a bool, so a mismatch does not print thousands of bytes.
        EXPECT_TRUE(target.all == c.bytes) << "the decoded bytes, whole";
        // An empty list means that the calls are not compared, as in the Ogg row, where the output
        // size depends on the converter.
        if (!c.calls.empty()) {
            EXPECT_EQ(target.calls, c.calls);
        }
        EXPECT_EQ(target.sourceName, c.located);
        // Exactly one entry is expected, so a chain that began as one kind and fell back to
        // another would be noticed.
        EXPECT_EQ(Traced(), (std::vector<std::pair<std::string, std::string>>{{"Out", c.kind}}));
        EXPECT_EQ(target.openHandles, 0);
    }
}

// Without an archive the located name is a file on disk.
TEST_F(JobChainTest, APlainFileIsOpenedOnDisk)
{
    const std::string loose = folder.Write("loose.bin", noise);
    // Located names use the installer's own path form, so the path on disk is converted first.
    const STL::String located = ToInstallerPath(STL::String(loose.c_str()));
    ChainTarget target;
    EXPECT_EQ(Build(BuildPassThroughChain, located.c_str(), target, "Out", nullptr, nullptr, true).code, 0);
    EXPECT_TRUE(target.all == noise);
}

// The target's creation flags reach the compressor as they are; the Ogg
// chain asks for compression and a size of 1. A refused compressor stops
// the chain before anything is queued.
TEST_F(JobChainTest, TheCompressorGetsTheTargetsFlags)
{
    struct Case {
        ChainBuilder builder;
        const char* located;
        uint32_t flags;
        const char* asked;
    };
    // Pass-through hands its flags on unchanged, with the member's size: 0x201 arrives as 513, 0x1
    // as 1. The Ogg row also passes 0x1 but is asked for 513, since that chain adds 0x200 itself
    // (0x1 + 0x200 = 0x201).
    const Case cases[] = {
        {BuildPassThroughChain, "Base\\limit.bin", 0x201, "4096 513"},
        {BuildPassThroughChain, "Base\\plain.bin", 0x1, "3000 1"},
        {BuildOggChain, "Base\\a.ogg", 0x1, "1 513"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.located);
        ChainTarget target;
        target.takesCompressed = true;
        RepackInputs inputs;
        RepackOutput output{&target, "Out", ""};
        // Called directly and not through Build, which would take the flags from the target's
        // ShouldCompress instead of from the row.
        const InstallerResult result = c.builder(LocatedInput{source.GetHandle(), c.located}, c.flags,
                                                 GetInstallerState(), inputs, output, RepackProgress{});
        RunDry();
        EXPECT_EQ(result.code, kResultError);
        EXPECT_EQ(Text(result.message), "no compressor");
        EXPECT_EQ(target.compressor, Calls{c.asked});
        EXPECT_TRUE(target.calls.empty()) << "nothing was queued";
        EXPECT_TRUE(TakeStatuses().empty());
    }
}

// All three builders open the member while building, so the error is their return value and not a
// later status, and the trace hook is not reached. Build gets no status list here, so a stray
// status would fail the test as well.
TEST_F(JobChainTest, AMissingMemberQueuesNothing)
{
    for (const ChainBuilder builder : {BuildPassThroughChain, BuildQuarryCopyChain, BuildOggChain}) {
        Traced().clear();
        ChainTarget target;
        const InstallerResult result = Build(builder, "Base\\none.bin", target, "Out");
        EXPECT_EQ(result.code, kResultError);
        EXPECT_NE(Text(result.message).find("(QPKFile::OpenFromArchive)"), std::string::npos)
            << Text(result.message);
        EXPECT_TRUE(target.calls.empty());
        EXPECT_TRUE(Traced().empty());
    }
}

// A streamed item is opened with its source name and options, as one in
// memory is: a fork target finds its fork by the name, a file target
// takes its type and creator from the options.
TEST_F(JobChainTest, StreamedItemsKeepTheirSourceNameAndOptions)
{
    Platform::ResourceFork::Install();
    GetInstallerState().sizeLimitForJob = kLimit;
    FileTarget* files = MakeTarget();
    Prepare(*files, {"typed.txt"});
    EXPECT_EQ(Build(BuildPassThroughChain, "Base\\over.bin", *files, "typed.txt").code, 0);
    EXPECT_EQ(files->ReleaseTarget().code, 0);
    ForkTarget* forks = ForkTarget::Create(ConflictResolution::Replace(), UninstallInfo::Normal());
    Prepare(*forks, {"forked"});
    EXPECT_EQ(Build(BuildPassThroughChain, "Base\\DF.over", *forks, "forked").code, 0);
    EXPECT_EQ(forks->ReleaseTarget().code, 0);
    // Both targets are released before this single commit, and the installed files are read only
    // after it.
    Commit();
    EXPECT_EQ(Traced(), (std::vector<std::pair<std::string, std::string>>{{"typed.txt", "stream"},
                                                                          {"forked", "stream"}}));
    EXPECT_EQ(TempFolder::Read(Installed("typed.txt")), TestText(kLimit + 1));
    Platform::FinderInfoRecord record{};
    ASSERT_TRUE(Platform::ReadFinderInfo(Installed("typed.txt").c_str(), record));
    // Build passes the option type_and_creator/TEXTttxt. A Finder record begins with four bytes of
    // type and four of creator, so finding TEXT and ttxt here shows that the options came through
    // the streamed open.
    EXPECT_EQ(std::string(record.begin(), record.begin() + 8), "TEXTttxt");
    // Only the source name begins with DF; the output is plainly called "forked". The bytes end up
    // as the file's contents only if the source name reached the target.
    EXPECT_EQ(TempFolder::Read(Installed("forked")), TestText(kLimit + 1));
}

// Into a real archive target: a member copies block for block with its
// record, unless its stored bytes are above the job size limit; other
// chains encode through the target's compressor.
TEST_F(JobChainTest, AnArchiveTargetGetsBlocksOrEncodedBytes)
{
    const std::string container = S(GetInstallerState().targetPath) + "Base.qpk";
    QPKTarget* target =
        QPKTarget::Create(container.c_str(), ConflictResolution::Replace(), UninstallInfo::Normal(), "");
    // The conflict check and the creation of the objects come before the first chain, and both
    // assert, because the builds below need a target that can be written to.
    ASSERT_EQ(target->ConflictCheckTarget().code, 0);
    ResultList results;
    ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
    // Source and target agree on the sector size and the default limit is in force, so this is the
    // one build expected to copy blocks.
    EXPECT_EQ(Build(BuildQuarryCopyChain, "Base\\Q\\copy.txt", *target, "Q\\blocks.txt").code, 0);
    // Sectors of another size cannot be copied block for block.
    const std::string otherPath = folder.File("other.qpk");
    ASSERT_TRUE(WriteTestArchive(otherPath, {{"Base\\Q\\copy.txt", TestText(30000), true}}, 4096));
    QPKArchive other;
    ASSERT_EQ(other.OpenFromFile(otherPath.c_str(), 2001, 0).code, 0);
    EXPECT_EQ(Build(BuildQuarryCopyChain, "Base\\Q\\copy.txt", *target, "Q\\decoded.txt", nullptr,
                    other.GetHandle()).code,
              0);
    // Build has already run its jobs dry, so nothing reads from this archive any more.
    other.Close();
    // One byte below the stored size.
    const Member original = ReadMember(sourcePath, "Base\\Q\\copy.txt");
    // Guards the subtraction below: a stored size of 0, as from a member that was not found, would
    // wrap to a huge limit, and 1 would give a limit of 0.
    ASSERT_GT(original.record.storedSize, 1u);
    // A block copy is measured by stored bytes, not decoded ones. If the member took 2000 bytes in
    // the archive, the limit would become 1999 and the copy would turn into a stream.
    GetInstallerState().sizeLimitForJob = static_cast<uint32_t>(original.record.storedSize - 1);
    EXPECT_EQ(Build(BuildQuarryCopyChain, "Base\\Q\\copy.txt", *target, "Q\\streamed.txt").code, 0);
    // Runs under the lowered limit as well. Its 3000 bytes are expected to stream, which holds
    // only while the stored size of copy.txt is at most 3000, so changing either test text can
    // upset this row.
    EXPECT_EQ(Build(BuildPassThroughChain, "Base\\plain.bin", *target, "plain.bin").code, 0);
    GetInstallerState().sizeLimitForJob = InstallerState::kDefaultSizeLimitForJob;
    EXPECT_EQ(Build(BuildPassThroughChain, "Base\\limit.bin", *target, "limit.bin").code, 0);
    EXPECT_EQ(Build(BuildOggChain, "Base\\a.ogg", *target, "a.wav").code, 0);
    // ReadMember opens the installed container below, so the target has to be released and the
    // result committed first.
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    // One entry for each build, in the order of the calls above.
    EXPECT_EQ(Traced(), (std::vector<std::pair<std::string, std::string>>{{"Q\\blocks.txt", "blockcopy"},
                                                                          {"Q\\decoded.txt", "memory"},
                                                                          {"Q\\streamed.txt", "stream"},
                                                                          {"plain.bin", "stream"},
                                                                          {"limit.bin", "memory"},
                                                                          {"a.wav", "memory"}}));
    const std::string archive = Installed("Base.qpk");
    const Member blocks = ReadMember(archive, "Q\\blocks.txt");
    ASSERT_TRUE(blocks.found);
    EXPECT_EQ(blocks.data, original.data);
    // Equal data alone would also result from decoding and encoding again. The same stored size,
    // flags and checksums show that the member's blocks and record were carried over.
    EXPECT_EQ(blocks.record.storedSize, original.record.storedSize);
    EXPECT_EQ(blocks.record.flags, original.record.flags);
    EXPECT_EQ(blocks.record.crc32, original.record.crc32);
    // The digest is raw bytes, so the length is given explicitly; a zero byte inside it would
    // otherwise end the comparison early.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks.record.md5), 16),
              std::string(reinterpret_cast<const char*>(original.record.md5), 16));
    EXPECT_EQ(ReadMember(archive, "Q\\streamed.txt").data, original.data);
    EXPECT_EQ(ReadMember(archive, "Q\\decoded.txt").data, original.data);
    EXPECT_TRUE(ReadMember(archive, "plain.bin").data == noise);
    const Member limit = ReadMember(archive, "limit.bin");
    EXPECT_EQ(limit.data, TestText(kLimit));
    EXPECT_NE(limit.record.flags & 0x200u, 0u) << "encoded by the target's compressor";
    EXPECT_TRUE(ReadMember(archive, "a.wav").data == Wav());
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
