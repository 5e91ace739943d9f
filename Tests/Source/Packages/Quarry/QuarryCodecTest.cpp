// Compression dispatch and codecs: exact encodings, the choice between
// methods, round trips of every method, and damaged blocks.
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/ThreadPool.h"
#include "ImplodeStreamWriter.h"
#include "Quarry/SComp.h"

namespace {

namespace SComp = System_SComp;
using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<SComp::CompressionPair>;

// Checks block compression from both ends: what Compress writes for known input, which method it
// keeps from a list, and what Decompress does with good, cut and mutated blocks. Seeded generators
// supply the data, and CompressWith and DecompressTo wrap the two calls with capacities the tests
// control. Some tests call single codecs instead; these take a stream without the leading method
// byte. Because codec state is kept per thread, the later tests push the same sectors through one
// thread, several threads and a pool, and expect identical bytes.
Bytes RandomBytes(std::size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(random());
    return out;
}

// Text-like data with zero runs, compressible by every method.
Bytes MixedBytes(std::size_t n, uint32_t seed)
{
    // The seed fixes the whole sequence, so a test that names a size and a seed gets the same
    // bytes on each run.
    std::mt19937 random(seed);
    static const char* const words[] = {"archive ", "sector ", "install ", "patch ", "block ", "table "};
    Bytes out;
    while (out.size() < n) {
        // About one draw in seven appends a run of 0 to 299 zeros; the others append a word of six
        // to eight characters.
        if (random() % 7 == 0) {
            out.insert(out.end(), random() % 300, 0);
        } else {
            const char* w = words[random() % 6];
            out.insert(out.end(), w, w + std::strlen(w));
        }
    }
    // The last run or word can go past n, so the surplus is cut to give exactly the size asked
    // for.
    out.resize(n);
    return out;
}

// Outcome of one Compress call. When ok is set, data is the whole block: a method byte and its
// stream, or the bare input bytes if nothing made them smaller. A block as long as its input is
// therefore a stored one, and its first byte is not a method.
struct Compressed {
    bool ok;
    Bytes data;
    bool noIntegrity;
};

Compressed CompressWith(const Pairs& pairs, const Bytes& in)
{
    // The capacity is one byte more than the input, so a stored result fits with room to spare,
    // and even an empty input gets a real output buffer.
    Compressed result{false, Bytes(in.size() + 1), false};
    // Goes in as the capacity and comes back as the size of the block.
    uint32_t length = uint32_t(result.data.size());
    result.ok = SComp::Compress(result.data.data(), length, result.noIntegrity, in.data(), uint32_t(in.size()),
                                uint32_t(pairs.size()), pairs.data());
    // A failed call leaves data empty, so no test can mistake leftover buffer bytes for a block.
    result.data.resize(result.ok ? length : 0);
    return result;
}

// Decompresses into a heap block of exactly the expected size, so that an
// overrun is an AddressSanitizer report.
bool DecompressTo(const Bytes& block, uint32_t expected, Bytes& out)
{
    // This fill is what the caller sees after a failure: expected bytes of 0xCC, with no partial
    // output from the decoder.
    out.assign(expected, 0xCC);
    uint32_t length = expected;
    // An expected size of zero passes a null target, so a decoder that writes even one byte would
    // fault.
    auto* target = expected != 0 ? new uint8_t[expected] : nullptr;
    const bool ok = SComp::Decompress(target, length, block.data(), uint32_t(block.size()));
    // length now holds what was produced, which may be less than expected, so only that many bytes
    // are copied out.
    if (ok) out.assign(target, target + length);
    delete[] target;
    return ok;
}

Bytes Hex(const std::string& text)
{
    // Two digits make one byte, so "2000001000" gives five bytes. The loop stops before an
    // unpaired last digit, which is dropped.
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The second member is the level byte. Zero means zlib's default level; the tests that need levels
// 1 and 2 build their own pairs.
const SComp::CompressionPair kZlib{SComp::kMethodZlib, 0};
const SComp::CompressionPair kBzip2{SComp::kMethodBzip2, 0};
const SComp::CompressionPair kLzma{SComp::kMethodLzma, 0};
const SComp::CompressionPair kSparse{SComp::kMethodSparse, 0};
const SComp::CompressionPair kSparseZlib{SComp::kMethodSparseZlib, 0};
const SComp::CompressionPair kSparseBzip2{SComp::kMethodSparseBzip2, 0};
const SComp::CompressionPair kImplode{SComp::kMethodImplode, 0};

// ---------------------------------------------------------------------------

TEST(QuarryCodec, ZeroSectorHasTheExactSparseForm)
{
    const Bytes zeros(4096, 0);
    const Compressed c = CompressWith({kSparse}, zeros);
    ASSERT_TRUE(c.ok);
    // Method byte 0x20, the length 4096 as four big-endian bytes, then zero-run records. A record
    // below 0x80 stands for its value plus 3 zeros, so 0x7F is 130 and 31 of them cover 4030. The
    // remaining 66 zeros are 0x3F, which is 63 + 3. The whole sector takes 37 bytes.
    const Bytes expected = Concat({Hex("2000001000"), Bytes(31, 0x7F), Hex("3f")});
    EXPECT_EQ(c.data, expected);
    // The sparse form carries no checksum, so Compress reports that the block cannot vouch for
    // itself.
    EXPECT_TRUE(c.noIntegrity);
    Bytes back;
    ASSERT_TRUE(DecompressTo(c.data, 4096, back));
    EXPECT_EQ(back, zeros);
}

TEST(QuarryCodec, RandomSectorIsStoredAndFlagged)
{
    const Bytes random = RandomBytes(4096, 1);
    // A single method and the full list must both give up: random bytes do not shrink, so the
    // input comes back unchanged, without a method byte, and flagged as having no integrity check.
    for (const Pairs& list : {Pairs{kZlib}, Pairs{kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kSparseBzip2}}) {
        const Compressed c = CompressWith(list, random);
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.data, random);
        EXPECT_TRUE(c.noIntegrity);
    }
}

TEST(QuarryCodec, NoPairsCopiesWithoutFlag)
{
    const Bytes text = MixedBytes(1000, 2);
    // With an empty list nothing is tried. The bytes are the same as for a stored block, but the
    // flag stays clear, unlike the case where methods were tried and failed to gain.
    const Compressed c = CompressWith({}, text);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.data, text);
    EXPECT_FALSE(c.noIntegrity);
}

