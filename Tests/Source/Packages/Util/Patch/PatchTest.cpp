// Detection, the chunk readers and the two patch classes.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "Patch/Patch.h"
#include "PatchBuilders.h"

using namespace PatchTest;
using Corvalde::Patch::OpenPatchFromBuffer;
using PatchPtr = std::unique_ptr<Corvalde::Patch::Patch>;

namespace {

// The patch refers to the bytes: they must outlive it.
PatchPtr Open(const Bytes& data, const char** text = nullptr)
{
    // OpenPatchFromBuffer hands over ownership of the patch object, though not of the bytes it
    // reads from.
    return PatchPtr(OpenPatchFromBuffer(data.data(), data.size(), text));
}
// Deleted so that passing a temporary, as in Open(Legacy(...)), fails to compile instead of
// leaving the patch with dangling bytes. This is why the tests name their byte vectors first.
PatchPtr Open(Bytes&&, const char** = nullptr) = delete;

// Writes the size as given, without looking at fields, so tests can build chunks whose size is
// wrong.
Bytes Chunk(const char* tag, uint32_t size, const Bytes& fields = {})
{
    Bytes out;
    PutTag(out, tag);
    PutU32(out, size);
    Append(out, fields);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        Append(out, p);
    return out;
}

// 16 bytes that claim to be 100. The new-style cases below are still recognised in a buffer of 68
// bytes, so detection can't be using this size to step to the next chunk.
const Bytes kPtch = Chunk("PTCH", 100, Bytes(8, 0));
// Its size is right: 8 bytes of tag and size plus two digests of 16 make 40.
const Bytes kMd5 = Chunk("MD5_", 40, Bytes(32, 0));

// The place of a virtual operation in the table, from its pointer to member
// (the Itanium form: offset into the table plus 1).
template <class F>
std::size_t SlotOf(F member)
{
    // Copies just the first word of the pointer to member, the one that holds the offset. With
    // 8-byte pointers slot 2 is stored as 17, and (17 - 1) / 8 gives 2. It works for virtual
    // functions alone; for others that word is the function's address.
    uintptr_t raw = 0;
    std::memcpy(&raw, &member, sizeof raw);
    return (raw - 1) / sizeof(void*);
}

}  // namespace

