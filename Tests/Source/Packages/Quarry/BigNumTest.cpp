// The signature check's big numbers against Python's integers: the test
// writes random operands, Python computes every result, the library must
// agree digit for digit.
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IOTestSupport.h"
#include "ProcessSupport.h"
#include "Quarry/BigNum.h"

namespace Corvalde::Quarry {
namespace {

// Tests big-number arithmetic in two ways: random operands whose results are compared with
// Python's, and fixed cases for loading, storing and refused operations. Operands go out as hex
// text, one set per line, a child process prints nine results for each line, and the loop reads
// them back in the same order, so line number and operand index must stay in step. Results are
// compared as strings, so Hex has to spell numbers as Python's %x does: lower case, no leading
// zeros, and "0" for zero.
std::string Hex(const BigNum& n)
{
    if (n.IsZero()) return "0";
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Words are stored least significant first, so the walk starts at the last word and takes the
    // top nibble of each first. Words {1, 2} give "0000000200000001", cut below to "200000001".
    for (std::size_t i = n.words.size(); i-- > 0;)
        for (int s = 28; s >= 0; s -= 4) out += digits[(n.words[i] >> s) & 0xF];
    const std::size_t first = out.find_first_not_of('0');
    return out.substr(first);
}

// Random words of a chosen size, biased towards 0 and all ones, which reach
// the corrections of long division.
BigNum Random(std::mt19937_64& rng, uint32_t words, bool topBit)
{
    BigNum n;
    n.words.resize(words);
    for (uint32_t& w : n.words) {
        // Of the eight picks one gives 0, one gives all ones and six draw a fresh random word.
        const uint32_t pick = uint32_t(rng() % 8);
        w = pick == 0 ? 0 : pick == 1 ? 0xFFFFFFFFu : uint32_t(rng());
    }
    // With the top bit set, a modulus of 64 words has exactly 2048 bits instead of losing a zero
    // top word.
    if (topBit && words > 0) n.words.back() |= 0x80000000u;
    n.Trim();
    return n;
}

// The printed order is the order of want[0] to want[8] in the test, so both must change together.
// Python raises an error on a zero modulus, hence the guards on m.
constexpr const char* kPythonScript = R"(
import sys
for line in open(sys.argv[1]):
    a, e, m, b = (int(x, 16) for x in line.split())
    p = a * b
    print(" ".join("%x" % v for v in (
        pow(a, e, m) if m else 0, a + b, abs(a - b), p, p // m if m else 0, p % m if m else 0,
        a << 45, a >> 45, a >> 3000)))
)";

TEST(QuarryBigNum, AgreesWithPythonOnRandomOperands)
{
    QuarryTest::ScratchFolder folder;
    std::mt19937_64 rng(20261219);
    struct Operands {
        BigNum a, e, m, b;
    };
    std::vector<Operands> all;
    for (int i = 0; i < 200; ++i) {
        // Mostly 2048-bit numbers; every fifth triple has operands of
        // other sizes, down to one word.
        const bool odd = i % 5 == 4;
        const uint32_t mw = odd ? 1 + uint32_t(rng() % 64) : 64;
        // Braced initialisers are evaluated left to right, so the random draws keep a fixed order
        // and the fixed seed gives the same operands on each run.
        Operands o{Random(rng, odd ? 1 + uint32_t(rng() % 64) : 64, false), Random(rng, odd ? 1 + uint32_t(rng() % 64) : 64, false),
                   Random(rng, mw, !odd), Random(rng, odd ? 1 + uint32_t(rng() % 64) : 64, false)};
        // A one-word modulus can come out as 0, which ModExp and Divide refuse, while the loop
        // below asserts that they succeed.
        if (o.m.IsZero()) o.m.words = {7};
        all.push_back(o);
    }
    // Fixed corners: exponent 0, base 0, modulus 1, the base equal to the
    // modulus.
    BigNum one, zero;
    one.words = {1};
    all.push_back({all[0].a, zero, all[0].m, all[0].b});
    all.push_back({zero, all[0].e, all[0].m, zero});
    all.push_back({all[0].a, all[0].e, one, one});
    all.push_back({all[0].m, all[0].e, all[0].m, all[0].m});

    {
        // Both streams close at the end of this block, so the text is on disk before Python opens
        // the files.
        std::ofstream in(folder.File("operands.txt"));
        for (const Operands& o : all) in << Hex(o.a) << ' ' << Hex(o.e) << ' ' << Hex(o.m) << ' ' << Hex(o.b) << '\n';
        std::ofstream script(folder.File("check.py"));
        script << kPythonScript;
    }
    ASSERT_EQ(QuarryTest::RunProgram({QUARRY_PYTHON3, folder.File("check.py"), folder.File("operands.txt")},
                                     folder.File("results.txt")),
              0);
    std::ifstream results(folder.File("results.txt"));
    ModExpScratch scratch;
    std::size_t index = 0;
    for (std::string line; std::getline(results, line); ++index) {
        ASSERT_LT(index, all.size());
        const Operands& o = all[index];
        std::istringstream fields(line);
        std::vector<std::string> want;
        for (std::string f; fields >> f;) want.push_back(f);
        ASSERT_EQ(want.size(), 9u);
        SCOPED_TRACE("operands " + std::to_string(index));

        BigNum power, sum, difference, product, quotient, remainder, left = o.a, right = o.a, gone = o.a;
        ASSERT_TRUE(ModExp(power, o.a, o.e, o.m, scratch));
        EXPECT_EQ(Hex(power), want[0]);
        BigNum::Add(sum, o.a, o.b);
        EXPECT_EQ(Hex(sum), want[1]);
        // The larger operand goes first, because Subtract refuses a negative result; this matches
        // abs(a - b) in the script.
        EXPECT_TRUE(BigNum::Compare(o.a, o.b) >= 0 ? BigNum::Subtract(difference, o.a, o.b)
                                                   : BigNum::Subtract(difference, o.b, o.a));
        EXPECT_EQ(Hex(difference), want[2]);
        BigNum::Multiply(product, o.a, o.b);
        EXPECT_EQ(Hex(product), want[3]);
        ASSERT_TRUE(BigNum::Divide(&quotient, &remainder, product, o.m));
        EXPECT_EQ(Hex(quotient), want[4]);
        EXPECT_EQ(Hex(remainder), want[5]);
        left.ShiftLeft(45);
        EXPECT_EQ(Hex(left), want[6]);
        right.ShiftRight(45);
        EXPECT_EQ(Hex(right), want[7]);
        // Operands have at most 2048 bits, so a shift by 3000 passes the whole number and must
        // leave zero.
        gone.ShiftRight(3000);
        EXPECT_EQ(Hex(gone), want[8]);
    }
    // Missing result lines would end the loop early without a failure; this count catches them.
    EXPECT_EQ(index, all.size());
}

TEST(QuarryBigNum, BytesAndRefusals)
{
    const uint8_t bytes[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x00};
    BigNum n;
    n.LoadLE(bytes, sizeof bytes);
    EXPECT_EQ(Hex(n), "504030201");
    // The top nonzero byte, 5, takes three bits above 32 lower ones: 35. The zero byte after it
    // adds nothing.
    EXPECT_EQ(n.BitLength(), 35u);
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(n.StoreLE(out, 8));
    EXPECT_EQ(out[4], 0x05);
    EXPECT_EQ(out[5], 0x00);
    EXPECT_EQ(out[7], 0x00);
    std::memset(out, 0xEE, sizeof out);
    // The value needs five bytes, so four are refused, and the 0xEE filling shows that the first
    // byte was not written.
    EXPECT_FALSE(n.StoreLE(out, 4));
    EXPECT_EQ(out[0], 0xEE);

    BigNum small, zero, result;
    small.words = {3};
    EXPECT_FALSE(BigNum::Subtract(result, small, n));
    EXPECT_FALSE(BigNum::Divide(&result, nullptr, n, zero));
    ModExpScratch scratch;
    EXPECT_FALSE(ModExp(result, n, small, zero, scratch));
}

}  // namespace
}  // namespace Corvalde::Quarry
