// The compress and block-entry jobs into a real archive target: what is
// kept encoded, what is stored plain, the checksums of encoded members,
// and stored blocks passed through unchanged.
#include "Repack/CompressJob.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFileRead.h"
#include "RepackJobFixture.h"
#include "RepackTargetFixture.h"
#include "Repack/BlockEntryJob.h"
#include "Repack/HQFileJobData.h"
#include "Repack/QPKTarget.h"
#include "Repack/ReadJob.h"
#include "Repack/RepackTargetData.h"
#include "Repack/WriteJob.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

// Bits in the flags of a block record. kCompressed alone does not say that a member became
// smaller: one sector of noise keeps it at its full size.
constexpr uint32_t kCompressed = 0x200;
constexpr uint32_t kSingleUnit = 0x01000000;

// A member's record and data as the archive library reads them back.
struct StoredMember {
    // Stays false when the archive cannot be opened as well as when the member is not in it; the
    // record and data are then blank.
    bool found = false;
    BlockRecord record{};
    std::string data;
};

StoredMember ReadBack(const std::string& path, const char* name)
{
    StoredMember member;
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) return member;
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive, name, 0, &file) == 1) {
        member.found = true;
        // Copied by value, because the record is reached through the file handle, which is closed
        // below.
        member.record = *IOUnitBlockRecord(file);
        member.data.resize(member.record.fileSize);
        uint32_t read = 0;
        // The read checks the MD5 of the whole member.
        if (!member.data.empty()) {
            EXPECT_TRUE(QFileReadFile(file, member.data.data(), uint32_t(member.data.size()), &read)) << name;
        }
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);
    return member;
}

// Holds one archive target from creation to commit. The constructor checks the target for
// conflicts and creates its objects, a test queues its chains, and Finish drains the jobs and
// commits. Only after Finish can the archive be read back.
class CompressJobArchive : public RepackTargetFixture {
protected:
    CompressJobArchive()
    {
        ConfigureJobs();
        SetJobTexts();
        GetInstallerState().statusQueue.Clear();
        target = QPKTarget::Create((Text(GetInstallerState().targetPath) + "Out.qpk").c_str(),
                                   ConflictResolution::Replace(), UninstallInfo::Normal(), "");
        // The fatal ASSERT macros return from the function, which a constructor does not allow, so
        // the setup uses EXPECT.
        EXPECT_EQ(target->ConflictCheckTarget().code, 0);
        ResultList results;
        EXPECT_TRUE(GetConflictManager().CreateAllObjects(results));
    }
    ~CompressJobArchive() override
    {
        // Finish sets target to null, so this release is for a test that ended before it and never
        // happens twice.
        if (target != nullptr) target->ReleaseTarget();
        InstallerEngine::AbortJobs();
    }

    // source, compress, write: the chain that an archive target gets.
    void QueueEncoded(const std::string& name, const std::string& bytes)
    {
        RefPtr<HQFileJobData> compressor(new HQFileJobData);
        // The target picks the compression for the name and puts the opened compressor into the
        // slot, so this has to succeed before the compress job gets it as an input.
        ASSERT_EQ(target->OpenCompressor(1, target->ShouldCompress(name.c_str(), 1), compressor->GetHandleSlot()).code,
                  0);
        RefPtr<Jobs::Job> compress(new CompressJob(0));
        compress->SetInput(0, compressor.Get());
        QueueWrite(name, RefPtr<Jobs::Job>(new SourceJob(bytes)), compress);
    }
    void QueueWrite(const std::string& name, RefPtr<Jobs::Job> first, RefPtr<Jobs::Job> middle)
    {
        RefPtr<Jobs::Job> write(new WriteJob(name.c_str(), name.c_str(), "", 0, 0.0f));
        // Input 0 is set by hand, here to the target and in the compress job to the compressor.
        // The chain below names input 1 for both, the place for what the job before them hands on.
        write->SetInput(0, new RepackTargetData(target));
        ASSERT_TRUE(SubmitChain({{first, 0}, {middle, 1}, {write, 1}}));
    }
    // Drains, releases the target and commits; the statuses.
    std::vector<InstallerStatus> Finish()
    {
        const InstallerResult drained = InstallerEngine::WaitForJobs(false);
        std::vector<InstallerStatus> statuses;
        // The list holds the drain's result if its code is anything but 0, and is empty otherwise,
        // so callers test for empty to mean success.
        if (drained.code != 0) statuses.push_back(drained);
        EXPECT_EQ(target->ReleaseTarget().code, 0);
        // Keeps the destructor from releasing the target a second time.
        target = nullptr;
        Commit();
        return statuses;
    }
    std::string Archive() const { return Installed("Out.qpk"); }