// When zlib and bzip2 give the same total size, the later pair is kept.
TEST(QuarryCodec, LaterPairWinsATie)
{
    bool found = false;
    // A tie cannot be built directly, so inputs of 200 to 2993 bytes are tried until zlib and
    // bzip2 agree in length.
    for (uint32_t seed = 0; seed < 400 && !found; ++seed) {
        const Bytes in = MixedBytes(200 + seed * 7, seed);
        Bytes a(in.size()), b(in.size());
        // One byte less than the input, because the method byte has to fit in front of the stream.
        // A stream that needs all of the input's size would make the block no smaller.
        uint32_t la = uint32_t(in.size() - 1), lb = la;
        if (!SComp::ZlibCompress(a.data(), la, in.data(), uint32_t(in.size()), 0) ||
            !SComp::Bzip2Compress(b.data(), lb, in.data(), uint32_t(in.size())) || la != lb ||
            la >= in.size() - 1)
            continue;
        found = true;
        const Compressed zb = CompressWith({kZlib, kBzip2}, in);
        ASSERT_TRUE(zb.ok);
        // The codecs were called directly, so the block is one byte longer than la: the method
        // byte.
        EXPECT_EQ(zb.data.size(), la + 1);
        EXPECT_EQ(zb.data[0], SComp::kMethodBzip2);
        // Reversing the list must reverse the winner, which shows that the order decides and not a
        // preference for one method.
        const Compressed bz = CompressWith({kBzip2, kZlib}, in);
        ASSERT_TRUE(bz.ok);
        EXPECT_EQ(bz.data[0], SComp::kMethodZlib);
        EXPECT_FALSE(zb.noIntegrity);
    }
    ASSERT_TRUE(found) << "no input gave zlib and bzip2 results of equal length";
}

TEST(QuarryCodec, SmallestResultIsChosen)
{
    const Bytes text = MixedBytes(4096, 3);
    std::size_t smallest = text.size();
    uint8_t best = 0;
    for (const auto& pair : {kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kSparseBzip2}) {
        const Compressed c = CompressWith({pair}, text);
        ASSERT_TRUE(c.ok);
        // The comparison includes equality so that a later method replaces an earlier one of the
        // same size, the same tie rule as Compress. With a plain less-than, best could name the
        // wrong method after a tie.
        if (c.data.size() <= smallest) {
            smallest = c.data.size();
            best = pair.method;
        }
    }
    const Compressed all = CompressWith({kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kSparseBzip2}, text);
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.data.size(), smallest);
    EXPECT_EQ(all.data[0], best);
}

TEST(QuarryCodec, DecompressLengthRules)
{
    // The block's length is judged before its first byte. Equal to the expected size means stored,
    // so random first bytes are harmless; only a shorter block is read as a method byte and a
    // stream.
    const Bytes data = RandomBytes(100, 4);
    Bytes out;
    EXPECT_TRUE(DecompressTo(data, 100, out));  // as long as expected: stored
    EXPECT_EQ(out, data);
    EXPECT_FALSE(DecompressTo(data, 99, out));  // longer than expected
    EXPECT_FALSE(DecompressTo(Bytes{}, 100, out));
}

