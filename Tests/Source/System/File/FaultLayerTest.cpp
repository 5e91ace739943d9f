/*
 * Tests a layer in the file operation stack that makes chosen calls fail before they reach the
 * POSIX layer. A test arms a rule by operation code, giving the call it applies to and, where
 * needed, an error or part of a path, then makes ordinary File calls and checks their results, the
 * last error and the call count. Rules and counts are shared static state, so the fixture resets
 * them around each test and some tests add a scope of their own. What really reached the disk is
 * read back separately.
 */
#include "Support/FaultLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "FileTestSupport.h"

namespace File = Corvalde::File;
using Corvalde::Test::FaultLayer;
using Corvalde::Test::FaultScope;
using FileTest::Exists;
using FileTest::ReadRaw;
using FileTest::WriteRaw;

namespace {

// Gives each test a scratch folder with a ten-digit file "f" and an open handle on it.
class FaultLayerTest : public testing::Test {
protected:
    void SetUp() override
    {
        FaultLayer::Install();
        // Comes before the open, so that no rule left armed can fail the setup itself.
        FaultLayer::Reset();
        WriteRaw(P("f"), "0123456789");
        ASSERT_TRUE(File::Open(P("f").c_str(), 0x1003, handle));
    }
    void TearDown() override
    {
        // Comes before the close: a rule still armed for kOpClose would fail it and leave the
        // descriptor open.
        FaultLayer::Reset();
        File::Close(handle);
    }
    std::string P(const std::string& name) const { return dir / name; }
    FileTest::ScratchFolder dir;
    File::Handle handle = nullptr;
};

// Sends a block holding nothing but a code down the stack, for the reserved and shutdown codes.
bool Direct(uint32_t code)
{
    File::OperationBlock block{};
    block.code = code;
    return File::Stack::Global().Dispatch(&block);
}

}  // namespace

