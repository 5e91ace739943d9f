/*
 * Checks how ForkTarget writes a repacked item into the data or resource fork of an installed
 * file, and how a 32-byte trailer at the end of a data fork becomes Finder type, creator and
 * flags. The fixture tests announce their item names through Prepare, then open, write and close
 * or abort one item at a time, since the target refuses a second open item. ReleaseTarget and
 * Commit follow, and only then are the installed files read back. The last test needs no fixture:
 * it asks the target for its fixed answers and moves no data.
 */
#include "Repack/ForkTarget.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Buffer.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/UninstallInfo.h"
#include "Platform/FinderInfo.h"
#include "Platform/ResourceFork.h"
#include "Quarry/QFile.h"
#include "RepackTargetFixture.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;
using Testing::TempFolder;

// WriteFork drives the target as a write job would. The two readers look at the installed file, so
// they give a meaningful answer only after Commit.
class ForkTargetTest : public Testing::RepackTargetFixture {
protected:
    // Runs before every test body, because gtest builds a new fixture object for each test.
    ForkTargetTest() { Platform::ResourceFork::Install(); }

    ForkTarget* MakeTarget() { return ForkTarget::Create(ConflictResolution::Replace(), UninstallInfo::Normal()); }

    // Open with the source name, the data in pieces of chunk bytes (0: one
    // write), then Close.
    InstallerResult WriteFork(RepackTarget& target, const std::string& name, const std::string& source,
                              const std::string& data, std::size_t chunk = 0)
    {
        // The full data size is announced here even when the bytes arrive in pieces, so the target
        // knows from the start where the item's last 32 bytes begin.
        RepackTarget::OpenResult open =
            target.Open(name.c_str(), source.c_str(), static_cast<uint32_t>(data.size()), "", 0);
        if (IsFailure(open.result)) return open.result;
        EXPECT_NE(open.handle, nullptr);
        // The write job sizes the item before it writes.
        EXPECT_TRUE(QFileSetFileSize(open.handle, static_cast<uint32_t>(data.size())));
        // The step must not be zero or the loop below would never advance. Empty data makes no
        // Write call at all, so that item goes straight from Open to Close.
        if (chunk == 0) chunk = data.empty() ? 1 : data.size();
        for (std::size_t at = 0; at < data.size(); at += chunk) {
            const std::string piece = data.substr(at, chunk);
            InstallerResult written = target.Write(open.handle, piece.data(), static_cast<uint32_t>(piece.size()));
            if (IsFailure(written)) return written;
        }
        return target.Close(open.handle);
    }

    // Reads the resource fork through the "..namedfork/rsrc" path below the file. The byte count
    // is passed to the string, so zero bytes in a trailer survive the comparison.
    std::string ResourceFork(const std::string& name) const
    {
        Util::Buffer<0, uint8_t> buffer;
        const InstallerResult read = InstallerFile::ReadWholeFile((Installed(name) + "/..namedfork/rsrc").c_str(), buffer);
        EXPECT_EQ(read.code, 0) << S(read.message);
        return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
    }
    // Type, creator and Finder flags as stored; empty when there is no record.
    std::string FinderInfo(const std::string& name) const
    {
        Platform::FinderInfoRecord record{};
        // The ten bytes returned are four of type, four of creator and two of Finder flags.
        // Callers turn the empty string into kNoInfo, so a file with no record and one with a
        // zeroed record count as the same outcome.
        if (!Platform::ReadFinderInfo(Installed(name).c_str(), record)) return "";
        return std::string(record.begin(), record.begin() + 10);
    }
};

// Appends the word with its lowest byte first, whatever the byte order of the host: 0x4150504C
// goes out as 4C 50 50 41.
void PutWord(std::string& out, uint32_t word)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
}

// Builds five words and 12 filler bytes, 32 bytes in all. As the cases below show, flag bit 0x1
// cuts the trailer off the data, 0x2 applies type and creator, and 0x8 applies the Finder flags
// held in the upper half of the word. So 0x0400000B does all three, with Finder flags 0x0400.
std::string Trailer(uint32_t flags, uint32_t magic = ForkTarget::kTrailerMagic)
{
    std::string trailer;
    PutWord(trailer, magic);
    // A nonzero word and nonzero filler, so that bytes read from the wrong offset would show up in
    // the expected type, creator or flags.
    PutWord(trailer, 0x11111111);
    PutWord(trailer, flags);
    PutWord(trailer, 0x4150504C);  // "APPL"
    PutWord(trailer, 0x47414D45);  // "GAME"
    trailer.append(12, '\x7F');
    return trailer;
}