// The last record (130 zeros) is cut to the 2 bytes left before the declared
// length.
TEST(QuarryCodec, SparseRecordIsCutAtTheDeclaredLength)
{
    const Bytes literal = RandomBytes(38, 5);
    // Declares 0x12C = 300 bytes. Two 0x7F records give 260 zeros, and 0xA5 has the top bit set,
    // so it is a literal of 0x25 + 1 = 38 bytes, which makes 298. The final 0x7F would add 130 but
    // only 2 remain.
    const Bytes block = Concat({Hex("20"), Hex("0000012c"), Hex("7f7f"), Hex("a5"), literal, Hex("7f")});
    Bytes out;
    ASSERT_TRUE(DecompressTo(block, 300, out));
    EXPECT_EQ(out, Concat({Bytes(260, 0), literal, Bytes(2, 0)}));
}

TEST(QuarryCodec, UnknownMethodBytesFailWithTheirText)
{
    for (uint8_t method : {0x31, 0x04, 0x01, 0x21, 0xFF}) {
        // The chain is cleared first, so a record found afterwards must come from this call and
        // not from an earlier method.
        Corvalde::Error::SetChain(nullptr);
        // Fifty bytes against an expected 100: the block has to be shorter than the expected size,
        // or its first byte would not be taken as a method.
        Bytes block(50, 0x55);
        block[0] = method;
        Bytes out;
        EXPECT_FALSE(DecompressTo(block, 100, out));
        const Corvalde::Error::Record* r = Corvalde::Error::GetChain();
        ASSERT_NE(r, nullptr) << int(method);
        EXPECT_STREQ(r->text, "System_SComp::Decompress - Unrecognized Compression Type");
        // The offending method byte itself is the error code, so a log shows which value was met.
        EXPECT_EQ(r->code, method);
        EXPECT_EQ(r->module, Corvalde::Error::kModuleArchive);
    }
    Corvalde::Error::SetChain(nullptr);
    // The first pair is valid and could compress this text, yet one unknown method in the list
    // fails the whole call.
    const Compressed c = CompressWith({kZlib, {0x04, 0}}, MixedBytes(500, 6));
    EXPECT_FALSE(c.ok);
    const Corvalde::Error::Record* r = Corvalde::Error::GetChain();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "System_SComp::Compress - Unrecognized Compression Type");
    EXPECT_EQ(r->code, 0x04u);
    Corvalde::Error::SetChain(nullptr);
}

// Implode has no encoder: in a list it is tried and never gains.
TEST(QuarryCodec, ImplodeInAListNeverGains)
{
    const Bytes zeros(4096, 0);
    // On its own, implode leaves 4096 zeros stored, although such data would shrink under any real
    // encoder. Trying it is not an error.
    const Compressed alone = CompressWith({kImplode}, zeros);
    ASSERT_TRUE(alone.ok);
    EXPECT_EQ(alone.data, zeros);
    const Compressed mixed = CompressWith({kImplode, kSparse}, zeros);
    ASSERT_TRUE(mixed.ok);
    EXPECT_EQ(mixed.data[0], SComp::kMethodSparse);
}

struct SparseCase {
    const char* name;
    Bytes input;
    Bytes encoded;  // without the method byte
};

TEST(QuarryCodec, SparseEncoderRecords)
{
    const Bytes lit129 = RandomBytes(129, 7);
    // Setting the low bit removes zero bytes, so the literals cannot contain a zero run that would
    // split the records the test expects.
    Bytes lit129nz = lit129;
    for (auto& b : lit129nz) b |= 1;
    const Bytes lit300 = [] {
        Bytes b = RandomBytes(300, 8);
        for (auto& x : b) x |= 1;
        return b;
    }();
    // Each encoding starts with the big-endian input length. A record with the top bit set is a
    // literal of its low seven bits plus 1 bytes; otherwise it is a run of its value plus 3 zeros.
    // So 129 literals become 0x80 (1 byte) and 0xFF (128), and 131 zeros become 0x00 (3) and 0x7D
    // (128) instead of 130 and a lone zero. In a tail of up to three bytes the record is the
    // maximum, 0x7F or 0xFF, and the declared length cuts it.
    const std::vector<SparseCase> cases = {
        {"tail of one zero", Bytes{0}, Hex("000000017f")},
        {"tail of three zeros", Bytes(3, 0), Hex("000000037f")},
        {"literal tail", Hex("0a00"), Concat({Hex("00000002ff"), Hex("0a00")})},
        {"four zeros", Bytes(4, 0), Hex("0000000401")},
        {"129 literals then zeros", Concat({lit129nz, Bytes(10, 0)}),
         Concat({Hex("0000008b"), Hex("80"), Bytes(lit129nz.begin(), lit129nz.begin() + 1), Hex("ff"),
                 Bytes(lit129nz.begin() + 1, lit129nz.end()), Hex("07")})},
        {"300 literals then zeros", Concat({lit300, Bytes(5, 0)}),
         Concat({Hex("00000131"), Hex("ff"), Bytes(lit300.begin(), lit300.begin() + 128), Hex("ff"),
                 Bytes(lit300.begin() + 128, lit300.begin() + 256), Hex("ab"),
                 Bytes(lit300.begin() + 256, lit300.end()), Hex("02")})},
        {"131 zeros", Bytes(131, 0), Hex("00000083007d")},
        {"133 zeros", Bytes(133, 0), Hex("00000085007f")},
        {"134 zeros", Bytes(134, 0), Hex("000000867f01")},
        {"zeros then a short tail", Concat({Bytes(5, 0), Hex("0102")}), Concat({Hex("0000000702"), Hex("ff0102")})},
        {"two zeros stay literal", Hex("0100000201000000"), Concat({Hex("00000008"), Hex("840100000201"), Hex("7f")})},
    };
    for (const SparseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The spare 200 bytes hold the length field and the record bytes, since a short input
        // grows: one zero becomes five bytes.
        Bytes out(c.input.size() + 200);
        uint32_t length = uint32_t(out.size());
        ASSERT_TRUE(SComp::SparseCompress(out.data(), length, c.input.data(), uint32_t(c.input.size())));
        out.resize(length);
        EXPECT_EQ(out, c.encoded);
        // Decoding must also undo the oversized tail records, so the capacity is exactly the input
        // size and the produced length is checked through the comparison.
        Bytes back(c.input.size());
        uint32_t produced = uint32_t(back.size());
        ASSERT_TRUE(SComp::SparseDecompress(back.data(), produced, out.data(), uint32_t(out.size())));
        back.resize(produced);
        EXPECT_EQ(back, c.input);
    }
}

