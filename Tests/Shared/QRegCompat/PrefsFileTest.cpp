/*
 * Checks the text encoding of a line-based preferences file and the reader that turns such a file
 * into records. Small helpers copy the library's results into standard strings and Records, so
 * that tests compare whole files by value. ReadAll drains a reader over some source: ReadText
 * supplies the text from memory, ChunkSource supplies it in pieces, and both must give the same
 * records. Tables pin down exact cases first; seeded random runs then cover round trips and
 * arbitrary input.
 */
#include "QRegCompat/PrefsFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace QReg = Corvalde::QReg;
using Corvalde::STL::String;

namespace {

std::string Encode(const std::string& bytes)
{
    String out;
    QReg::EncodeBytes(bytes.data(), bytes.size(), out);
    return std::string(out.data(), out.size());
}

std::string Decode(const std::string& text)
{
    String out;
    QReg::DecodeBytes(text.data(), text.size(), out);
    return std::string(out.data(), out.size());
}

// Equality covers every field, so a number or bytes left over from the record before would show as
// a mismatch. For strings, size counts a closing zero that bytes lacks: four bytes give size 5, an
// empty string gives 1.
struct Record {
    char type;
    std::string path;
    uint32_t valueType;
    int32_t number;
    std::string bytes;
    uint32_t size;
    bool operator==(const Record&) const = default;
};

std::vector<Record> ReadAll(QReg::PrefsSource& source, bool* tooLong = nullptr)
{
    // The same path and value objects go into each Next call, so the reader itself has to clear
    // what an earlier record set. The records own copies and outlive the source.
    QReg::PrefsReader reader(source);
    std::vector<Record> records;
    char type = 0;
    String path;
    QReg::RegistryValue value;
    while (reader.Next(type, path, value))
        records.push_back({type, std::string(path.c_str()), value.type, value.number,
                           std::string(value.bytes.data(), value.bytes.size()), value.size});
    if (tooLong != nullptr) *tooLong = reader.PathTooLong();
    return records;
}

std::vector<Record> ReadText(const std::string& text, bool* tooLong = nullptr)
{
    QReg::MemorySource source(text.data(), text.size());
    return ReadAll(source, tooLong);
}

// Hands the bytes over in chunks of the given sizes, so that records cross
// chunk boundaries anywhere.
class ChunkSource final : public QReg::PrefsSource {
public:
    ChunkSource(const std::string& text, std::vector<std::size_t> sizes) : text_(text), sizes_(std::move(sizes)) {}
    bool Fill(const char*& data, std::size_t& size) override
    {
        if (at_ == text_.size()) return false;
        // The sizes are used in rotation, and an empty list means one byte at a time. Sizes must
        // be above zero, or at_ would stop advancing.
        const std::size_t want = sizes_.empty() ? 1 : sizes_[next_++ % sizes_.size()];
        size = std::min(want, text_.size() - at_);
        data = text_.data() + at_;
        at_ += size;
        return true;
    }

private:
    // Held by reference, so the text must outlive the source; a temporary string would dangle.
    const std::string& text_;
    std::vector<std::size_t> sizes_;
    std::size_t at_ = 0;
    std::size_t next_ = 0;
};

}  // namespace

TEST(QRegEncoding, EncodesAsTheFileFormatSays)
{
    // A single printable byte between two escaped ones stays in the hex run, where it costs two
    // digits instead of three characters outside. With two such bytes both ways cost four, and the
    // run is expected to close. Split literals such as "\x01" "ab" keep the compiler from reading
    // the letters as more hex digits.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"plain text ~", "plain text ~"},
        {"a%b", "a%%b"},
        {std::string("\x00\x41\x00", 3), "%004100%"},  // the letter stays in the run
        {std::string("\x41\x00", 2), "A%00%"},
        {"\x01%", "%0125%"},                            // '%' inside a run is hex
        {"\x01" "ab\x02", "%01%ab%02%"},
        {"\x01" "a\x02", "%016102%"},
        {"\x7F\x80\xFF", "\x7F%80FF%"},
        {"\n", "%0A%"},
        {"%%", "%%%%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.bytes), c.text) << c.text;
        EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
    }
}