// Every code: an armed rule fails the call without calling down, sets the
// chosen error and pushes the layer's record; disarmed, the same call goes
// through to the POSIX layer.
TEST_F(FaultLayerTest, EveryCodeFailsWhenArmedAndPassesDownOtherwise)
{
    // Neither d nor a exists between cases; a case that makes one must see it removed again, or
    // later cases would start from the wrong state.
    const std::string f = P("f"), d = P("d"), a = P("a");
    char buffer[64];
    uint32_t count = 0;
    uint64_t position = 0;
    File::FileInfo info{};
    char cwd[4096];
    // Kept because the working directory case really moves the whole process when it passes down;
    // its undo step goes back here.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    auto ignore = [](const File::DirectoryEntry*) { return true; };
    // Each call runs twice, first with a rule armed and then without. The undo step follows only
    // the second run, as the first must not have changed anything.
    struct Case {
        uint32_t code;
        std::function<bool()> call;
        std::function<void()> undo;
    } cases[] = {
        {File::kOpSetWorkingDirectory, [&] { return File::SetWorkingDirectory(dir.path().c_str()); },
         [&] { ASSERT_EQ(chdir(cwd), 0); }},
        {File::kOpClose, [&] {
             // Uses a handle of its own, since the fixture's must stay open for other cases. An
             // injected failure never reaches the real close, so the rules are reset and the
             // handle is closed again.
             File::Handle h = nullptr;
             File::Open(f.c_str(), File::kModeReadExisting, h);
             bool ok = File::Close(h);
             if (!ok) {
                 FaultLayer::Reset();
                 File::Close(h);
             }
             return ok;
         }, nullptr},
        {File::kOpReserved, [&] { return Direct(File::kOpReserved) || File::GetLastError() == 9; }, nullptr},
        {File::kOpGetWorkingDirectory, [&] { return File::GetWorkingDirectory(buffer, sizeof buffer); }, nullptr},
        {File::kOpEnumerateDirectory, [&] { return File::EnumerateDirectory(dir.path().c_str(), nullptr, ignore, false); }, nullptr},
        {File::kOpGetPathType, [&] { return File::GetPathType(f.c_str()) == File::kPathFile; }, nullptr},
        {File::kOpFlush, [&] { return File::Flush(handle); }, nullptr},
        {File::kOpGetFileInfo, [&] { return File::GetFileInfo(handle, info); }, nullptr},
        {File::kOpGetFreeSpace, [&] { return File::GetFreeSpace(f.c_str()) > 0; }, nullptr},
        {File::kOpGetPosition, [&] { return File::GetPosition(handle, position); }, nullptr},
        {File::kOpGetRootLength, [&] { return File::GetRootLength("/x") == 1; }, nullptr},
        {File::kOpIsRootedPath, [&] { return File::IsRootedPath("/x"); }, nullptr},
        {File::kOpIsLocked, [&] { return File::IsLocked(f.c_str()) || File::GetLastError() == 8; }, nullptr},
        {File::kOpMakeAbsolutePath, [&] { return File::MakeAbsolutePath("/x", buffer, sizeof buffer); }, nullptr},
        {File::kOpCreateDirectory, [&] { return File::CreateDirectory(d.c_str(), false); }, [&] { rmdir(d.c_str()); }},
        {File::kOpMove, [&] { return File::Move(f.c_str(), a.c_str()); }, [&] { ASSERT_EQ(rename(a.c_str(), f.c_str()), 0); }},
        {File::kOpCopy, [&] { return File::Copy(f.c_str(), a.c_str(), false); }, [&] { unlink(a.c_str()); }},
        {File::kOpOpen, [&] {
             File::Handle h = nullptr;
             bool ok = File::Open(f.c_str(), File::kModeReadExisting, h);
             if (ok) File::Close(h);
             return ok;
         }, nullptr},
        {File::kOpRead, [&] { count = 4; return File::Read(handle, buffer, count); }, nullptr},
        {File::kOpReadAt, [&] { count = 4; return File::ReadAt(handle, buffer, 0, count, 0); }, nullptr},
        {File::kOpRemoveDirectory, [&] { return File::RemoveDirectory(d.c_str()); }, nullptr},
        {File::kOpSetCaching, [&] { return File::SetCaching(handle, true); }, nullptr},
        {File::kOpSetEndOfFile, [&] { return File::SetEndOfFile(handle, 0, File::kFromEnd); }, nullptr},
        {File::kOpSetFileInfo, [&] { return File::SetFileInfo(f.c_str(), nullptr, info, File::kSetReadOnly); }, nullptr},
        {File::kOpSetPosition, [&] { return File::SetPosition(handle, 0, File::kFromBeginning); }, nullptr},
        {File::kOpDelete, [&] { return File::Delete(a.c_str()); }, nullptr},
        {File::kOpWrite, [&] { return File::WriteN(handle, "ab", 2); }, nullptr},
        {File::kOpWriteAt, [&] { return File::WriteAtN(handle, "ab", 0, 2, 0); }, nullptr},
        {File::kOpShutdown, [&] { return Direct(File::kOpShutdown); }, nullptr},
        {File::kOpRemoveEntryAt, [&] {
             // Made inside the call, so on the second run the folder is still there from the
             // failed first run and mkdir's own failure does not matter.
             mkdir(d.c_str(), 0700);
             const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             const bool ok = File::RemoveEntryAt(folder, "d", true);
             close(folder);
             return ok;
         }, [&] { rmdir(d.c_str()); }},
    };
    // Ties the table to the number of slots: an operation code added without a row here fails the
    // test.
    ASSERT_EQ(std::size(cases), File::kSlotCount);
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        // The removal cases need a target. It is made once, before arming, and serves both runs
        // because the failed one leaves it in place.
        if (c.code == File::kOpRemoveDirectory) {
            ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
        }
        if (c.code == File::kOpDelete) WriteRaw(a, "a");
        // A different error for each code, so one left over from an earlier row cannot pass for
        // this one.
        const uint32_t error = 200 + c.code;
        FaultLayer::FailNth(c.code, 1, error);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(File::GetLastError(), error);
        EXPECT_EQ(FileTest::NewestErrorText(), "FaultLayer - injected");
        EXPECT_EQ(FaultLayer::Count(c.code), 1u);
        FaultLayer::Reset();
        // The reserved code and the lock query may pass by their last error, 9 or 8, which cannot
        // be mistaken for an injected one since those start at 200.
        EXPECT_TRUE(c.call());
        if (c.undo) c.undo();
    }
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(d));
}

TEST_F(FaultLayerTest, NthCountsFromArmingAndFromFailsEveryLaterOne)
{
    char buffer[4];
    uint32_t count = 4;
    // Made before arming and so not counted: the rule below hits the second read after it, not
    // this loop's first.
    EXPECT_TRUE(File::ReadAt(handle, buffer, 0, count, 0));
    FaultLayer::FailNth(File::kOpReadAt, 2);
    for (int i = 1; i <= 3; ++i) {
        // Passed by reference and changed by a read, so it is set again for each one.
        count = 4;
        EXPECT_EQ(File::ReadAt(handle, buffer, 0, count, 0), i != 2) << i;
    }
    FaultLayer::FailFrom(File::kOpWriteAt, 2, 6);
    EXPECT_TRUE(File::WriteAtN(handle, "a", 0, 1, 0));
    EXPECT_FALSE(File::WriteAtN(handle, "b", 1, 1, 0));
    EXPECT_FALSE(File::WriteAtN(handle, "c", 2, 1, 0));
    EXPECT_EQ(File::GetLastError(), 6u);
    // Failed calls count as well as the one that went through.
    EXPECT_EQ(FaultLayer::Count(File::kOpWriteAt), 3u);
    // Only the first write landed, putting "a" over the "0"; the bytes at offsets 1 and 2 are
    // unchanged.
    EXPECT_EQ(ReadRaw(P("f")), "a123456789");
}