// A record that does not fit leaves the length at the capacity.
TEST(QuarryCodec, SparseEncoderStopsAtTheCapacity)
{
    const Bytes random = RandomBytes(500, 9);
    // Zero and 3 cannot hold the four-byte length, 4 holds it and nothing else, and 100 and 499
    // run out among the literals, since 500 random bytes need more than 500 bytes of output.
    for (uint32_t capacity : {0u, 3u, 4u, 100u, 499u}) {
        // One extra element gives a usable pointer even for capacity 0; the codec is told only the
        // capacity.
        Bytes out(capacity + 1);
        uint32_t length = capacity;
        EXPECT_FALSE(SComp::SparseCompress(out.data(), length, random.data(), uint32_t(random.size())));
        EXPECT_EQ(length, capacity);
    }
}

TEST(QuarryCodec, LzmaBlockHeader)
{
    const Bytes text = MixedBytes(4096, 10);
    // The block opens with 15 bytes: method, filter, the properties byte (93 for these settings),
    // a four-byte little-endian dictionary size and an eight-byte little-endian data size, here
    // 0x1000 = 4096. The LZMA data follows, hence the size check before any byte is read.
    const Compressed c = CompressWith({kLzma}, text);
    ASSERT_TRUE(c.ok);
    ASSERT_GT(c.data.size(), 15u);
    EXPECT_EQ(c.data[0], SComp::kMethodLzma);
    EXPECT_EQ(c.data[1], 0);                 // no filter
    EXPECT_EQ(c.data[2], (2 * 5 + 0) * 9 + 3);  // lc 3, lp 0, pb 2
    EXPECT_EQ(Bytes(c.data.begin() + 3, c.data.begin() + 7), Hex("00200000"));  // 8192
    EXPECT_EQ(Bytes(c.data.begin() + 7, c.data.begin() + 15), Hex("0010000000000000"));
}

// zlib and bzip2 blocks are plain library streams behind the method byte.
TEST(QuarryCodec, LibrariesReadOurStreams)
{
    const Bytes text = MixedBytes(20000, 11);
    for (uint8_t level : {0, 1, 2}) {
        const Compressed c = CompressWith({{SComp::kMethodZlib, level}}, text);
        ASSERT_TRUE(c.ok);
        ASSERT_EQ(c.data[0], SComp::kMethodZlib);
        Bytes out(text.size());
        uLongf n = out.size();
        // The stream starts after the method byte, so pointer and size both move by one.
        // uncompress accepts it only if the header and the checksum are right.
        ASSERT_EQ(uncompress(out.data(), &n, c.data.data() + 1, c.data.size() - 1), Z_OK);
        EXPECT_EQ(out, text);
    }
    const Compressed c = CompressWith({kBzip2}, text);
    ASSERT_TRUE(c.ok);
    Bytes out(text.size());
    unsigned int n = unsigned(out.size());
    // The cast is there because the bzip2 call takes its source as a non-const pointer.
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                                         reinterpret_cast<char*>(const_cast<uint8_t*>(c.data.data() + 1)),
                                         unsigned(c.data.size() - 1), 0, 0),
              BZ_OK);
    EXPECT_EQ(out, text);
    // Level byte 1 is deflate level 9, 2 is level 1.
    EXPECT_LT(CompressWith({{SComp::kMethodZlib, 1}}, text).data.size(),
              CompressWith({{SComp::kMethodZlib, 2}}, text).data.size());
}