TEST(QRegEncoding, DecodesWhatTheWriterNeverWrites)
{
    // The decoder has no error result, so each malformed text has a fixed meaning. In "%G1%" the G
    // counts as 0, giving 0 * 16 + 1 = 1; in "%41%%%" the second '%' closes the run and the last
    // two stand for one '%'.
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"%4a%", "J"},                     // lower-case digits
        {"%G1%", std::string("\x01", 1)},  // a character that is no digit counts as 0
        {"%414%", "A"},                    // an unpaired digit is dropped
        {"%4%", ""},
        {"%41", "A"},                      // a run left open at the end
        {"%", ""},
        {"a%%", "a%"},
        {"%41%%%", "A%"},
        {"ab\ncd", "ab"},                  // the line ends at its line feed
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(QRegReader, ReadsEveryKindOfRecord)
{
    const std::string file =
        "$Current User\\K\\S\na%%b%01%\n"
        "@Current User\\K\\D\n%004100%\n"
        "#Current User\\K\\N\n-5\n"
        "?Current User\\K\\Q\n"  // an unknown type has no value line
        "$Current User\\K\\E\n\n"
        "@Current User\\K\\Last\nend";  // the last line may lack its line feed
    const std::vector<Record> expected = {
        {'$', "Current User\\K\\S", QReg::kTypeString, 0, "a%b\x01", 5},
        {'@', "Current User\\K\\D", QReg::kTypeData, 0, std::string("\x00\x41\x00", 3), 3},
        {'#', "Current User\\K\\N", QReg::kTypeNumber, -5, "", 0},
        {'?', "Current User\\K\\Q", QReg::kTypeNone, 0, "", 0},
        {'$', "Current User\\K\\E", QReg::kTypeString, 0, "", 1},
        {'@', "Current User\\K\\Last", QReg::kTypeData, 0, "end", 3},
    };
    EXPECT_EQ(ReadText(file), expected);
    // The same records when the bytes come in pieces of any size.
    for (std::vector<std::size_t> sizes : {std::vector<std::size_t>{1}, {2, 3}, {7, 1, 64}}) {
        // Chunks of one byte put a boundary inside every path, escape and number.
        ChunkSource source(file, sizes);
        EXPECT_EQ(ReadAll(source), expected);
    }
}

TEST(QRegReader, NumberLinesOutsideSigned32BitsGiveAnEmptyRecordAndReadingGoesOn)
{
    const struct {
        const char* line;
        bool valid;
        int32_t value;
    } cases[] = {
        {"0", true, 0},           {"-5", true, -5},        {"+3", true, 3},
        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999999", false, 0},
        {"", false, 0},           {"-", false, 0},         {"12a", false, 0},
        {" 7", false, 0},         {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        // The second record shows that a bad number line is still consumed whole, so the next path
        // line is found where it should be.
        const std::string file = std::string("#Current User\\K\\N\n") + c.line + "\n#Current User\\K\\M\n1\n";
        const std::vector<Record> records = ReadText(file);
        ASSERT_EQ(records.size(), 2u) << c.line;
        EXPECT_EQ(records[0].valueType, c.valid ? QReg::kTypeNumber : QReg::kTypeNone) << c.line;
        EXPECT_EQ(records[0].number, c.value) << c.line;
        EXPECT_EQ(records[1].number, 1) << c.line;
    }
}

TEST(QRegReader, ValuePathLimitEndsTheFile)
{
    const std::string longest(QReg::kMaximumPathLine, 'p');
    // Starts as true so that the false expected below must come from the reader.
    bool tooLong = true;
    std::vector<Record> records = ReadText("$" + longest + "\nv\n#N\n1\n", &tooLong);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].path, longest);
    EXPECT_FALSE(tooLong);

    // The limit leaves out the type character. One 'p' more stops the reading there, so the valid
    // #N record behind it is not returned.
    records = ReadText("#A\n1\n$" + longest + "p\nv\n#N\n1\n", &tooLong);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "A");
    EXPECT_TRUE(tooLong);

    // An end of file inside a value path ends the reading too.
    records = ReadText("#A\n1\n$Current User\\K", &tooLong);
    EXPECT_EQ(records.size(), 1u);
    // The flag tells the two endings apart: a path cut off by the end of the file is not one that
    // is too long.
    EXPECT_FALSE(tooLong);
}