// The pattern repeats every 23 bytes, which is no divisor of the 32-byte trailer or of the piece
// sizes used, so a lost, doubled or shifted piece changes the content.
std::string Data(std::size_t size, char seed)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i % 23);
    return data;
}

// Expected Finder records in the order type, creator, flags. The flags are stored high byte first,
// so 0x0400 reads as 04 00. Lengths are given explicitly because a plain literal would end at its
// first zero byte.
const std::string kNoInfo(10, '\0');
const std::string kTypeCreator = std::string("APPLGAME") + std::string(2, '\0');
const std::string kFlagsOnly = std::string(8, '\0') + std::string("\x04\x00", 2);
const std::string kAll = std::string("APPLGAME") + std::string("\x04\x00", 2);

TEST_F(ForkTargetTest, TheSourcesFileNamePrefixChoosesTheFork)
{
    struct Case {
        const char* source;
        int fork;  // 0 data, 1 resource, -1 refused
    };
    // The prefix counts only at the start of the last path component, in either letter case and
    // after either kind of slash. "RF.x/Icon" is refused because its prefix belongs to the folder,
    // "DFIcon" and "Data\DF" because the dot is missing.
    const Case kCases[] = {{"DF.Icon", 0},       {"df.Icon", 0},    {"Data\\Art/RF.Icon", 1}, {"x\\rf.icon", 1},
                           {"Icon", -1},         {"", -1},          {"RF.x/Icon", -1},        {"DFIcon", -1},
                           {"Data\\DF", -1}};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(kCases); ++i) names.push_back("item" + std::to_string(i));
    ForkTarget* target = MakeTarget();
    Prepare(*target, names);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const InstallerResult result = WriteFork(*target, names[i], kCases[i].source, "bytes");
        if (kCases[i].fork < 0) {
            EXPECT_EQ(result.code, kResultError) << i;
            // The message quotes the source path in its POSIX form, so the expected text has to go
            // through the same conversion.
            const std::string posix = ToPosixPath(STL::String(kCases[i].source)).c_str();
            EXPECT_EQ(S(result.message), "Couldn't identify destination fork of \"" + posix +
                                             "\"; the destination filename wasn't prefixed with either \"DF.\" or "
                                             "\"RF.\" Call support. (ForkTarget::Open)")
                << i;
        } else {
            EXPECT_EQ(result.code, 0) << i << ": " << S(result.message);
        }
    }
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        // Refused items never got a handle, so there is no content to compare for them.
        if (kCases[i].fork < 0) continue;
        // Each item wrote one fork, and the other must read as empty. This catches bytes that land
        // in both forks or in the wrong one.
        EXPECT_EQ(TempFolder::Read(Installed(names[i])), kCases[i].fork == 0 ? "bytes" : "") << i;
        EXPECT_EQ(ResourceFork(names[i]), kCases[i].fork == 1 ? "bytes" : "") << i;
    }
}