TEST(QuarryCodec, EveryMethodRoundTrips)
{
    // Sizes sit around the edges of the record format: nothing, tails of one to three bytes, 129
    // and 131 bytes around the longest records, and 70000 bytes, which is more than a deflate
    // window of 32768.
    std::vector<Bytes> corpus = {Bytes{}, Bytes{7}, Bytes{0, 0}, Bytes(3, 0), Bytes(5, 0), Bytes(4096, 0),
                                 MixedBytes(129, 12), MixedBytes(131, 13), MixedBytes(4096, 14),
                                 MixedBytes(70000, 15), RandomBytes(4096, 16)};
    Bytes sparseHeavy(4096, 0);
    // Single bytes 97 apart leave runs of 96 zeros between them, which favours the sparse methods
    // and their combinations. The byte at 0 is itself zero.
    for (std::size_t i = 0; i < sparseHeavy.size(); i += 97) sparseHeavy[i] = uint8_t(i);
    corpus.push_back(sparseHeavy);
    const std::vector<Pairs> lists = {{kZlib}, {{SComp::kMethodZlib, 1}}, {{SComp::kMethodZlib, 2}}, {kBzip2},
                                      {kLzma}, {kSparse}, {kSparseZlib}, {kSparseBzip2}, {kImplode},
                                      {kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kSparseBzip2}};
    for (const Bytes& in : corpus) {
        for (const Pairs& list : lists) {
            SCOPED_TRACE(testing::Message() << "size " << in.size() << " first method " << int(list[0].method));
            const Compressed c = CompressWith(list, in);
            ASSERT_TRUE(c.ok);
            // No method may make a block larger than its input. The next test relies on that
            // bound: equal length can only mean stored.
            ASSERT_LE(c.data.size(), in.size());
            const bool stored = c.data.size() == in.size();
            if (!stored) {
                bool listed = false;
                for (const auto& p : list) listed = listed || p.method == c.data[0];
                EXPECT_TRUE(listed);
                const uint8_t m = c.data[0];
                // zlib and bzip2 streams end in a checksum, and LZMA is counted with them. The
                // sparse combinations stay flagged even though a library stream is inside.
                const bool selfChecked = m == SComp::kMethodZlib || m == SComp::kMethodBzip2 || m == SComp::kMethodLzma;
                EXPECT_EQ(c.noIntegrity, !selfChecked);
            } else {
                EXPECT_EQ(c.data, in);
                EXPECT_TRUE(c.noIntegrity);
            }
            // An empty input gives an empty block, and Decompress refuses those, so there is
            // nothing to restore.
            if (in.empty()) continue;
            Bytes back;
            ASSERT_TRUE(DecompressTo(c.data, uint32_t(in.size()), back));
            EXPECT_EQ(back, in);
        }
    }
}

// The sector reader decompresses in place, and the writer may compress in
// place.
TEST(QuarryCodec, InPlaceBothWays)
{
    const Bytes text = MixedBytes(4096, 17);
    for (const auto& pair : {kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kSparseBzip2}) {
        Bytes buffer = text;
        uint32_t length = uint32_t(buffer.size());
        bool flag = false;
        // Source and target are the same buffer, and length serves both as the input size and as
        // the capacity that Compress overwrites with the block's size.
        ASSERT_TRUE(SComp::Compress(buffer.data(), length, flag, buffer.data(), length, 1, &pair));
        // The block must really be smaller. A stored one would leave the buffer unchanged, and the
        // check of the method byte would mean nothing.
        ASSERT_LT(length, text.size());
        EXPECT_EQ(buffer[0], pair.method);
        // The block's size is saved because length is about to become the capacity for the way
        // back.
        const uint32_t stored = length;
        length = uint32_t(buffer.size());
        ASSERT_TRUE(SComp::Decompress(buffer.data(), length, buffer.data(), stored));
        EXPECT_EQ(length, text.size());
        EXPECT_EQ(buffer, text);
    }
}

TEST(QuarryCodec, CompressNeedsRoomForTheResult)
{
    // Random bytes end up stored and need all 300 bytes, so a capacity of 299 has to fail.
    const Bytes random = RandomBytes(300, 18);
    Bytes out(300);
    uint32_t length = 299;
    bool flag = false;
    EXPECT_FALSE(SComp::Compress(out.data(), length, flag, random.data(), 300, 1, &kZlib));
}