TEST(QRegReader, WriterOutputReadsBack)
{
    String file;
    QReg::RegistryValue number;
    number.type = QReg::kTypeNumber;
    number.number = INT32_MIN;
    QReg::AppendRecord(file, "Current User\\K\\N", number);
    QReg::RegistryValue text;
    text.type = QReg::kTypeString;
    // The explicit 13 is the full length of the text, line feed included.
    text.bytes.assign("line\nbreak %s", 13);
    QReg::AppendRecord(file, "Current User\\K\\S", text);
    // A value left at its defaults stands for a deleted one: the expected file has no line for its
    // path.
    QReg::RegistryValue deleted;
    QReg::AppendRecord(file, "Current User\\K\\X", deleted);
    EXPECT_EQ(std::string(file.c_str()), "#Current User\\K\\N\n-2147483648\n$Current User\\K\\S\nline%0A%break %%s\n");
    const std::vector<Record> records = ReadText(std::string(file.data(), file.size()));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].number, INT32_MIN);
    EXPECT_EQ(records[1].bytes, "line\nbreak %s");
}

// Bounded randomised runs with a fixed seed: round trips of the encoding,
// and the decoder and the reader on arbitrary bytes, which must neither
// crash nor read outside their input (the sanitizer build checks that).
TEST(QRegRandom, EncodingRoundTripsAndStaysOneCleanLine)
{
    // The engine's sequence is fixed by the standard, and plain remainders are used instead of
    // library distributions, whose results may differ, so a failing round can be repeated
    // anywhere.
    std::mt19937 random(20261219);
    // Weighted towards '%' and bytes at the edges of the printable range; the zero is added apart
    // because it would be easy to lose in a literal.
    const std::string alphabet = std::string("%%%ab \x01\x7F\x80\xFF\n\r", 12) + std::string(1, '\0');
    for (int round = 0; round < 3000; ++round) {
        std::string bytes(random() % 48, '\0');
        for (char& b : bytes)
            b = random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
        const std::string text = Encode(bytes);
        // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it
        // is unsigned, the upper bound catches them. A raw line feed would cut the value short on
        // decoding.
        for (char c : text) ASSERT_TRUE(c >= 0x20 && c <= 0x7F) << round;
        ASSERT_EQ(Decode(text), bytes) << round;
    }
}

TEST(QRegRandom, DecoderAndReaderTakeAnyBytes)
{
    std::mt19937 random(12);
    const char* pieces[] = {"$", "@", "#", "\n", "%", "%%", "Current User\\K\\", "-2147483648", "41", "?"};
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        const std::size_t parts = random() % 40;
        for (std::size_t i = 0; i < parts; ++i) {
            // About a third of the parts are single random bytes; the rest are format fragments,
            // so that some inputs get past the path line into the value parsing.
            if (random() % 3 == 0) input += static_cast<char>(random() % 256);
            else input += pieces[random() % std::size(pieces)];
        }
        // A decoded line is never longer than its text.
        const std::string decoded = Decode(input);
        // This holds because a plain character, a "%%" and a pair of digits each give at most one
        // byte.
        ASSERT_LE(decoded.size(), input.size()) << round;

        const std::vector<Record> whole = ReadText(input);
        ASSERT_LE(whole.size(), input.size()) << round;
        // Braced initialisers are evaluated from left to right, which keeps the random sequence
        // the same for every compiler.
        ChunkSource source(input, {random() % 5 + 1, random() % 3 + 1});
        ASSERT_EQ(ReadAll(source), whole) << round;
    }
}