TEST_F(ForkTargetTest, OnlyADataForksLastThirtyTwoBytesAreATrailer)
{
    const std::string body = Data(100, 'a');
    struct Case {
        const char* what;
        std::string source;
        std::string data;
        std::string fork;  // what the written fork holds
        std::string info;  // type, creator and Finder flags
    };
    // Cutting and applying are independent: flags 0x2 set type and creator yet leave all 132 bytes
    // in the fork, while 0x04000009 cuts to 100 bytes and sets only the Finder flags. An item that
    // is nothing but a trailer ends as an empty fork with a full record.
    const Case kCases[] = {
        {"every flag", "DF.x", body + Trailer(0x04000000 | 0xB), body, kAll},
        {"trailer kept as data", "DF.x", body + Trailer(0x2), body + Trailer(0x2), kTypeCreator},
        {"Finder flags only", "DF.x", body + Trailer(0x04000009), body, kFlagsOnly},
        {"exactly the trailer", "DF.x", Trailer(0x0400000B), "", kAll},
        {"31 bytes are never examined", "DF.x", Trailer(0x3).substr(0, 31), Trailer(0x3).substr(0, 31), kNoInfo},
        {"another magic", "DF.x", body + Trailer(0x3, 0x5245563B), body + Trailer(0x3, 0x5245563B), kNoInfo},
        {"a trailer inside the item", "DF.x", Trailer(0x3) + body, Trailer(0x3) + body, kNoInfo},
        {"empty", "DF.x", "", "", kNoInfo},
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(kCases); ++i) names.push_back("item" + std::to_string(i));
    names.push_back("rsrc");
    ForkTarget* target = MakeTarget();
    Prepare(*target, names);
    for (std::size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_EQ(WriteFork(*target, names[i], kCases[i].source, kCases[i].data).code, 0) << kCases[i].what;
    // A resource fork is written whole and sets nothing.
    const std::string rsrc = body + Trailer(0x0400000B);
    // These bytes would be cut and applied in a data fork. Here all 132 must remain and no Finder
    // info may appear.
    EXPECT_EQ(WriteFork(*target, "rsrc", "RF.x", rsrc).code, 0);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        EXPECT_EQ(TempFolder::Read(Installed(names[i])), kCases[i].fork) << kCases[i].what;
        const std::string info = FinderInfo(names[i]);
        EXPECT_EQ(info.empty() ? kNoInfo : info, kCases[i].info) << kCases[i].what;
    }
    EXPECT_EQ(ResourceFork("rsrc"), rsrc);
    EXPECT_EQ(TempFolder::Read(Installed("rsrc")), "");
    const std::string info = FinderInfo("rsrc");
    EXPECT_EQ(info.empty() ? kNoInfo : info, kNoInfo);
}

TEST_F(ForkTargetTest, TheSameItemInAnyPiecesGivesTheSameForkAndFinderInfo)
{
    // The fake trailer ends the first 32- and 64-byte pieces: only the
    // item's own last 32 bytes may be taken for one.
    const std::string body = Trailer(0x1) + Trailer(0x0800000B) + Data(57, 'k');
    // The body is 32 + 32 + 57 = 121 bytes, so the first item has 153. In pieces of 10 its
    // trailer, bytes 121 to 152, is spread over four writes; in pieces of 32 it is split over two.
    // The target therefore can't judge by a single Write call. The third item ends in plain data
    // and must keep both inner trailers.
    const std::string items[] = {body + Trailer(0x0400000B), body + Trailer(0x2), body};
    const std::string forks[] = {body, body + Trailer(0x2), body};
    const std::string infos[] = {kAll, kTypeCreator, kNoInfo};
    const std::size_t kChunks[] = {0, 10, 31, 32, 33};
    std::vector<std::string> names;
    for (std::size_t item = 0; item < std::size(items); ++item)
        for (std::size_t chunk : kChunks) names.push_back("i" + std::to_string(item) + "c" + std::to_string(chunk));
    ForkTarget* target = MakeTarget();
    Prepare(*target, names);
    std::size_t at = 0;
    for (const std::string& item : items)
        for (std::size_t chunk : kChunks) {
            EXPECT_EQ(WriteFork(*target, names[at], "DF.item", item, chunk).code, 0) << names[at];
            // The same name is opened a second time for its resource fork. That must disturb
            // neither the data fork nor the Finder info set just before.
            EXPECT_EQ(WriteFork(*target, names[at], "RF.item", item, chunk).code, 0) << names[at];
            ++at;
        }
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    at = 0;
    for (std::size_t item = 0; item < std::size(items); ++item)
        for (std::size_t chunk : kChunks) {
            (void)chunk;
            // The data fork may lose its trailer, while the resource fork always equals the full
            // item.
            EXPECT_EQ(TempFolder::Read(Installed(names[at])), forks[item]) << names[at];
            EXPECT_EQ(ResourceFork(names[at]), items[item]) << names[at];
            const std::string info = FinderInfo(names[at]);
            EXPECT_EQ(info.empty() ? kNoInfo : info, infos[item]) << names[at];
            ++at;
        }
}

