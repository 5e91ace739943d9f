// The BSDIFF40 applier and the run-length unpacker, against hostile data.
#include <gtest/gtest.h>

#include "Corvalde/Sys/Memory.h"
#include "Patch/Bsdiff.h"
#include "PatchBuilders.h"

using namespace PatchTest;
using Corvalde::Patch::ApplyBsdiff;

namespace {

// Runs ApplyBsdiff into a buffer with 16 guard bytes behind the target and checks that they
// survive, whether the patch is accepted or refused. The guards are cut off before returning, so
// callers compare out with the target alone.
bool Apply(const Bytes& patch, const Bytes& source, Bytes& out, std::size_t targetSize)
{
    out.assign(targetSize + 16, 0xEE);
    const bool ok = ApplyBsdiff(patch.data(), patch.size(), out.data(), targetSize, source.data(), source.size());
    for (std::size_t i = targetSize; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "wrote past the target at " << i;
    out.resize(targetSize);
    return ok;
}

}  // namespace

// A triple takes x difference bytes added to the source, then y extra bytes copied as they are,
// then moves the old position by z. With source ABCDEFGHIJ, the triple {2, 0, -2} writes AB and
// steps from 2 back to 0, so the next one writes AB again.
TEST(PatchBsdiff, AppliesTriples)
{
    const Bytes source = Text("ABCDEFGHIJ");
    Bytes out;
    struct Case {
        const char* what;
        Bytes patch;
        const char* expected;
    };
    const Case cases[] = {
        {"differences add to the source", Bsdiff({{3, 0, 0}}, {1, 1, 1}, {}, 3), "BCD"},
        {"extra bytes are copied", Bsdiff({{0, 3, 0}}, {}, Text("xyz"), 3), "xyz"},
        {"z moves the old position back", Bsdiff({{2, 0, SM(-2)}, {2, 0, 0}}, {0, 0, 0, 0}, {}, 4), "ABAB"},
        {"z moves it forward", Bsdiff({{1, 0, 4}, {1, 0, 0}}, {0, 0}, {}, 2), "AF"},
        {"bytes outside the source add nothing",
         Bsdiff({{0, 0, SM(-1)}, {3, 0, 5}, {4, 0, 0}}, {'a', 0, 0, 0, 0, 0, 'q'}, {}, 7), "aABHIJq"},
        {"empty target, empty blocks", Bsdiff({}, {}, {}, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Apply(c.patch, source, out, std::strlen(c.expected)));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
    }
}

// Each patch breaks one rule of the format. Besides staying inside its blocks and the target, a
// patch must use them up: leftover triples, difference bytes or extra bytes are refused even when
// the target is already complete.
TEST(PatchBsdiff, RefusesHostileData)
{
    const Bytes source = Text("ABCDEFGHIJ");
    // A bare header of 32 bytes; the first case cuts it to 31.
    Bytes header = Bsdiff({}, {}, {}, 3);
    struct Case {
        const char* what;
        Bytes patch;
        std::size_t targetSize;
    };
    Bytes badMagic = Bsdiff({{0, 3, 0}}, {}, Text("xyz"), 3);
    badMagic[7] = '1';
    Bytes negativeControl = Bsdiff({{0, 3, 0}}, {}, Text("xyz"), 3);
    // Byte 11 is the top byte of the control length's low word, so 0x80 sets its sign bit. Byte 19
    // below is the same place in the difference length.
    negativeControl[11] = 0x80;
    Bytes negativeDifference = Bsdiff({{3, 0, 0}}, {0, 0, 0}, {}, 3);
    negativeDifference[19] = 0x80;
    Bytes longBlocks = Bsdiff({{0, 3, 0}}, {}, Text("xyz"), 3);
    // Sets the low byte of the difference length to 255, while only 15 bytes follow the header: 12
    // of control and 3 of extra.
    longBlocks[16] = 0xFF;
    const Case cases[] = {
        {"shorter than the header", Bytes(header.begin(), header.begin() + 31), 3},
        {"another magic", badMagic, 3},
        {"negative control length", negativeControl, 3},
        {"negative difference length", negativeDifference, 3},
        {"blocks longer than the data", longBlocks, 3},
        {"target size differs", Bsdiff({{0, 3, 0}}, {}, Text("xyz"), 3), 4},
        {"x with the sign bit and magnitude 0", Bsdiff({{0x80000000u, 3, 0}}, {}, Text("xyz"), 3), 3},
        {"y with the sign bit", Bsdiff({{0, 0x80000003u, 0}}, {}, Text("xyz"), 3), 3},
        {"a triple left over", Bsdiff({{0, 3, 0}, {0, 0, 0}}, {}, Text("xyz"), 3), 3},
        {"control ends inside the target", Bsdiff({{0, 2, 0}}, {}, Text("xy"), 3), 3},
        {"x passes the target", Bsdiff({{4, 0, 0}}, {0, 0, 0, 0}, {}, 3), 3},
        {"difference block overrun", Bsdiff({{3, 0, 0}}, {0, 0}, Text("z"), 3), 3},
        {"y passes the target", Bsdiff({{0, 4, 0}}, {}, Text("wxyz"), 3), 3},
        {"extra block overrun", Bsdiff({{0, 3, 0}}, {}, Text("xy"), 3), 3},
        {"difference bytes left over", Bsdiff({{0, 3, 0}}, {1}, Text("xyz"), 3), 3},
        {"extra bytes left over", Bsdiff({{0, 3, 0}}, {}, Text("xyzw"), 3), 3},
        {"huge x", Bsdiff({{0x7FFFFFFFu, 0, 0}}, {}, {}, 3), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        // Apply checks its guard bytes here too, so a refused patch must not have written past the
        // target before it was found out.
        EXPECT_FALSE(Apply(c.patch, source, out, c.targetSize));
    }
}

TEST(PatchBsdiff, RandomEditsRoundTrip)
{
    // Source and target share most bytes; one triple per changed stretch.
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so each run tests the same data. The
    // comma expression advances the seed and returns its upper 16 bits, because the low bits of
    // such a generator repeat with short periods.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    for (int round = 0; round < 20; ++round) {
        Bytes source(1000 + next() % 5000);
        for (auto& b : source)
            b = uint8_t(next());
        Bytes target = source;
        for (int i = 0; i < 30; ++i)
            target[next() % target.size()] = uint8_t(next());
        // Growing by 0 to 299 bytes gives the patch an extra block in most rounds, and an empty
        // one when the number drawn is 0.
        target.resize(target.size() + next() % 300, 0x5A);
        Bytes out;
        ASSERT_TRUE(Apply(SimpleBsdiff(source, target), source, out, target.size()));
        EXPECT_EQ(out, target);
    }
}

// A record byte below 0x80 stands for that many zeros plus one, so 0x02 makes three. From 0x80 up,
// the low seven bits plus one count the literal bytes that follow: 0x82 copies three. Unpacking
// ends once the requested size is reached, in the middle of a record if need be.
TEST(PatchRle, UnpacksRecords)
{
    struct Case {
        const char* what;
        Bytes packed;
        std::size_t size;
        Bytes expected;
    };
    const Case cases[] = {
        {"literals", {0x82, 'a', 'b', 'c'}, 3, Text("abc")},
        {"zeros", {0x02}, 3, {0, 0, 0}},
        {"mixed", {0x80, 'x', 0x01, 0x81, 'y', 'z'}, 5, {'x', 0, 0, 'y', 'z'}},
        {"128 zeros from one byte", {0x7F}, 128, Bytes(128, 0)},
        {"output beyond the length is cut", {0x83, 'a', 'b', 'c', 'd', 0x05}, 2, Text("ab")},
        {"records after the length are ignored", {0x80, 'a', 0xFF}, 1, Text("a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The one guard byte shows that a record longer than the remaining room is cut at the
        // size.
        Bytes out(c.size + 1, 0xEE);
        ASSERT_TRUE(Corvalde::Patch::UnpackRunLength(c.packed.data(), c.packed.size(), out.data(), c.size));
        EXPECT_EQ(out[c.size], 0xEE);
        out.resize(c.size);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PatchRle, RefusesDamagedRecords)
{
    Bytes out(16);
    // 0x81 announces two literals and both are there, but the input ends with two of the three
    // requested bytes made.
    const Bytes shortInput = {0x81, 'a', 'b'};
    EXPECT_FALSE(Corvalde::Patch::UnpackRunLength(shortInput.data(), shortInput.size(), out.data(), 3));
    // 0x84 announces five literals and two follow. Those two would fill the output, yet the record
    // is refused: its literals must all be present in the input, even the ones that would be cut.
    const Bytes literalPastEnd = {0x84, 'a', 'b'};
    EXPECT_FALSE(Corvalde::Patch::UnpackRunLength(literalPastEnd.data(), literalPastEnd.size(), out.data(), 2));

    struct Case {
        const char* what;
        Bytes data;
        uint32_t headerBytes;
    };
    // The data opens with a little-endian length from which headerBytes is subtracted; the rest
    // must be at least 32, the size of a BSDIFF40 header. So 55 with 24 header bytes leaves 31 and
    // fails. The length is also held against what the records can yield: {0, 0, 0, 1} asks for
    // 16777216 bytes, while one record byte makes at most 128.
    const Case cases[] = {
        {"no length", {1, 2, 3}, 0},
        {"legacy length 10", {10, 0, 0, 0, 0x09}, 24},
        {"legacy length below header and BSDIFF40", {55, 0, 0, 0, 0x7F}, 24},
        {"new-style length below BSDIFF40", {31, 0, 0, 0, 0x7F}, 0},
        {"length beyond what the records can make", {0, 0, 0, 1, 0x7F}, 0},
        {"records end early", {40, 0, 0, 0, 0x10}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 99 to show that a failure sets the size to 0 rather than leaving it alone.
        std::size_t size = 99;
        EXPECT_EQ(Corvalde::Patch::UnpackBsd0(c.data.data(), c.data.size(), c.headerBytes, size), nullptr);
        EXPECT_EQ(size, 0u);
    }
    // 56 less 24 leaves 32, and 0x1F makes exactly 32 zeros. That they don't form a BSDIFF40
    // header doesn't matter at this stage.
    const Bytes good = {56, 0, 0, 0, 0x1F};
    std::size_t size = 0;
    uint8_t* unpacked = Corvalde::Patch::UnpackBsd0(good.data(), good.size(), 24, size);
    ASSERT_NE(unpacked, nullptr);
    EXPECT_EQ(size, 32u);
    // The unpacked buffer belongs to the caller and goes back through Memory::Free.
    Corvalde::Memory::Free(unpacked);
}