TEST_F(FaultLayerTest, ShortTransfersMoveTheirBytesThenFail)
{
    char buffer[10] = {};
    uint32_t count = 10;
    // The first positioned read moves three bytes and then fails with 105, so the buffer holds
    // data although the call returns false.
    FaultLayer::ShortTransfer(File::kOpReadAt, 1, 3, 105);
    EXPECT_FALSE(File::ReadAt(handle, buffer, 0, count, 0));
    EXPECT_EQ(File::GetLastError(), 105u);
    EXPECT_EQ(std::string(buffer, 3), "012");
    // Error 7 ends the way a real read at the end of the file does.
    FaultLayer::ShortTransfer(File::kOpRead, 1, 4, 7);
    count = 10;
    EXPECT_TRUE(File::Read(handle, buffer, count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(File::GetLastError(), 7u);

    FaultLayer::ShortTransfer(File::kOpWriteAt, 1, 2, 128);
    count = 5;
    EXPECT_FALSE(File::WriteAt(handle, "abcde", 0, count, 0));
    // After a failed write the count still shows the five bytes asked for, although two were
    // written; it does not tell how far the write got.
    EXPECT_EQ(count, 5u);
    FaultLayer::ShortTransfer(File::kOpWrite, 1, 1, 106);
    // The sequential read above moved the descriptor, so the write's place is set explicitly.
    ASSERT_TRUE(File::SetPosition(handle, 9, File::kFromBeginning));
    EXPECT_FALSE(File::WriteN(handle, "XY", 2));
    // "ab" from the short positioned write covers offsets 0 and 1, and "X" covers offset 9. The
    // rest of both writes never arrived.
    EXPECT_EQ(ReadRaw(P("f")), "ab2345678X");
}

TEST_F(FaultLayerTest, PathFilterAndScope)
{
    WriteRaw(P("other"), "o");
    {
        // Leaving the block drops the rules, which is why the same query on "other" succeeds after
        // it.
        FaultScope scope;
        // Applies from the first matching call on, but only to paths containing "oth".
        FaultLayer::FailFrom(File::kOpGetPathType, 1, 8, "oth");
        EXPECT_EQ(File::GetPathType(P("f").c_str()), File::kPathFile);
        EXPECT_EQ(File::GetPathType(P("other").c_str()), File::kPathNone);
        FaultLayer::FailNth(File::kOpReadAt, 1, 8, "/f");  // the handle's name
        char buffer[2];
        uint32_t count = 2;
        EXPECT_FALSE(File::ReadAt(handle, buffer, 0, count, 0));
        // Two path queries were made, and the one on "f" is not counted because it does not match
        // the filter.
        EXPECT_EQ(FaultLayer::Count(File::kOpGetPathType), 1u);
    }
    EXPECT_EQ(File::GetPathType(P("other").c_str()), File::kPathFile);
}

TEST_F(FaultLayerTest, OneCallFailsWithItsRetriesAndModesNarrowARule)
{
    FaultScope scope;
    WriteRaw(P("a"), "a");
    WriteRaw(P("b"), "b");
    // Counts distinct calls, not attempts. Moving b to b2 is the second and fails however often it
    // is repeated; moving b to b3 is another call and goes through.
    FaultLayer::FailCall(File::kOpMove, 2);
    EXPECT_TRUE(File::Move(P("a").c_str(), P("a2").c_str()));
    // The second move fails, and so does every retry of it.
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(File::Move(P("b").c_str(), P("b2").c_str()));
    EXPECT_TRUE(File::Move(P("b").c_str(), P("b3").c_str()));
    EXPECT_TRUE(File::Move(P("a2").c_str(), P("a").c_str()));
    // One move of a, three attempts at b2, one move to b3 and one move back make six.
    EXPECT_EQ(FaultLayer::Count(File::kOpMove), 6u);

    // Only the opens that may create a file count.
    FaultLayer::Watch(File::kOpOpen);
    // Narrows the rule to opens whose kOpenExisting bit is clear, so opening "a" is not counted
    // and creating "new" is.
    FaultLayer::MatchMode(File::kOpOpen, File::kOpenExisting, 0);
    File::Handle opened = nullptr;
    ASSERT_TRUE(File::Open(P("a").c_str(), File::kModeReadExisting, opened));
    File::Close(opened);
    EXPECT_TRUE(File::CreateEmpty(P("new").c_str(), File::kModeCreateNew));
    EXPECT_EQ(FaultLayer::Count(File::kOpOpen), 1u);
}