TEST_F(ForkTargetTest, CloseCountsTheAnnouncedSizeAndKeepsWhatWasWritten)
{
    struct Case {
        const char* source;
        uint32_t announced;
        std::string data;
        uint64_t added;
    };
    // Close adds the announced size rounded up to 4096-byte blocks: 5000 gives 8192, although the
    // 5 bytes written would fit in one block. Zero adds nothing and an exact 4096 stays 4096.
    const Case kCases[] = {{"DF.a", 5000, "short", 8192},   {"RF.a", 5000, "short", 8192},
                           {"DF.b", 0, "", 0},              {"DF.c", 4096, Data(4096, 'a'), 4096},
                           {"DF.d", 132, Data(100, 'a') + Trailer(0x1), 4096}};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(kCases); ++i) names.push_back("item" + std::to_string(i));
    ForkTarget* target = MakeTarget();
    Prepare(*target, names);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        RepackTarget::OpenResult open = target->Open(names[i].c_str(), kCases[i].source, kCases[i].announced, "", 0);
        ASSERT_EQ(open.result.code, 0) << S(open.result.message);
        ASSERT_TRUE(QFileSetFileSize(open.handle, kCases[i].announced));
        ASSERT_EQ(target->Write(open.handle, kCases[i].data.data(), static_cast<uint32_t>(kCases[i].data.size())).code, 0);
        // Taken after Write, so the difference covers Close alone.
        const uint64_t before = GetInstallerState().consumedDiskSpace;
        ASSERT_EQ(target->Close(open.handle).code, 0) << i;
        EXPECT_EQ(GetInstallerState().consumedDiskSpace - before, kCases[i].added) << i;
    }
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    // The file had been sized to 5000 bytes, so reading back exactly "short" shows that Close cut
    // it to what was written.
    EXPECT_EQ(TempFolder::Read(Installed("item0")), "short");
    EXPECT_EQ(ResourceFork("item1"), "short");
    EXPECT_EQ(TempFolder::Read(Installed("item2")), "");
    EXPECT_EQ(TempFolder::Read(Installed("item3")), Data(4096, 'a'));
    EXPECT_EQ(TempFolder::Read(Installed("item4")), Data(100, 'a'));
}

TEST_F(ForkTargetTest, AnAbortedItemIsEmptiedAndAddsNothing)
{
    ForkTarget* target = MakeTarget();
    Prepare(*target, {"gone", "next"});
    const char* const kSources[] = {"DF.gone", "RF.gone"};
    for (const char* source : kSources) {
        RepackTarget::OpenResult open = target->Open("gone", source, 64, "", 0);
        ASSERT_EQ(open.result.code, 0) << S(open.result.message);
        // 62 of the 64 announced bytes, ending in a trailer that sets everything, so any Finder
        // info found later would have come from the aborted item.
        const std::string data = Data(30, 'a') + Trailer(0x0400000B);
        ASSERT_EQ(target->Write(open.handle, data.data(), static_cast<uint32_t>(data.size())).code, 0);
        // One item at a time.
        EXPECT_EQ(target->Open("next", "DF.next", 1, "", 0).result.code, kResultError);
        EXPECT_EQ(target->Write(nullptr, "x", 1).code, kResultError);
        // The refused Open and the refused Write above must leave the current item usable, or this
        // Abort would fail.
        EXPECT_EQ(target->Abort(open.handle).code, 0) << source;
    }
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
    // The next item starts with nothing held back from the aborted one.
    EXPECT_EQ(WriteFork(*target, "next", "DF.next", "n").code, 0);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    EXPECT_EQ(TempFolder::Read(Installed("gone")), "");
    EXPECT_EQ(ResourceFork("gone"), "");
    const std::string info = FinderInfo("gone");
    EXPECT_EQ(info.empty() ? kNoInfo : info, kNoInfo);
    EXPECT_EQ(TempFolder::Read(Installed("next")), "n");
}

TEST(RepackTargetDefaults, ForkTargetAnswersAsAForkTarget)
{
    ForkTarget* target = ForkTarget::Create(ConflictResolution::Replace(), UninstallInfo::Normal());
    EXPECT_FALSE(target->TakesCompressedData());
    // The requested compression value comes back unchanged, even for a name with an extension.
    EXPECT_EQ(target->ShouldCompress("a.mp3", 0x201u), 0x201u);
    EXPECT_EQ(target->GetDurationFactor(), 1.0f);
    EXPECT_EQ(target->GetDiskSpaceFactor(), 1.0f);
    EXPECT_EQ(target->ConflictCheckTarget().code, 0);
    EXPECT_EQ(target->PreflightFile("x").code, 0);
    EXPECT_EQ(target->PostflightFile("x").code, 0);
    QFileHandle* compressor = nullptr;
    // Matches TakesCompressedData being false: there is no compressor to open, and the call must
    // report an error.
    EXPECT_EQ(target->OpenCompressor(10, 0, &compressor).code, kResultError);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
}

}  // namespace
}  // namespace Corvalde::Installer
