/*
 * Drives an archive-writing repack target through its whole life and checks the result with the
 * archive library itself. The usual path is to make the target, prepare its working file, write
 * items, release it, commit, and then read the members back from the installed file. The archive
 * opens on first use, not when it is prepared, so several tests slip a bad file, a fault watch or
 * a stop in between two of those steps. Installer state, conflict manager and options are global,
 * so a test that runs two rounds in one body resets them by hand. A target must not be touched
 * after its release, which destroys it.
 */
#include "Repack/QPKTarget.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/InstallerJobController.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "RepackTargetFixture.h"
#include "Support/FaultLayer.h"

namespace Corvalde::Installer {
namespace {

using Testing::RepackTargetFixture;
using Testing::S;

// The bit for a compressed member, looked for both in what ShouldCompress returns and in the flags
// read back from a written archive.
constexpr uint32_t kCompressed = 0x200;

// One member as the archive library reads it back.
struct Member {
    // Stays false when the archive itself does not open, just as when the name is missing. A check
    // for absence therefore needs a check for a present member beside it, as with kept.txt below.
    bool found = false;
    uint32_t flags = 0;
    // Taken from the member's block record, while data has the unpacked bytes; comparing the two
    // sizes shows whether compression took place.
    uint64_t storedSize = 0;
    std::string data;
};

// Opens the archive anew for one lookup and closes it again, so the answer comes from what is on
// disk and not from the target's own handle. Failures to open leave the default Member instead of
// failing the test here.
Member ReadMember(const std::string& archivePath, const char* name)
{
    Member member;
    Quarry::Archive* archive = nullptr;
    if (!QFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return member;
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive, name, 0, &file) == 1 && file != nullptr) {
        member.found = true;
        member.flags = IOUnitBlockRecord(file)->flags;
        member.storedSize = IOUnitBlockRecord(file)->storedSize;
        const int64_t size = QFileGetFileSize(file);
        // The size is signed. A negative one becomes 0, because the cast to an unsigned type would
        // otherwise ask for a huge buffer.
        member.data.resize(static_cast<std::size_t>(size > 0 ? size : 0));
        uint32_t read = 0;
        // An empty member is not read at all; read then stays 0 and still equals the size in the
        // check below.
        if (!member.data.empty()) {
            EXPECT_TRUE(QFileReadFile(file, member.data.data(), static_cast<uint32_t>(member.data.size()), &read));
        }
        EXPECT_EQ(read, member.data.size());
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);
    return member;
}

// Gives 0 for a missing file as well as for an empty one, so a result of 0 does not prove that the
// file exists.
uint64_t FileSize(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

class QPKTargetTest : public RepackTargetFixture {
protected:
    // Options outlive a test. Clearing them here also covers a test that a failed ASSERT leaves
    // early, before it could restore them itself.
    ~QPKTargetTest() override { ClearOptions(); }

    // The name under which the conflict manager knows the container. It is appended without a
    // separator, so targetPath has to end in one.
    std::string ContainerPath() const { return S(GetInstallerState().targetPath) + "Base.qpk"; }
    // The file that Commit leaves behind, for checks on disk; the target itself is addressed by
    // ContainerPath.
    std::string Archive() const { return Installed("Base.qpk"); }

    // The caller gets a raw pointer but never deletes it: ReleaseTarget ends the target's life, so
    // every test has to reach that call.
    QPKTarget* MakeArchiveTarget()
    {
        return QPKTarget::Create(ContainerPath().c_str(), ConflictResolution::Replace(), UninstallInfo::Normal(),
                                 "ignored/1");
    }
    // Registers the container and makes its working file.
    void PrepareArchive(QPKTarget& target)
    {
        // An ASSERT leaves just the function it stands in. If one fails here, the helper returns
        // and the test body still runs on.
        ASSERT_EQ(target.ConflictCheckTarget().code, 0);
        ResultList results;
        ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
    }
    // Repeats a phrase of 44 characters and cuts it to length: for 5000 bytes, 114 rounds give
    // 5016, then 16 are dropped. The repetition makes the text shrink to far less than half, which
    // the test of stored sizes relies on.
    std::string Compressible(std::size_t size) const
    {
        std::string data;
        while (data.size() < size) data += "the quick brown fox jumps over the lazy dog ";
        data.resize(size);
        return data;
    }
};

TEST_F(QPKTargetTest, AnswersAsAnArchiveTarget)
{
    // No PrepareArchive here: these answers have to come from the target alone, with no container
    // registered and no working file made.
    QPKTarget* target = MakeArchiveTarget();
    EXPECT_TRUE(target->TakesCompressedData());
    EXPECT_EQ(target->GetDurationFactor(), 6.0f);
    EXPECT_EQ(target->GetDiskSpaceFactor(), 0.5f);
    EXPECT_EQ(target->ConflictCheckFile("a.txt").code, 0);
    EXPECT_EQ(target->PreflightFile("a.txt").code, 0);
    EXPECT_EQ(target->PostflightFile("a.txt").code, 0);
    // Never opened: the release touches nothing on disk.
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    EXPECT_EQ(FileSize(Archive()), 0u);
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
}

// The extension is what follows the last dot of the last path component, in any letter case. So
// dir.mp3\plain has none, h.mp3.txt counts as txt, and a trailing dot gives an empty one; all
// three are compressed. The rule is checked twice, in the answer of ShouldCompress and in the
// flags of the written members.
TEST_F(QPKTargetTest, CompressesAllButAlreadyCompressedKinds)
{
    struct Case {
        const char* name;
        bool compressed;
    };
    const Case kCases[] = {{"Music\\a.mp3", false}, {"Music\\b.MP3", false}, {"Movie.Bik", false},
                           {"c.qpk", false},        {"d.avi", false},        {"e.zip", false},
                           {"f.smk", false},        {"g.txt", true},         {"NoExtension", true},
                           {"dir.mp3\\plain", true}, {"h.mp3.txt", true},    {"trailing.", true}};
    QPKTarget* target = MakeArchiveTarget();
    for (const Case& c : kCases) {
        // 0x401 does not contain 0x200, so a compression bit in the answer was added by
        // ShouldCompress. The next check makes sure that the bits passed in survive either way.
        EXPECT_EQ(target->ShouldCompress(c.name, 0x401) & kCompressed, c.compressed ? kCompressed : 0u) << c.name;
        EXPECT_EQ(target->ShouldCompress(c.name, 0x401) & 0x401u, 0x401u) << c.name;
    }
    PrepareArchive(*target);
    // One text for all members, so a difference in their flags can come from the name alone.
    const std::string data = Compressible(5000);
    for (const Case& c : kCases) ASSERT_EQ(WriteItem(*target, c.name, data).code, 0) << c.name;
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    for (const Case& c : kCases) {
        const Member member = ReadMember(Archive(), c.name);
        ASSERT_TRUE(member.found) << c.name;
        EXPECT_EQ(member.data, data) << c.name;
        EXPECT_EQ(member.flags & kCompressed, c.compressed ? kCompressed : 0u) << c.name;
    }
}

TEST_F(QPKTargetTest, MembersWrittenInPiecesReadBackWhole)
{
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    const std::string big = Compressible(100000);
    // Pieces of 7001 bytes do not divide 100000: fourteen full ones make 98014 and the last has
    // 1986, so piece borders fall at uneven places in the member.
    ASSERT_EQ(WriteItem(*target, "Data\\big.txt", big, "", 7001).code, 0);
    ASSERT_EQ(WriteItem(*target, "empty.txt", "").code, 0);
    ASSERT_EQ(WriteItem(*target, "one", "x").code, 0);
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    // The archive was created in the working file: the whole file is new.
    const uint64_t written = GetInstallerState().consumedDiskSpace;
    Commit();
    EXPECT_EQ(written, FileSize(Archive()));
    EXPECT_EQ(ReadMember(Archive(), "Data\\big.txt").data, big);
    // Checks found and not data, since an empty string would also come back for a member that is
    // missing.
    EXPECT_TRUE(ReadMember(Archive(), "empty.txt").found);
    EXPECT_EQ(ReadMember(Archive(), "one").data, "x");
}

TEST_F(QPKTargetTest, ADeleteMarkerOptionDoesNotHideTheMember)
{
    // The options are a chain of keys and values split by slashes. The three items cover the
    // marker as the sole pair, as a key with no value, and as the second pair after another key;
    // in each case the member must still read back.
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    ASSERT_EQ(WriteItem(*target, "marked.txt", "kept data", "delete_marker/1").code, 0);
    // Without a value the key is not a pair: nothing happens.
    ASSERT_EQ(WriteItem(*target, "plain.txt", "plain", "delete_marker").code, 0);
    ASSERT_EQ(WriteItem(*target, "other.txt", "other", "color/red/delete_marker/yes").code, 0);
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    EXPECT_EQ(ReadMember(Archive(), "marked.txt").data, "kept data");
    EXPECT_EQ(ReadMember(Archive(), "plain.txt").data, "plain");
    EXPECT_EQ(ReadMember(Archive(), "other.txt").data, "other");
}

TEST_F(QPKTargetTest, AnAbortedMemberIsAbsent)
{
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    ASSERT_EQ(WriteItem(*target, "kept.txt", "kept").code, 0);
    // All five announced bytes get written before the abort, so the member is missing because of
    // Abort and not because its data was incomplete.
    RepackTarget::OpenResult open = target->Open("dropped.txt", "", 5, "", 0);
    ASSERT_EQ(open.result.code, 0);
    ASSERT_EQ(target->Write(open.handle, "12345", 5).code, 0);
    EXPECT_EQ(target->Abort(open.handle).code, 0);
    // Abort and Close accept a null handle and report success, so cleanup after a failed Open
    // needs no test of its own. Write differs: it returns an error for null.
    EXPECT_EQ(target->Abort(nullptr).code, 0);
    EXPECT_EQ(target->Close(nullptr).code, 0);
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    EXPECT_EQ(ReadMember(Archive(), "kept.txt").data, "kept");
    EXPECT_FALSE(ReadMember(Archive(), "dropped.txt").found);
}

TEST_F(QPKTargetTest, NondestructiveStoresMembersAsTheyCome)
{
    const std::string data = Compressible(50000);
    for (const bool nondestructive : {false, true}) {
        SCOPED_TRACE(nondestructive);
        SetOption(kOptionNondestructive, nondestructive ? "1" : nullptr);
        // The second round must start without the first round's archive and registration, or it
        // would add to an existing file instead of creating one under the new option.
        std::remove(Archive().c_str());
        GetConflictManager().Reset();
        QPKTarget* target = MakeArchiveTarget();
        PrepareArchive(*target);
        ASSERT_EQ(WriteItem(*target, "a.txt", data).code, 0);
        Quarry::Archive* opened = nullptr;
        ASSERT_EQ(target->GetQPKArchive(&opened).code, 0);
        uint32_t sums = 0;
        ASSERT_TRUE(QFileGetChecksumFlags(opened, &sums));
        // The two values differ in one bit: 5 is 1 plus 4, and the nondestructive archive goes
        // without the 4. This has to be asked while the archive is still open, before the release.
        EXPECT_EQ(sums, nondestructive ? 1u : 5u);
        ASSERT_EQ(target->ReleaseTarget().code, 0);
        Commit();
        const Member member = ReadMember(Archive(), "a.txt");
        EXPECT_EQ(member.data, data);
        if (nondestructive) {
            // Kept as it comes, the member takes at least its own 50000 bytes. Compressed, the
            // same text must stay under 25000.
            EXPECT_GE(member.storedSize, data.size());
        } else {
            EXPECT_LT(member.storedSize, data.size() / 2);
        }
    }
}

TEST_F(QPKTargetTest, OpenFailuresCarryTheirTexts)
{
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    // With no path to name, the message puts a placeholder where the member's name would stand.
    // The failed Open leaves the target usable, so the release below still succeeds.
    RepackTarget::OpenResult open = target->Open("", "", 1, "", 0);
    EXPECT_EQ(open.result.code, kResultError);
    EXPECT_EQ(open.handle, nullptr);
    EXPECT_NE(S(open.result.message).find("<unknown>"), std::string::npos);
    EXPECT_NE(S(open.result.message).find("(QPKTarget::Open/path)"), std::string::npos);
    EXPECT_EQ(target->Write(nullptr, "x", 1).code, kResultError);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
}

TEST_F(QPKTargetTest, AFileThatIsNoArchiveFailsToOpen)
{
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    const std::string working =
        ToPosixPath(GetConflictManager().GetWorkingPath(1, ContainerPath().c_str())).c_str();
    // Has to happen after PrepareArchive, which makes the working file, and before the first use,
    // which opens it. Later, the archive would already be open and the garbage would go unnoticed.
    std::ofstream(working, std::ios::binary) << std::string(4096, 'z');
    Quarry::Archive* archive = nullptr;
    InstallerResult result = target->GetQPKArchive(&archive);
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(archive, nullptr);
    EXPECT_NE(S(result.message).find("(QPKTarget::Open/QFile)"), std::string::npos) << S(result.message);
    // A member's Open needs the archive too and fails with it, but under its own text, so the
    // message tells which call was made. OpenCompressor fails likewise and leaves its out pointer
    // null.
    RepackTarget::OpenResult open = target->Open("a.txt", "", 1, "", 0);
    EXPECT_EQ(open.handle, nullptr);
    EXPECT_NE(S(open.result.message).find("(QPKTarget::Write/QFileCreateFile)"), std::string::npos);
    QFileHandle* compressor = nullptr;
    EXPECT_EQ(target->OpenCompressor(10, 0, &compressor).code, kResultError);
    EXPECT_EQ(compressor, nullptr);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
}

TEST_F(QPKTargetTest, AStopBeforeReleaseWritesNothingMore)
{
    // An archive with one member, installed.
    {
        QPKTarget* target = MakeArchiveTarget();
        PrepareArchive(*target);
        ASSERT_EQ(WriteItem(*target, "old.txt", "old").code, 0);
        ASSERT_EQ(target->ReleaseTarget().code, 0);
        Commit();
    }
    const uint64_t before = FileSize(Archive());
    GetConflictManager().Reset();
    // Cleared so that the check for 0 at the end speaks of the second round alone; the first
    // release has already counted its new archive.
    GetInstallerState().consumedDiskSpace = 0;
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    ASSERT_EQ(WriteItem(*target, "new.txt", Compressible(20000)).code, 0);
    const std::string working = ToPosixPath(GetConflictManager().GetWorkingPath(1, ContainerPath().c_str())).c_str();
    // The stop falls between a finished write and the release. The release must still close the
    // archive, which the library's lookup by name shows, but it adds nothing to the consumed
    // space. No Commit follows, so the installed file keeps its size and its old member.
    InstallerEngine::RequestStop();
    target->ReleaseTarget();
    EXPECT_EQ(FindOpenArchiveByName(working.c_str()), nullptr);
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
    EXPECT_EQ(FileSize(Archive()), before);
    EXPECT_EQ(ReadMember(Archive(), "old.txt").data, "old");
}

// A queued writer of one member that starts late, as a write job behind a
// busy queue does.
class LateMemberJob : public Jobs::Job {
public:
    // Keeps references to the target and the flag, so both must outlive the job. That holds only
    // because the release waits for queued writers before it destroys the target.
    LateMemberJob(RepackTarget& target, std::atomic<bool>& done) : Job(0), target(target), done(done) {}
    bool Execute() override
    {
        // Long enough for the release to begin while this job is still pending. Without the delay
        // the job could finish first, and the test would pass even if the release did not wait.
        Thread::Sleep(200);
        RepackTarget::OpenResult open = target.Open("late.txt", "", 4, "", 0);
        const bool ok = !IsFailure(open.result) && !IsFailure(target.Write(open.handle, "late", 4)) &&
                        !IsFailure(target.Close(open.handle));
        // Set after the member is closed, and also when a step failed. A failed write therefore
        // shows up as a missing late.txt and not as a release that did not wait.
        done = true;
        return ok;
    }
    uint32_t GetType() override { return Jobs::MakeType("dcmp"); }

private:
    RepackTarget& target;
    std::atomic<bool>& done;
};

TEST_F(QPKTargetTest, ReleaseWaitsForQueuedWritersBeforeClosing)
{
    GetInstallerState().GetJobController().ConfigureJobQueues();
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    ASSERT_EQ(WriteItem(*target, "first.txt", "first").code, 0);
    std::atomic<bool> done{false};
    GetInstallerState().GetJobController().Enqueue(Jobs::RefPtr<Jobs::Job>(new LateMemberJob(*target, done)));
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    // Nothing in the test waits for the job, so the flag can be relied on here only if
    // ReleaseTarget itself did.
    EXPECT_TRUE(done);
    Commit();
    EXPECT_EQ(ReadMember(Archive(), "first.txt").data, "first");
    EXPECT_EQ(ReadMember(Archive(), "late.txt").data, "late");
}

// A target whose archive gives no file handle at the release.
class NoFileQPKTarget : public QPKTarget {
public:
    // The flag belongs to the test and must outlive the target, whose destructor writes to it. It
    // is how the test sees the destruction without touching a dead object.
    NoFileQPKTarget(const char* path, bool* destroyed)
        : QPKTarget(path, ConflictResolution::Replace(), UninstallInfo::Normal()), destroyed(destroyed)
    {
    }
    ~NoFileQPKTarget() override { *destroyed = true; }

protected:
    // Stands in for a library that cannot hand out the archive's file. The release asks for that
    // file to measure its size.
    bool GetArchiveFile(Quarry::Archive*, QFileHandle** out) override
    {
        *out = nullptr;
        return false;
    }

private:
    bool* destroyed;
};

TEST_F(QPKTargetTest, ANoFileHandleAtReleaseStillClosesAndDestroys)
{
    bool destroyed = false;
    QPKTarget* target = new NoFileQPKTarget(ContainerPath().c_str(), &destroyed);
    PrepareArchive(*target);
    // The write opens the archive, so the release really has something to close when its request
    // for the file fails.
    ASSERT_EQ(WriteItem(*target, "a.txt", "data").code, 0);
    const InstallerResult result = target->ReleaseTarget();
    EXPECT_EQ(result.code, kResultError);
    // The error has to be reported without cutting the release short: the target is still
    // destroyed and the archive closed. With no file to measure, the consumed space stays 0.
    EXPECT_NE(S(result.message).find("Unable to retrieve the IOUnit for"), std::string::npos);
    EXPECT_NE(S(result.message).find("(QPKTarget::ReleaseTarget)"), std::string::npos);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
    // The archive is closed: the library no longer knows it.
    const std::string working = ToPosixPath(GetConflictManager().GetWorkingPath(1, ContainerPath().c_str())).c_str();
    EXPECT_EQ(FindOpenArchiveByName(working.c_str()), nullptr);
}

TEST_F(QPKTargetTest, OnlyGrowthCountsAsConsumedSpace)
{
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    ASSERT_EQ(WriteItem(*target, "a.txt", Compressible(40000)).code, 0);
    // Measured against files of known size, from the size at open (0).
    const std::string small = Installed("small.dat");
    const std::string large = Installed("large.dat");
    std::ofstream(small, std::ios::binary) << std::string(100, 's');
    std::ofstream(large, std::ios::binary) << std::string(9000, 'l');
    struct Step {
        const std::string* file;
        uint64_t total;
    };
    // Each report adds the growth since the size last seen, and that size moves even when the file
    // shrinks. From 0, large adds 9000; small adds nothing but lowers the mark to 100; large then
    // adds 8900, making 17900; the same size again adds 0.
    const Step kSteps[] = {{&large, 9000}, {&small, 9000}, {&large, 17900}, {&large, 17900}};
    for (const Step& step : kSteps) {
        QFileHandle* unit = nullptr;
        ASSERT_TRUE(QFileOpenDiskIOUnit(step.file->c_str(), 0x4, nullptr, 0, &unit));
        EXPECT_EQ(target->ReportConsumedDiskSpace(unit).code, 0);
        QFileCloseFile(unit);
        EXPECT_EQ(GetInstallerState().consumedDiskSpace, step.total);
    }
    InstallerEngine::RequestStop();
    target->ReleaseTarget();
    std::remove(small.c_str());
    std::remove(large.c_str());
}

TEST_F(QPKTargetTest, ConcurrentFirstUsesOpenTheArchiveOnce)
{
    Corvalde::Test::FaultScope faults;
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    // Set after PrepareArchive, so that opening the file to create it is not counted and the
    // single open expected below is the target's own.
    Corvalde::Test::FaultLayer::Watch(File::kOpOpen, "Base.qpk");
    std::vector<Quarry::Archive*> seen(8, nullptr);
    // Starts at -1 so that a thread which never stored its result cannot pass for success. Both
    // vectors have their full size beforehand, and each thread writes just its own element, so
    // they need no lock.
    std::vector<int32_t> codes(8, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { codes[i] = target->GetQPKArchive(&seen[i]).code; });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(Corvalde::Test::FaultLayer::Count(File::kOpOpen), 1u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(codes[i], 0);
        EXPECT_NE(seen[i], nullptr);
        EXPECT_EQ(seen[i], seen[0]);
    }
    Corvalde::Test::FaultLayer::Reset();
    EXPECT_EQ(target->ReleaseTarget().code, 0);
}

TEST_F(QPKTargetTest, CopiesAMemberOfAnotherArchive)
{
    const std::string sourcePath = Installed("Source.qpk");
    const std::string data = Compressible(30000);
    {
        Quarry::Archive* source = nullptr;
        Quarry::ArchiveCreationOptions options;
        ASSERT_TRUE(QFileCreateArchive(sourcePath.c_str(), 0, 0, &source, &options));
        QFileHandle* member = nullptr;
        // 0x201 contains the compression bit, which the copy is expected to show as well at the
        // end.
        ASSERT_TRUE(QFileCreateFile(source, "s.txt", data.size(), 0x201, &member));
        ASSERT_TRUE(QFileWriteFile(member, data.data(), static_cast<uint32_t>(data.size())));
        ASSERT_TRUE(QFileCloseFile(member));
        ASSERT_TRUE(QFileCloseArchive(source));
    }
    QPKTarget* target = MakeArchiveTarget();
    PrepareArchive(*target);
    Quarry::Archive* source = nullptr;
    ASSERT_TRUE(QFileOpenArchive(sourcePath.c_str(), 0, 0, &source));
    QFileHandle* member = nullptr;
    ASSERT_EQ(QFileOpenFile(source, "s.txt", 0, &member), 1);
    EXPECT_EQ(target->DoQPKCopy(member, "Copied\\s.txt").code, 0);
    // The source is closed before the target is released, so the copy must not depend on it once
    // DoQPKCopy has returned.
    QFileCloseFile(member);
    QFileCloseArchive(source);
    // A null source is an error, and it must not leave an empty none.txt in the archive either.
    const InstallerResult missing = target->DoQPKCopy(nullptr, "none.txt");
    EXPECT_EQ(missing.code, kResultError);
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    const Member copied = ReadMember(Archive(), "Copied\\s.txt");
    EXPECT_EQ(copied.data, data);
    EXPECT_EQ(copied.flags & kCompressed, kCompressed);
    EXPECT_FALSE(ReadMember(Archive(), "none.txt").found);
    std::remove(sourcePath.c_str());
}

// A copy that cannot read its source names the source and its archive; one
// that cannot write names the member it was making. Neither leaves the
// member behind.
TEST_F(QPKTargetTest, ACopyTellsAFailedReadOfItsSourceFromAFailedWrite)
{
    Global::InstallerLocalization().Set("MediaError%dReading%sin%sonDisk%s", "Media error %d reading %s in %s on %s.");
    Global::InstallerLocalization().Set("ErrorWriting%s", "Error writing %s.");
    const std::string sourcePath = Installed("Source.qpk");
    // Incompressible, so that the copy writes whole sectors as it goes.
    std::string data(200000, '\0');
    // A fixed start value gives the same noise in every run. It must not be 0, because shifts and
    // exclusive ors would then yield zeros for ever, and zeros compress well.
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    {
        Quarry::Archive* source = nullptr;
        Quarry::ArchiveCreationOptions options;
        ASSERT_TRUE(QFileCreateArchive(sourcePath.c_str(), 0, 0, &source, &options));
        QFileHandle* member = nullptr;
        ASSERT_TRUE(QFileCreateFile(source, "s.bin", data.size(), 0x1, &member));
        ASSERT_TRUE(QFileWriteFile(member, data.data(), static_cast<uint32_t>(data.size())));
        ASSERT_TRUE(QFileCloseFile(member));
        ASSERT_TRUE(QFileCloseArchive(source));
    }
    // A read fails on the disk. A write fails when this thread still holds
    // the archive's end for a member it is streaming: the copy cannot wait
    // for itself.
    struct Case {
        const char* what;
        bool readFails;
        std::string message;
    };
    const Case kCases[] = {
        {"read", true, "Media error 2002 reading "},
        {"write", false,
         "Error writing " + S(ToPosixPath(STL::String((ContainerPath() + " : Copied\\s.bin").c_str()))) + "."},
    };
    Corvalde::Test::FaultScope faults;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        GetConflictManager().Reset();
        std::remove(Archive().c_str());
        QPKTarget* target = MakeArchiveTarget();
        PrepareArchive(*target);
        Quarry::Archive* into = nullptr;
        // Opens the target's archive before any fault is set, and keeps the handle for looking up
        // the failed member later on.
        ASSERT_EQ(target->GetQPKArchive(&into).code, 0);
        Quarry::Archive* source = nullptr;
        ASSERT_TRUE(QFileOpenArchive(sourcePath.c_str(), 0, 0, &source));
        QFileHandle* member = nullptr;
        ASSERT_EQ(QFileOpenFile(source, "s.bin", 0, &member), 1);
        RepackTarget::OpenResult held;
        if (c.readFails) {
            // Both kinds of read fail, whichever the copy uses. The name limits the fault to the
            // source archive, so the target's own file goes on working.
            for (uint32_t operation : {File::kOpReadAt, File::kOpRead})
                Corvalde::Test::FaultLayer::FailFrom(operation, 1, 5, "Source.qpk");
        } else {
            const std::string half = Compressible(50000);
            // Announces 100000 bytes and writes 50000, so the member stays open and keeps the
            // archive's end. The copy brings 200000 bytes that do not shrink and must write some
            // of them out before it is done, which it then cannot do.
            held = target->Open("Held.txt", "", 100000, "", 0);
            ASSERT_EQ(held.result.code, 0);
            ASSERT_EQ(target->Write(held.handle, half.data(), static_cast<uint32_t>(half.size())).code, 0);
        }
        const InstallerResult copied = target->DoQPKCopy(member, "Copied\\s.bin");
        // The faults end before the cleanup and the lookups below, which have to work normally.
        Corvalde::Test::FaultLayer::Reset();
        if (held.handle != nullptr) {
            // Aborted, not closed, because half of the announced bytes never came. In the read
            // case no member was opened, and the handle is null.
            EXPECT_EQ(target->Abort(held.handle).code, 0);
        }
        EXPECT_EQ(copied.code, kResultError);
        // rfind from position 0 gives 0 only when the message begins with the expected text, so a
        // match further along does not count.
        EXPECT_EQ(S(copied.message).rfind(c.message, 0), 0u) << S(copied.message);
        EXPECT_NE(S(copied.message).find("(QPKTarget::DoQPKCopy)"), std::string::npos) << S(copied.message);
        if (c.readFails) {
            EXPECT_NE(S(copied.message).find("Source.qpk"), std::string::npos) << S(copied.message);
        }
        QFileHandle* left = nullptr;
        // Looked up in the open archive before the release, so the copy itself must have removed
        // its member and not left that to the closing.
        EXPECT_NE(QFileOpenFile(into, "Copied\\s.bin", 0, &left), 1) << "the failed copy left its member";
        if (left != nullptr) QFileCloseFile(left);
        QFileCloseFile(member);
        QFileCloseArchive(source);
        EXPECT_EQ(target->ReleaseTarget().code, 0);
    }
    std::remove(sourcePath.c_str());
}

}  // namespace
}  // namespace Corvalde::Installer