    QPKTarget* target = nullptr;
};

TEST_F(CompressJobArchive, EncodedWhenSmallerAndPlainWhenLarger)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool compressed;  // flag 0x200 kept
        bool smaller;     // stored below the size
    };
    const Case cases[] = {
        {"text.txt", TestText(100000), true, true},
        // Several sectors of noise: offset table and sums make it larger.
        {"noise.bin", TestNoise(50000), false, false},
        // One sector of noise, stored as it is: exactly as large.
        {"small.bin", TestNoise(1000, 7), true, false},
        {"empty.txt", "", true, false},
    };
    // All chains are queued before the first drain, so the members go into the same open target
    // together.
    for (const Case& c : cases) QueueEncoded(c.name, c.bytes);
    // The same data written straight through the target, for its sums.
    ASSERT_EQ(WriteItem(*target, "ref.txt", cases[0].bytes).code, 0);
    EXPECT_TRUE(Finish().empty());
    const StoredMember reference = ReadBack(Archive(), "ref.txt");
    ASSERT_TRUE(reference.found);
    for (const Case& c : cases) {
        const StoredMember member = ReadBack(Archive(), c.name);
        ASSERT_TRUE(member.found) << c.name;
        EXPECT_TRUE(member.data == c.bytes) << c.name;
        EXPECT_EQ(member.record.fileSize, c.bytes.size()) << c.name;
        // An empty member has no data to encode or sum, so the checks below do not apply and its
        // two flags in the table are never looked at.
        if (c.bytes.empty()) continue;
        EXPECT_EQ((member.record.flags & kCompressed) != 0, c.compressed) << c.name;
        if (!c.compressed) {
            // A plain member must not keep the single-unit flag either, and its stored size must
            // be its full size.
            EXPECT_EQ(member.record.flags & kSingleUnit, 0u) << c.name;
            EXPECT_EQ(member.record.storedSize, c.bytes.size()) << c.name;
        } else {
            // For text.txt this must be true. For small.bin it must be false, and the check below
            // then pins the stored size to exactly 1000, so growth would fail too.
            EXPECT_EQ(member.record.storedSize < c.bytes.size(), c.smaller) << c.name;
            if (!c.smaller) {
                EXPECT_EQ(member.record.storedSize, c.bytes.size()) << c.name;
            }
        }
        // Encoded members carry their sums like any other.
        EXPECT_NE(member.record.crc32, 0u) << c.name;
        // Compared with the digest of a blank record, which is what a member without sums would
        // show.
        EXPECT_NE(std::memcmp(member.record.md5, BlockRecord{}.md5, 16), 0) << c.name;
    }
    const StoredMember text = ReadBack(Archive(), "text.txt");
    // The same bytes went in once through the compress chain and once straight through the target,
    // so both ways must arrive at equal sums.
    EXPECT_EQ(text.record.crc32, reference.record.crc32);
    EXPECT_EQ(std::memcmp(text.record.md5, reference.record.md5, 16), 0);
}