// Covers how a buffer is classified and which text explains a refusal. The text depends on the
// order of the checks: a new-style patch is asked for MD5_ first and then for XFRM, and a legacy
// header has its version checked before its type.
TEST(PatchDetect, DetectionTexts)
{
    struct Case {
        const char* what;
        Bytes data;
        const char* text;  // "" when a patch is recognised
        const char* kind;
    };
    const Bytes xfrm = Chunk("XFRM", 12, Text("COPY"));
    // Several cases damage the chunk walk. A chunk of size 0 would never let it advance, an XFRM
    // of size 8 has no room for its transform tag, and one of size 200 reaches past the buffer.
    // All three count as a missing transform chunk. The order of the chunks is free: PTCH may even
    // come last.
    const Case cases[] = {
        {"new style", Cat({kPtch, kMd5, xfrm}), "", "v2patch"},
        {"chunks in another order", Cat({xfrm, kMd5, kPtch}), "", "v2patch"},
        {"no MD5_", Cat({kPtch, xfrm}), "New style patch - couldn't find MD5 chunk", nullptr},
        {"no XFRM", Cat({kPtch, kMd5, Bytes(16, 0)}), "New style patch - couldn't find transform chunk", nullptr},
        {"size 0 before XFRM", Cat({kPtch, kMd5, Chunk("JUNK", 0), xfrm}),
         "New style patch - couldn't find transform chunk", nullptr},
        {"XFRM of size 8", Cat({kPtch, kMd5, Chunk("XFRM", 8, Text("COPY"))}),
         "New style patch - couldn't find transform chunk", nullptr},
        {"XFRM past the buffer", Cat({kPtch, kMd5, Chunk("XFRM", 200, Text("COPY"))}),
         "New style patch - couldn't find transform chunk", nullptr},
        {"MD5_ cut short", Cat({kPtch, xfrm, Chunk("MD5_", 40, Bytes(8, 0))}),
         "New style patch - couldn't find MD5 chunk", nullptr},
        {"empty", {}, "Failed to read old-style header - too short?", nullptr},
        {"20 bytes", Bytes(20, 0x11), "Failed to read old-style header - too short?", nullptr},
        {"legacy", Legacy(1, {}, 0, {}), "", "legacy"},
        {"legacy header size", Legacy(1, {}, 0, {}, 4, 25), "Old style patch - header size mismatch", nullptr},
        {"version 3, bad type too", Legacy(3, {}, 0, {}, 3), "Old style patch - version mismatch", nullptr},
        {"legacy type 8", Legacy(8, {}, 0, {}), "Old style patch - Invalid flag for transform type", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as "unset" because success must also write the text, as an empty string.
        const char* text = "unset";
        PatchPtr patch = Open(c.data, &text);
        EXPECT_STREQ(text, c.text);
        ASSERT_EQ(patch != nullptr, c.kind != nullptr);
        if (patch) {
            EXPECT_STREQ(patch->GetKindName(), c.kind);
        }
    }
}

// Reads the fields through each chunk reader on its own, then shortens the buffer to find the
// exact length each one needs.
TEST(PatchDetect, ChunkReaders)
{
    Bytes ptch;
    PutTag(ptch, "PTCH");
    // A wrong chunk size doesn't disturb ReadPatchSizes, which needs only the 16 bytes of the
    // chunk's fields.
    PutU32(ptch, 999);
    PutU32(ptch, 7);
    PutU32(ptch, 9);
    Bytes md5 = Chunk("MD5_", 40);
    for (int i = 0; i < 32; ++i)
        md5.push_back(uint8_t(i));
    const Bytes data = Cat({ptch, md5});

    uint32_t source = 0, target = 0;
    ASSERT_TRUE(Corvalde::Patch::ReadPatchSizes(data.data(), data.size(), source, target));
    EXPECT_EQ(source, 7u);
    EXPECT_EQ(target, 9u);
    uint8_t digests[32] = {};
    ASSERT_TRUE(Corvalde::Patch::ReadPatchDigests(data.data(), data.size(), digests));
    // Byte 31 is the last of the second digest, so this shows that both were copied.
    EXPECT_EQ(digests[31], 31);
    std::size_t at = 0;
    ASSERT_TRUE(Corvalde::Patch::FindPatchChunk(data.data(), data.size(), Corvalde::Patch::kTagMd5, at));
    EXPECT_EQ(at, 16u);

    // One byte short of either chunk's fields fails.
    EXPECT_FALSE(Corvalde::Patch::ReadPatchDigests(data.data(), data.size() - 1, digests));
    // The target size ends at byte 16, so with 15 at hand the read must fail.
    EXPECT_FALSE(Corvalde::Patch::ReadPatchSizes(data.data(), 15, source, target));
}

// The first bytes of a patch that arrives in pieces: the transform chunk
// may reach past them, never past the whole patch.
TEST(PatchDetect, HeaderOfAPatchInPieces)
{
    const Bytes target = Text("the whole new file");
    // The empty source gives the two stored digests different values, which lets the check at the
    // end tell which one was read.
    const Bytes v2 = V2("COPY", {}, target, target);
    const Bytes legacy = Legacy(1, {}, uint32_t(target.size()), target);
    struct Case {
        const char* what;
        const Bytes* data;
        std::size_t atHand;
        uint64_t total;
        bool found;
        uint32_t offset;
        uint64_t length;
    };
    // Two lengths matter: atHand bounds what can be read, total bounds what the chunks may claim.
    // 68 bytes are enough for a new-style header even though none of the data has arrived, and a
    // total one byte too small makes the same header fail. The legacy case uses a total of 2^31,
    // one more than a signed 32-bit number holds, and the data length is that minus 24.
    const Case cases[] = {
        {"whole", &v2, v2.size(), v2.size(), true, 68, target.size()},
        {"its header alone", &v2, 68, v2.size(), true, 68, target.size()},
        {"one byte short of the transform tag", &v2, 67, v2.size(), false, 0, 0},
        {"the transform past the whole patch", &v2, 68, v2.size() - 1, false, 0, 0},
        {"legacy", &legacy, 24, uint64_t(1) << 31, true, 24, (uint64_t(1) << 31) - 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Corvalde::Patch::PatchHeader header;
        const char* text = "unset";
        ASSERT_EQ(Corvalde::Patch::ReadPatchHeader(c.data->data(), c.atHand, c.total, header, &text), c.found);
        if (!c.found) {
            EXPECT_STREQ(text, "New style patch - couldn't find transform chunk");
            continue;
        }
        // Both containers report the same tag, though legacy stores type byte 1 and the new style
        // stores the letters COPY.
        EXPECT_EQ(header.tag, Corvalde::Patch::kTagCopy);
        EXPECT_EQ(header.targetSize, target.size());
        EXPECT_EQ(header.dataOffset, c.offset);
        EXPECT_EQ(header.dataLength, c.length);
    }
    Corvalde::Patch::PatchHeader header;
    // The text argument can be left out.
    ASSERT_TRUE(Corvalde::Patch::ReadPatchHeader(v2.data(), 68, v2.size(), header));
    EXPECT_TRUE(header.newStyle);
    // targetDigest must be the second digest of the MD5_ chunk; the first belongs to the source.
    EXPECT_EQ(Bytes(header.targetDigest, header.targetDigest + 16), Md5Of(target));
}

// Code already compiled against this class calls through table positions, so adding, removing or
// reordering a virtual operation before any of these would make it call the wrong one. New
// operations have to go after the last.
TEST(PatchDetect, VirtualOperationsKeepTheirPlaces)
{
    using Corvalde::Patch::Patch;
    EXPECT_EQ(SlotOf(&Patch::GetSourceSize), 2u);
    EXPECT_EQ(SlotOf(&Patch::GetTargetSize), 3u);
    EXPECT_EQ(SlotOf(&Patch::GetTransformTag), 4u);
    EXPECT_EQ(SlotOf(&Patch::GetKindName), 5u);
    EXPECT_EQ(SlotOf(&Patch::GetTransformData), 6u);
    EXPECT_EQ(SlotOf(&Patch::GetDataOffset), 7u);
    EXPECT_EQ(SlotOf(&Patch::Apply), 8u);
    EXPECT_EQ(SlotOf(&Patch::Verify), 9u);
}

TEST(PatchDetect, TypeTagsAndNullStream)
{
    using namespace Corvalde::Patch;
    // The known types are single bits, but they don't combine: 3 isn't COPY plus BSDP, it has no
    // tag. A byte without a transform gives 0.
    const std::pair<uint8_t, uint32_t> table[] = {{1, kTagCopy}, {2, kTagBsdp}, {4, kTagBsd0}, {16, kTagCpog},
                                                  {32, kTagCoup}, {0, 0},       {3, 0},        {64, 0}};
    for (auto [byte, tag] : table)
        EXPECT_EQ(PatchTypeTag(byte), tag) << int(byte);
    // Tags are the four letters read as a little-endian number: P is 0x50 in the lowest byte and H
    // is 0x48 in the highest.
    EXPECT_EQ(kTagPtch, 0x48435450u);
    uint8_t buffer[4] = {};
    // Asking for four bytes yields none, so readers see an immediate end of data.
    EXPECT_EQ(NullStream.Read(0, buffer, 4), 0u);
}

// Applies the same change through each legacy transform. COPY and CPOG carry the complete target
// as payload, BSDP carries a BSDIFF40 patch, and BSD0 the same patch run-length packed.
TEST(PatchLegacy, AppliesEachTransform)
{
    const Bytes source = Text("the old contents of a file");
    const Bytes target = Text("the new contents of the file, longer");
    const Bytes bsdiff = SimpleBsdiff(source, target);
    struct Case {
        const char* what;
        Bytes patch;
    };
    const Case cases[] = {
        {"COPY", Legacy(1, source, uint32_t(target.size()), target)},
        {"CPOG", Legacy(16, source, uint32_t(target.size()), target)},
        {"BSDP", Legacy(2, source, uint32_t(target.size()), bsdiff)},
        {"BSD0", Legacy(4, source, uint32_t(target.size()), Bsd0(bsdiff, 24))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchPtr patch = Open(c.patch);
        ASSERT_TRUE(patch);
        EXPECT_EQ(patch->GetSourceSize(), source.size());
        EXPECT_EQ(patch->GetTargetSize(), target.size());
        EXPECT_EQ(patch->GetDataOffset(), 24u);
        // Three bytes more than needed: a legacy patch accepts a larger capacity and fills only
        // the target size, so the comparison below leaves the tail out.
        Bytes out(target.size() + 3, 0xEE);
        ASSERT_TRUE(patch->Apply(source.data(), source.size(), out.data(), out.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(target.size())), target);
        // The one-call form opens and applies the patch itself. It takes the output before the
        // source, the reverse of the order in Apply.
        EXPECT_TRUE(Corvalde::Patch::ApplyPatchFromBuffer(c.patch.data(), c.patch.size(), out.data(), out.size(),
                                                          source.data(), source.size()));
    }
}

// All of these patches open without complaint, since opening looks at the header alone; the
// payload, the source and the capacity are judged in Apply.
TEST(PatchLegacy, RefusesWhatDoesNotFit)
{
    const Bytes source = Text("source bytes");
    const Bytes target = Text("target");
    struct Case {
        const char* what;
        Bytes patch;
        Bytes source;
        std::size_t capacity;
    };
    Bytes changedSource = source;
    // Flips one bit and keeps the size, so the CRC is the only check that can notice.
    changedSource[0] ^= 1;
    // The 6-byte payload is tried against target sizes 3 and 9, because COPY needs an exact match.
    // The second BSD0 case stores its length without the 24 that legacy patches include: the
    // 50-byte patch is then read as 26 bytes, below the 32 of a BSDIFF40 header.
    const Case cases[] = {
        {"COPY payload longer than its target", Legacy(1, source, 3, target), source, 64},
        {"COPY payload shorter than its target", Legacy(1, source, 9, target), source, 64},
        {"capacity below the target size", Legacy(1, source, 6, target), source, 5},
        {"source of another size", Legacy(1, source, 6, target), Text("source"), 64},
        {"source with another CRC", Legacy(1, source, 6, target), changedSource, 64},
        {"COUP", Legacy(32, source, 6, target), source, 64},
        {"BSD0 unpacked length 10", Legacy(4, source, 6, {10, 0, 0, 0, 0x85, 1, 2, 3, 4, 5, 6}), source, 64},
        {"BSD0 without room for BSDIFF40", Legacy(4, source, 6, Bsd0(SimpleBsdiff(source, target), 0)), source, 64},
        {"BSDP shorter than its header", Legacy(2, source, 6, Text("BSDIFF40")), source, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchPtr patch = Open(c.patch);
        ASSERT_TRUE(patch);
        // One byte more than the largest capacity, so out[c.capacity] exists in every case.
        Bytes out(65, 0xEE);
        EXPECT_FALSE(patch->Apply(c.source.data(), c.source.size(), out.data(), c.capacity));
        EXPECT_EQ(out[c.capacity], 0xEE) << "wrote past the capacity";
    }
}

TEST(PatchLegacy, VerifyNamesBothChecksums)
{
    const Bytes source = Text("abc");
    const Bytes bytes = Legacy(1, source, 1, Text("x"));
    PatchPtr patch = Open(bytes);
    ASSERT_TRUE(patch);
    EXPECT_TRUE(patch->Verify(source.data(), source.size(), nullptr));
    Corvalde::STL::String message;
    // Same length as the real source, so the mismatch comes from the checksum and not from the
    // size.
    EXPECT_FALSE(patch->Verify("abd", 3, &message));
    char expected[128];
    // Both checksums are printed as eight lowercase hex digits with leading zeros.
    std::snprintf(expected, sizeof expected, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                  Corvalde::Hash::CRC32("abc", 3, 0), Corvalde::Hash::CRC32("abd", 3, 0));
    EXPECT_EQ(message, expected);
}

// Runs the new-style transforms and checks the accessors against the fixed layout. COPY differs
// from its legacy form: it carries no data and its result is the source itself, which is why that
// row expects source.
TEST(PatchV2, AppliesEachTransform)
{
    const Bytes source = Text("version one of the data, with a common tail");
    const Bytes target = Text("version two of the data! with a common tail...");
    const Bytes bsdiff = SimpleBsdiff(source, target);
    for (auto [tag, data, expected] : {std::tuple{"BSDP", bsdiff, target}, std::tuple{"BSD0", Bsd0(bsdiff, 0), target},
                                       std::tuple{"COPY", Bytes{}, source}}) {
        SCOPED_TRACE(tag);
        const Bytes bytes = V2(tag, source, expected, data);
        PatchPtr patch = Open(bytes);
        ASSERT_TRUE(patch);
        EXPECT_EQ(patch->GetTransformTag(), Corvalde::Patch::MakeTag({tag[0], tag[1], tag[2], tag[3], 0}));
        EXPECT_EQ(patch->GetDataOffset(), 16u + 40u + 12u);
        uint32_t length = 0;
        // The pointer leads straight into the caller's buffer, not to a copy, so it's valid only
        // while bytes lives.
        EXPECT_EQ(patch->GetTransformData(length), bytes.data() + 68);
        EXPECT_EQ(length, data.size());
        Bytes copied(length);
        // The caller provides the room; GetTransformData reports how much is needed.
        Corvalde::Patch::PatchCopyData(*patch, copied.data());
        EXPECT_EQ(copied, data);
        // Exactly the target size, because a new-style BSDP patch takes the capacity as its target
        // size and refuses a different one.
        Bytes out(expected.size());
        ASSERT_TRUE(patch->Apply(source.data(), source.size(), out.data(), out.size()));
        EXPECT_EQ(out, expected);
    }
}

TEST(PatchV2, RefusedApplies)
{
    const Bytes source = Text("0123456789");
    Bytes out(32, 0xEE);
    const Bytes copyBytes = V2("COPY", source, source, {});
    PatchPtr copy = Open(copyBytes);
    ASSERT_TRUE(copy);
    // COPY needs room for all ten source bytes. With nine it fails before writing, as the
    // untouched first byte shows.
    EXPECT_FALSE(copy->Apply(source.data(), source.size(), out.data(), source.size() - 1));
    EXPECT_EQ(out[0], 0xEE);
    // A new-style patch opens with whatever transform tag it holds, even an unknown one, and is
    // refused in Apply. CPOG is among them although legacy patches support it.
    for (const char* tag : {"CPOG", "COUP", "ABCD"}) {
        const Bytes bytes = V2(tag, source, source, source);
        PatchPtr patch = Open(bytes);
        ASSERT_TRUE(patch) << tag;
        EXPECT_FALSE(patch->Apply(source.data(), source.size(), out.data(), source.size())) << tag;
    }
    // A BSDIFF40 target size other than the capacity fails.
    const Bytes bsdpBytes = V2("BSDP", source, source, SimpleBsdiff(source, source));
    PatchPtr bsdp = Open(bsdpBytes);
    ASSERT_TRUE(bsdp);
    // The patch makes ten bytes and the capacity is eleven. Legacy patches accept spare room, but
    // here the two must be equal.
    EXPECT_FALSE(bsdp->Apply(source.data(), source.size(), out.data(), source.size() + 1));
}

// Verify hashes the source alone and compares it with the first stored digest; the target digest
// plays no part.
TEST(PatchV2, VerifyComparesTheSourceMd5)
{
    const Bytes source = Text("abc");
    const Bytes bytes = V2("COPY", source, source, {});
    PatchPtr patch = Open(bytes);
    ASSERT_TRUE(patch);
    EXPECT_TRUE(patch->Verify(source.data(), source.size(), nullptr));
    Corvalde::STL::String message;
    EXPECT_FALSE(patch->Verify("abd", 3, &message));
    // MD5("abc") and MD5("abd").
    EXPECT_EQ(message, "(MD5 mismatch: expected 0x900150983CD24FB0D6963F7D28E17F72, actual "
                       "0x4911E516E5AA21D327512E0C8B197616.)");
}

// VerifyAndApply checks the source beside the transform (on a thread from
// 1 MiB) and digests the target as it is written: the same outcomes and
// texts as Verify, Apply and an MD5 one after the other, with a wrong
// source named first even when the transform fails too.
TEST(PatchCheckedApply, SameOutcomesAsTheChecksInTurn)
{
    using Corvalde::Patch::CheckedApply;
    // 3000 bytes stay below the 1 MiB from which the source check moves to a thread, and 3 MiB
    // lies above it, so the same cases run both ways.
    for (const std::size_t size : {std::size_t(3000), std::size_t(3) << 20}) {
        Bytes source(size), target(size + 777);
        // The i / 251 term shifts the pattern as it goes; i * 7 alone would repeat after 256
        // bytes, and a block read from the wrong place could go unnoticed.
        for (std::size_t i = 0; i < size; ++i) source[i] = uint8_t(i * 7 + i / 251);
        // Flips the lowest bit at every 4099th position and leaves the other source bytes alone;
        // the 777 bytes beyond the source are new.
        for (std::size_t i = 0; i < target.size(); ++i) target[i] = uint8_t(i < size ? source[i] ^ (i % 4099 == 0) : i);
        // Several triples, so digest pieces meet triple borders.
        const std::size_t half = size / 2;
        Bytes difference(size), extra(target.begin() + long(size), target.end());
        for (std::size_t i = 0; i < size; ++i) difference[i] = uint8_t(target[i] - source[i]);
        // The first triple covers half of the source and has no extra bytes, the second covers the
        // rest and appends the 777 new ones. Both leave the old position where it is.
        const Bytes bsdiff = Bsdiff({{uint32_t(half), 0, 0}, {uint32_t(size - half), uint32_t(extra.size()), 0}},
                                    difference, extra, uint32_t(target.size()));
        // Drops the last ten extra bytes while the header and triples still ask for them, so the
        // transform fails late, after most of the target could have been written.
        const Bytes cut(bsdiff.begin(), bsdiff.end() - 10);
        Bytes damaged = source;
        // Damages the very last byte, so the mismatch shows only if the check covers the source to
        // its end.
        damaged[size - 1] ^= 0x40;
        // source and expected are references to the vectors of this round, which outlive the
        // table; the patch is held by value because each one is built in place.
        struct Case {
            const char* what;
            Bytes patch;
            const Bytes& source;
            const Bytes& expected;
            CheckedApply outcome;
        };
        const Case cases[] = {
            {"BSDP", V2("BSDP", source, target, bsdiff), source, target, CheckedApply::kApplied},
            {"BSD0", V2("BSD0", source, target, Bsd0(bsdiff, 0)), source, target, CheckedApply::kApplied},
            {"COPY", V2("COPY", source, source, {}), source, source, CheckedApply::kApplied},
            {"legacy BSDP", Legacy(2, source, uint32_t(target.size()), bsdiff), source, target,
             CheckedApply::kApplied},
            {"damaged source", V2("BSDP", source, target, bsdiff), damaged, target, CheckedApply::kSourceMismatch},
            {"damaged patch", V2("BSDP", source, target, cut), source, target, CheckedApply::kNotApplied},
            {"both damaged", V2("BSDP", source, target, cut), damaged, target, CheckedApply::kSourceMismatch},
            {"legacy, damaged source", Legacy(2, source, uint32_t(target.size()), bsdiff), damaged, target,
             CheckedApply::kSourceMismatch},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << size << " bytes");
            PatchPtr patch = Open(c.patch);
            ASSERT_TRUE(patch);
            Bytes out(c.expected.size(), 0xEE);
            Corvalde::STL::String message, expectedMessage;
            uint8_t digest[16] = {};
            EXPECT_EQ(Corvalde::Patch::VerifyAndApply(*patch, c.source.data(), c.source.size(), out.data(), out.size(),
                                                      &message, digest),
                      c.outcome);
            // The output and the digest are compared only after success. With other outcomes the
            // buffer may hold part of a target, so callers must not use it.
            if (c.outcome == CheckedApply::kApplied) {
                EXPECT_TRUE(out == c.expected);
                // The digest handed back is that of the written target, for legacy patches too,
                // although these store no MD5.
                EXPECT_EQ(Bytes(digest, digest + 16), Md5Of(c.expected));
            }
            // A damaged patch with an intact source still verifies, so kNotApplied goes with true
            // here; false belongs to kSourceMismatch alone.
            EXPECT_EQ(patch->Verify(c.source.data(), c.source.size(), &expectedMessage),
                      c.outcome != CheckedApply::kSourceMismatch);
            // Both messages start empty, so this also requires that no text is left behind when
            // the source is right but the transform fails.
            EXPECT_EQ(message, expectedMessage);
            // Without a digest the result is the same.
            Bytes again(c.expected.size(), 0xEE);
            // The message may be null as well as the digest, and neither changes the outcome.
            EXPECT_EQ(Corvalde::Patch::VerifyAndApply(*patch, c.source.data(), c.source.size(), again.data(),
                                                      again.size(), nullptr, nullptr),
                      c.outcome);
            if (c.outcome == CheckedApply::kApplied) {
                EXPECT_TRUE(again == c.expected);
            }
        }
    }
}