// Each thread has its own workspace: concurrent codec calls give the same
// results as calls on one thread.
TEST(QuarryCodec, ThreadsDoNotShareState)
{
    std::vector<Bytes> inputs;
    std::vector<Bytes> expected;
    const Pairs list = {kZlib, kLzma, kSparseZlib};
    for (uint32_t i = 0; i < 4; ++i) {
        inputs.push_back(MixedBytes(4096 + i * 1000, 20 + i));
        // The reference results are made on the main thread before any other thread starts;
        // afterwards the inputs and these results are only read.
        expected.push_back(CompressWith(list, inputs.back()).data);
    }
    // Each thread writes its own element alone, so the counts need no lock. They are read after
    // the joins.
    std::vector<int> failures(inputs.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < inputs.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                // Three codecs run per call, and inputs of different lengths are in flight at
                // once, so a buffer shared between threads would show up as changed bytes.
                const Compressed c = CompressWith(list, inputs[t]);
                Bytes back;
                if (!c.ok || c.data != expected[t] || !DecompressTo(c.data, uint32_t(inputs[t].size()), back) ||
                    back != inputs[t])
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// A zlib stream made by a state of its own, as a first call on a fresh
// thread would make it: the kept states must give the same bytes.
Bytes FreshDeflate(const Bytes& in, int level)
{
    // The smallest window that covers the input, from 8 to 15 bits: 4096 bytes give 12, 70000 stop
    // at 15. The window size is written in the zlib header, so another choice would change the
    // bytes compared later.
    int bits = 8;
    while (bits < 15 && in.size() > (std::size_t(1) << bits)) ++bits;
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The 64 spare bytes let data that does not shrink finish in a single deflate call, which the
    // check for Z_STREAM_END depends on.
    Bytes out(in.size() + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The sectors of a file: full ones, a short last one, and other levels in
// between, so the thread's deflate state changes its window and level.
struct SectorCase {
    Bytes data;
    uint8_t level;
    Bytes stream;  // from a fresh state
};

std::vector<SectorCase> SectorCases()
{
    std::vector<SectorCase> cases;
    for (uint32_t i = 0; i < 60; ++i) {
        // The first matching rule wins: i = 39 fits both and becomes 739 bytes, not 70000. Most
        // sectors are 4096 bytes, so the odd sizes arrive between full ones.
        const std::size_t size = i % 10 == 9 ? 700 + i : i % 13 == 0 ? 70000 : 4096;
        const uint8_t level = uint8_t(i % 17 == 5 ? 1 : i % 19 == 7 ? 2 : 0);
        Bytes data = i % 11 == 3 ? RandomBytes(size, 60 + i) : MixedBytes(size, 60 + i);
        // Translates the level byte to zlib's own level: 1 is 9, 2 is 1, and 0 is the default. The
        // reference stream matches only while this agrees with ZlibCompress.
        const int zlevel = level == 1 ? 9 : level == 2 ? 1 : Z_DEFAULT_COMPRESSION;
        // Must come before the next line, which moves data away.
        Bytes stream = FreshDeflate(data, zlevel);
        cases.push_back({std::move(data), level, std::move(stream)});
    }
    return cases;
}

// Runs every case through the calling thread's zlib states: each stream
// must equal the fresh one and decode back, a damaged or cut stream in
// front of it must fail, and the good stream after it must still decode.
int RunSectorCases(const std::vector<SectorCase>& cases, uint32_t seed)
{
    int failures = 0;
    std::mt19937 random(seed);
    // Twice as many rounds as cases, drawn at random with repeats, so each seed puts sizes and
    // levels in a different order on the kept state.
    for (std::size_t k = 0; k < cases.size() * 2; ++k) {
        const SectorCase& c = cases[random() % cases.size()];
        Bytes out(c.data.size());
        uint32_t length = uint32_t(out.size());
        // The capacity equals the input size, so a refusal is right only if the fresh stream did
        // not shrink either.
        if (!SComp::ZlibCompress(out.data(), length, c.data.data(), uint32_t(c.data.size()), c.level)) {
            // Random bytes do not shrink; the fresh state agreed.
            if (c.stream.size() < c.data.size()) ++failures;
        } else if (Bytes(out.begin(), out.begin() + length) != c.stream) {
            ++failures;
        }
        // A bad stream first: flipped bytes, cut short, or too little room.
        Bytes bad = c.stream;
        // Only the third kind of damage changes the room; the other two keep the full capacity and
        // spoil the stream.
        uint32_t room = uint32_t(c.data.size());
        switch (k % 3) {
        // The middle byte breaks the data, and the last byte belongs to the stored checksum.
        case 0: bad[bad.size() / 2] ^= 0xFF, bad[bad.size() - 1] ^= 0x55; break;
        case 1: bad.resize(bad.size() / 2); break;
        // Half the room cannot hold the decoded data, so an intact stream must fail as well.
        default: room = room / 2; break;
        }
        Bytes junk(c.data.size());
        // Success on the bad stream counts as a failure. The call also leaves the inflate state in
        // the middle of a stream, which is what the next decode has to survive.
        if (SComp::ZlibDecompress(junk.data(), room, bad.data(), uint32_t(bad.size()))) ++failures;
        // The good stream runs on the same thread straight after the failed one; any state left
        // over would spoil this result.
        Bytes back(c.data.size());
        length = uint32_t(back.size());
        if (!SComp::ZlibDecompress(back.data(), length, c.stream.data(), uint32_t(c.stream.size())) ||
            length != c.data.size() || back != c.data)
            ++failures;
    }
    return failures;
}

// Each thread keeps one inflate and one deflate state and resets them per
// block: many blocks on one thread and on several at once give the bytes a
// fresh state gives, and a failed stream leaves the state fit for the next.
TEST(QuarryCodec, KeptZlibStatesMatchFreshOnes)
{
    const std::vector<SectorCase> cases = SectorCases();
    // The single-thread run comes first, so a failure here points to the reset of the states and
    // not to threading.
    EXPECT_EQ(RunSectorCases(cases, 1), 0);
    std::vector<int> failures(6, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t)
        threads.emplace_back([&, t] { failures[t] = RunSectorCases(cases, uint32_t(10 + t)); });
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);

    // Pool workers, as the extraction and the job controller use them: each
    // worker runs several tasks on its kept states, which end with the
    // pool's threads (the sanitizer build sees any leak).
    struct Task {
        const std::vector<SectorCase>* cases;
        uint32_t seed;
        // Starts at -1, so a task that did not run is seen as a failure and not as zero errors.
        int failures;
    };
    // The vector is filled completely before the addresses of its elements are handed to the pool;
    // growing it later would leave the workers with dangling pointers.
    std::vector<Task> tasks;
    for (uint32_t k = 0; k < 8; ++k) tasks.push_back({&cases, 100 + k, -1});
    Corvalde::Thread::ThreadPool* pool = nullptr;
    ASSERT_TRUE(Corvalde::Thread::CreateThreadPool(&pool, 3, 3));
    // Eight tasks go out in groups of 3, 3 and 2, and each group is joined before the next, so
    // workers come back to states they have already used.
    for (std::size_t start = 0; start < tasks.size(); start += 3) {
        std::vector<Corvalde::Thread::ThreadRecord*> running;
        for (std::size_t k = start; k < std::min(tasks.size(), start + 3); ++k) {
            Corvalde::Thread::ThreadRecord* record = nullptr;
            // The lambda captures nothing, as it must to become a plain function pointer; its task
            // arrives through the void pointer.
            ASSERT_TRUE(Corvalde::Thread::RunOnPool(
                pool,
                [](void* p) -> uint32_t {
                    auto* task = static_cast<Task*>(p);
                    task->failures = RunSectorCases(*task->cases, task->seed);
                    return 0;
                },
                &tasks[k], &record, 0, 0));
            running.push_back(record);
        }
        // Joining before the release makes sure the task has written its count, which is read at
        // the end.
        for (Corvalde::Thread::ThreadRecord* record : running) {
            Corvalde::Thread::Join(record);
            Corvalde::Thread::Release(record);
        }
    }
    Corvalde::Thread::DestroyThreadPool(pool);
    for (const Task& task : tasks) EXPECT_EQ(task.failures, 0);
}

// ---------------------------------------------------------------------------
// Damaged and hostile blocks.

Bytes LzmaAloneBlock(const Bytes& text)
{
    const Compressed c = CompressWith({kLzma}, text);
    return c.data;
}

TEST(QuarryCodec, HostileBlocksFailCleanly)
{
    const Bytes text = MixedBytes(4096, 30);
    const Bytes lzma = LzmaAloneBlock(text);
    Bytes badProperties = lzma;
    // The properties byte is (pb * 5 + lp) * 9 + lc, with a highest valid value of 224, so 225 is
    // the first invalid one.
    badProperties[2] = 225;
    Bytes badFilter = lzma;
    badFilter[1] = 1;
    Bytes zlibBlock = CompressWith({kZlib}, text).data;
    zlibBlock.resize(zlibBlock.size() / 2);
    // The length field 0x40000000 is 1 GiB, but the 40 records yield only 5200 zeros. The declared
    // size must be refused against the 4096 expected.
    Bytes huge = Concat({Hex("2040000000"), Bytes(40, 0x7F)});
    // A sparse stream inside zlib that declares more than the sector.
    Bytes inner = Concat({Hex("00002000"), Bytes(70, 0x7F)});
    // The first byte is left free for the method, so compress writes from the second and gets one
    // byte less room.
    Bytes sparseZlib(inner.size() + 64);
    uLongf n = sparseZlib.size() - 1;
    ASSERT_EQ(compress(sparseZlib.data() + 1, &n, inner.data(), inner.size()), Z_OK);
    sparseZlib.resize(n + 1);
    sparseZlib[0] = SComp::kMethodSparseZlib;
    // Records that end before the declared length.
    Bytes shortRecords = Concat({Hex("2000001000"), Bytes(10, 0x7F)});
    // Record 0xFF asks for 128 literals and 255 bytes are declared, but only two follow. Unlike a
    // tail, the declared length does not excuse the missing bytes.
    Bytes shortLiteral = Concat({Hex("20000000ff"), Hex("ff0102")});
    // Eight bytes in all, where the LZMA header with its method byte takes 15.
    Bytes tinyLzma = Concat({Hex("12005d"), Bytes(5, 0)});

    struct Case {
        const char* name;
        const Bytes& block;
    };
    for (const Case& c : {Case{"sparse declaring 1 GiB", huge}, Case{"lzma properties 225", badProperties},
                          Case{"lzma filter 1", badFilter}, Case{"zlib cut in half", zlibBlock},
                          Case{"0x22 inner overrun", sparseZlib}, Case{"sparse records end short", shortRecords},
                          Case{"sparse literal past the input", shortLiteral}, Case{"lzma header cut", tinyLzma}}) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_FALSE(DecompressTo(c.block, 4096, out));
    }
}

// Codec decoders given less room than the data needs refuse or stop at the
// capacity; they never write past it.
TEST(QuarryCodec, DecodersKeepToTheirCapacity)
{
    const Bytes text = MixedBytes(4096, 31);
    struct Codec {
        SComp::CompressionPair pair;
        // The four decoders share this signature: the reference is the capacity on entry and the
        // produced length on return.
        bool (*decode)(void*, uint32_t&, const void*, uint32_t);
    };
    for (const Codec& codec : {Codec{kZlib, SComp::ZlibDecompress}, Codec{kBzip2, SComp::Bzip2Decompress},
                               Codec{kLzma, SComp::LzmaDecompress}, Codec{kSparse, SComp::SparseDecompress}}) {
        const Compressed c = CompressWith({codec.pair}, text);
        ASSERT_TRUE(c.ok);
        for (uint32_t capacity : {0u, 1u, 100u, 4095u}) {
            // An allocation of exactly the capacity, or null for zero, lets the sanitizer catch a
            // write of a single byte too many.
            auto* out = capacity != 0 ? new uint8_t[capacity] : nullptr;
            uint32_t length = capacity;
            const bool ok = codec.decode(out, length, c.data.data() + 1, uint32_t(c.data.size() - 1));
            // A decoder may succeed with less output, but what it gives must be the true start of
            // the text.
            if (ok) {
                EXPECT_LE(length, capacity);
                EXPECT_TRUE(length == 0 || std::memcmp(out, text.data(), length) == 0);
            }
            delete[] out;
        }
    }
}

// Valid blocks of every method, mutated with a fixed seed, through
// Decompress with exact capacities: under the sanitizers nothing may crash
// or overflow, and a success stays within the expected size.
TEST(QuarryCodecFuzz, MutatedBlocksFailCleanly)
{
    std::vector<Bytes> blocks;
    std::vector<uint32_t> sizes;
    const Bytes inputs[] = {MixedBytes(4096, 40), MixedBytes(1000, 41), Bytes(4096, 0)};
    for (const Bytes& in : inputs) {
        for (const auto& pair : {kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kSparseBzip2}) {
            const Compressed c = CompressWith({pair}, in);
            // A stored block has no method byte, so changing it would exercise no decoder.
            if (!c.ok || c.data.size() == in.size()) continue;
            blocks.push_back(c.data);
            sizes.push_back(uint32_t(in.size()));
        }
    }
    // An imploded block with coded literals, matches and the end code.
    {
        const Bytes text = MixedBytes(3000, 42);
        Corvalde::Test::ImplodeStreamWriter w(1, 5);
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A match goes in before every fiftieth literal. At i = 49 it has length 11 and
            // distance 10; distances stay at 40 or less, so they always land in data already
            // written.
            if (i % 50 == 49) w.Match(2 + uint32_t(i % 40), 1 + uint32_t(i % 40));
            w.Literal(text[i]);
        }
        w.End();
        blocks.push_back(Concat({Bytes{SComp::kMethodImplode}, w.bytes()}));
        sizes.push_back(uint32_t(w.produced()));
    }
    // Three inputs and six methods give at most 18 blocks, plus the imploded one. The floor guards
    // against the loop skipping so many that little is tested.
    ASSERT_GE(blocks.size(), 16u);

    std::mt19937 random(20261219);
    int successes = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (int round = 0; round < 300; ++round) {
            Bytes block = blocks[b];
            const int edits = 1 + int(random() % 4);
            for (int e = 0; e < edits; ++e) {
                // Positions start at 1, which keeps the method byte, so each mutated block still
                // reaches the decoder it was made for.
                const std::size_t at = 1 + random() % (block.size() - 1);
                switch (random() % 4) {
                case 0: block[at] ^= uint8_t(1u << (random() % 8)); break;
                case 1: block[at] = uint8_t(random()); break;
                case 2: block.resize(1 + random() % block.size()); break;
                default: block.insert(block.begin() + long(at), uint8_t(random())); break;
                }
                // After a cut to one byte the next edit would take a remainder by zero, so the
                // block is kept at two bytes or more.
                if (block.size() < 2) block.push_back(uint8_t(random()));
            }
            // Insertions can lengthen a block to the expected size, where it would pass as stored
            // data and skip the decoder.
            if (block.size() >= sizes[b]) block.resize(sizes[b] - 1);
            // About one round in eight offers only half the size plus one, which tests the
            // capacity limits along with the damage.
            const uint32_t expected = random() % 8 == 0 ? sizes[b] / 2 + 1 : sizes[b];
            if (block.size() >= expected) continue;
            Bytes out;
            if (DecompressTo(block, expected, out)) {
                ++successes;
                EXPECT_LE(out.size(), expected);
            }
        }
    }
    // Some mutations still decode, and how many is only recorded, not checked.
    RecordProperty("successes", successes);
}

}  // namespace