TEST_F(CompressJobArchive, ACompressorWithoutADataSourceFailsOnce)
{
    // A memory unit takes a size but no data source.
    QFileHandle* memory = nullptr;
    // The unit is a valid handle, so the job cannot fail for want of one; it has to notice the
    // refused data source itself.
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&memory, nullptr));
    RefPtr<Jobs::Job> compress(new CompressJob(0));
    compress->SetInput(0, new HQFileJobData(memory));
    QueueWrite("never.txt", RefPtr<Jobs::Job>(new SourceJob("data")), compress);
    const std::vector<InstallerStatus> statuses = Finish();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].code, kResultError);
    // The message must name the compress job, which shows that the error did not come from the
    // write job after it.
    EXPECT_NE(Text(statuses[0].message).find(" : CompressJob::Execute"), std::string::npos);
    EXPECT_FALSE(ReadBack(Archive(), "never.txt").found);
}

// Adds nothing to the fixture; it only gives the block-entry test a suite name of its own.
class BlockEntryJobArchive : public CompressJobArchive {};

// Stored bytes pass into the target with their block record: sizes,
// flags and sums equal the source member's, and nothing is decoded.
TEST_F(BlockEntryJobArchive, StoredBlocksPassUnchanged)
{
    const std::string source = folder.File("source.qpk");
    const std::vector<TestMember> members{{"text.txt", TestText(70000), true},
                                          {"plain.bin", TestNoise(3000), false},
                                          {"empty.txt", "", true}};
    ASSERT_TRUE(WriteTestArchive(source, members, 16384));
    QPKArchive archive;
    ASSERT_EQ(archive.OpenFromFile(source.c_str(), 2000, 0).code, 0);
    Quarry::Archive* into = nullptr;
    // The target's own archive is needed for the fast-copy question below, which compares a source
    // member with the archive it would go into.
    ASSERT_EQ(target->GetQPKArchive(&into).code, 0);
    std::vector<BlockRecord> records;
    for (const TestMember& member : members) {
        RefPtr<HQFileJobData> file(new HQFileJobData);
        ASSERT_EQ(QPKFile::OpenFromArchive(member.name.c_str(), ContentDigest{}, archive.GetHandle(), 0x400,
                                           file->GetHandleSlot())
                      .code,
                  0);
        // Passing stored blocks through is right only where the library allows a fast copy, so
        // this is checked for each member before its chain is queued.
        EXPECT_TRUE(QFileCanCopyFileFast(file->GetHandle(), into, target->ShouldCompress(member.name.c_str(), 1), 0))
            << member.name;
        // Copied now, since the source archive is closed before the comparison at the end.
        records.push_back(*IOUnitBlockRecord(file->GetHandle()));
        RefPtr<Jobs::Job> read(new ReadJob(0));
        // The same open file feeds both jobs, so the bytes that are read and the block record that
        // goes with them come from one member.
        read->SetInput(0, file.Get());
        RefPtr<Jobs::Job> entry(new BlockEntryJob(0));
        entry->SetInput(0, file.Get());
        QueueWrite(member.name, read, entry);
    }
    EXPECT_TRUE(Finish().empty());
    // Closed only after Finish, because the queued read jobs still use the source files until they
    // are drained.
    archive.Close();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const StoredMember copy = ReadBack(Archive(), members[i].name.c_str());
        ASSERT_TRUE(copy.found) << members[i].name;
        // Reading back decodes the member, so this shows that the copied record still fits its
        // bytes; the comparisons below show that the record itself did not change.
        EXPECT_TRUE(copy.data == members[i].bytes) << members[i].name;
        EXPECT_EQ(copy.record.storedSize, records[i].storedSize) << members[i].name;
        EXPECT_EQ(copy.record.fileSize, records[i].fileSize) << members[i].name;
        EXPECT_EQ(copy.record.flags, records[i].flags) << members[i].name;
        EXPECT_EQ(copy.record.crc32, records[i].crc32) << members[i].name;
        EXPECT_EQ(std::memcmp(copy.record.md5, records[i].md5, 16), 0) << members[i].name;
    }
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
