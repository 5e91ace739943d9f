// Strong signatures: archives signed by the test signer (openssl behind it)
// with keys made in the run, checked by the library.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Error.h"
#include "IOTestSupport.h"
#include "ProcessSupport.h"
#include "QpkTestArchive.h"
#include "Quarry/Archive.h"
#include "Quarry/Authenticate.h"
#include "Quarry/LastError.h"

namespace Corvalde::Quarry {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds archives, has the signer script sign them and checks the status, result, last error and
// error text that QFileAuthenticateArchiveEx gives. The suite makes its scratch folder and two RSA
// keys once; MakeArchive signs with the 2048-bit key and leaves the archive's bounds in start and
// end, from which the tests work out the bytes to damage. Check opens a path and passes the handle
// to CheckHandle, which clears old errors before the call. A good signature gives status 5, a
// wrong one 1, and a check that cannot be made, or a refused key, 0.
Bytes FromHex(const std::string& text)
{
    Bytes out;
    // Two digits make one byte, so "0100" gives 01 00. A lone last digit is dropped, and text that
    // is not hex makes stoul throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Both numbers are stored with the lowest byte first: {0x01, 0, 0, 0} is the exponent 1, and
// clearing bit 0 of byte 0 makes a modulus even.
struct Key {
    Bytes modulus;
    Bytes exponent;
};

class QuarrySignature : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Shared by all tests of the suite, because making the keys starts outside programs. It
        // must exist before the first File call and lives until TearDownTestSuite.
        folder = new QuarryTest::ScratchFolder;
        for (int bits : {2048, 1024}) {
            // MakeArchive asks for "k2048.pem" by name, so the two places must agree.
            const std::string pem = folder->File("k" + std::to_string(bits) + ".pem");
            ASSERT_EQ(QuarryTest::RunProgram({"openssl", "genrsa", "-out", pem, std::to_string(bits)}), 0);
            const std::string out = folder->File("pub.txt");
            // The signer prints modulus and exponent as two hex words. Both rounds use the same
            // pub.txt, which is read before the next round writes it again.
            ASSERT_EQ(QuarryTest::RunProgram({QUARRY_PYTHON3, kSigner, "--pubhex", pem}, out), 0);
            std::ifstream in(out);
            std::string m, e;
            in >> m >> e;
            (bits == 2048 ? key : weakKey) = {FromHex(m), FromHex(e)};
        }
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }

    // An archive with a file large enough to be read in several pieces,
    // junk in front, signed with the text unless text is null.
    std::string MakeArchive(const char* name, const char* text, uint32_t junk = 1000)
    {
        QpkTest::TestArchive archive;
        std::string data(150000, '\0');
        // i * 7 alone would repeat every 256 bytes; i / 300 shifts the pattern by one every 300
        // bytes. Byte 300 is 2100 + 1, cut to 53, where the plain pattern has 52.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 300);
        archive.files = {{"Data\\big.bin", data}, {"small.txt", "small"}};
        archive.junk = junk;
        Bytes bytes = archive.Build();
        start = archive.archiveStart;
        // The block table comes last, with 16 bytes for each entry, so the archive ends behind it.
        // Signing adds its block from this position on and does not move it.
        end = start + archive.blockPos + 16 * archive.blockCount;
        const std::string path = folder->File(name);
        QuarryTest::WriteFile(path, bytes);
        if (text != nullptr) {
            const std::string pem = folder->File("k2048.pem");
            EXPECT_EQ(QuarryTest::RunProgram({QUARRY_PYTHON3, kSigner, "--key", pem, "--text", text, path}), 0);
        }
        return path;
    }

    // text is that of the first archive record found on the error chain, or empty when there is
    // none.
    struct Outcome {
        bool result;
        uint32_t status;
        uint32_t lastError;
        std::string text;
    };

    static Outcome Check(const std::string& path, const Key* k, const char* text)
    {
        ArchiveHandle h = nullptr;
        EXPECT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &h)) << path;
        Outcome o = CheckHandle(h, k, text);
        QFileCloseArchive(h);
        return o;
    }

    static Outcome CheckHandle(ArchiveHandle h, const Key* k, const char* text)
    {
        // Without clearing both, an error left by an earlier call could pass for the outcome of
        // this one.
        Error::SetChain(nullptr);
        SetLastError(0);
        Outcome o{};
        // No test expects 99, so a call that leaves the status unwritten is noticed.
        o.status = 99;
        // An absent key and an empty half are both passed as a null pointer with length 0.
        o.result = QFileAuthenticateArchiveEx(h, &o.status, k && !k->modulus.empty() ? k->modulus.data() : nullptr,
                                              k ? uint32_t(k->modulus.size()) : 0,
                                              k && !k->exponent.empty() ? k->exponent.data() : nullptr,
                                              k ? uint32_t(k->exponent.size()) : 0, text);
        o.lastError = QFileGetLastError();
        // Walks back through previous and skips the records of other modules, so a lower layer's
        // error does not hide the archive's text.
        for (const Error::Record* r = Error::GetChain(); r != nullptr; r = r->previous)
            if (r->module == Error::kModuleArchive) {
                o.text = r->text ? r->text : "";
                break;
            }
        return o;
    }

    // Joined from two adjacent literals, so QUARRY_SCRIPTS_DIR must be a string literal.
    static constexpr const char* kSigner = QUARRY_SCRIPTS_DIR "/qpksign.py";
    static inline QuarryTest::ScratchFolder* folder = nullptr;
    static inline Key key;
    static inline Key weakKey;
    // Set by each MakeArchive call, so start and end describe the archive made last.
    uint64_t start = 0;
    uint64_t end = 0;
};

constexpr const char* kFailedText = "QFileAuthenticateArchiveEx - QFILE_ERROR_NOT_AUTHENTICATED";
// Begins with the whole of kFailedText. The tests compare complete strings, so the two refusals
// stay distinct.
constexpr const char* kWeakText = "QFileAuthenticateArchiveEx - QFILE_ERROR_NOT_AUTHENTICATED - weak or incomplete key";

TEST_F(QuarrySignature, SignedArchiveAgainstTextsAndDamage)
{
    const std::string signedPath = MakeArchive("signed.qpk", "extra");
    const Bytes good = QuarryTest::ReadFile(signedPath);
    // The signature block is a 4-byte tag and as many bytes as the modulus has: 2048 / 8 = 256.
    ASSERT_EQ(good.size(), end + 4 + 256);
    ASSERT_EQ(std::memcmp(&good[end], "NGIS", 4), 0);

    struct Case {
        const char* what;
        uint64_t flip;  // offset of a byte to change, or 0
        const char* text;
        uint32_t status;
    };
    // The signature covers the bytes from start up to end, together with the text. A change at
    // start + 44 or end - 1 therefore fails, while byte 10 lies in the 1000 bytes of junk and
    // leaves the status at 5. At end the tag is hit, at end + 100 the signature value.
    const Case cases[] = {
        {"as signed", 0, "extra", 5},
        {"another text", 0, "other", 1},
        {"no text", 0, nullptr, 1},
        {"first file byte changed", start + 44, "extra", 1},
        {"a byte of the big file changed", start + 70000, "extra", 1},
        {"last table byte changed", end - 1, "extra", 1},
        {"the tag changed", end, "extra", 1},
        {"a signature byte changed", end + 100, "extra", 1},
        {"junk in front changed", 10, "extra", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the intact bytes, so damage does not add up.
        Bytes bytes = good;
        if (c.flip != 0) bytes[c.flip] ^= 0x01;
        const std::string path = folder->File("case.qpk");
        QuarryTest::WriteFile(path, bytes);
        const Outcome o = Check(path, &key, c.text);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.result, c.status == 5);
        EXPECT_EQ(o.lastError, c.status == 5 ? 0u : 1244u);
        EXPECT_EQ(o.text, c.status == 5 ? "" : kFailedText);
    }
}

TEST_F(QuarrySignature, MissingBlockAndOutOfRangeSignature)
{
    // Container ends at the archive end: nothing to check.
    const std::string bare = MakeArchive("bare.qpk", nullptr, 0);
    // With no junk and no signature the file stops exactly at end. That is status 0 without an
    // error text, not a failed check.
    Outcome o = Check(bare, &key, "extra");
    EXPECT_EQ(o.status, 0u);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.text, "");

    // k + 4 bytes of something else: a wrong signature.
    Bytes bytes = QuarryTest::ReadFile(bare);
    // 4 + 256 = 260 bytes, the length of a real block but without its tag. Bytes behind the
    // archive turn the status from 0 to 1.
    bytes.resize(bytes.size() + 260, 0x33);
    QuarryTest::WriteFile(bare, bytes);
    o = Check(bare, &key, "extra");
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.lastError, 1244u);

    // A signature value of n or more is no signature, whatever it makes.
    std::memcpy(&bytes[end], "NGIS", 4);
    // The modulus n itself is the smallest value out of range. end still fits, because MakeArchive
    // set it for this same file.
    std::memcpy(&bytes[end + 4], key.modulus.data(), 256);
    QuarryTest::WriteFile(bare, bytes);
    o = Check(bare, &key, "extra");
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.lastError, 1244u);
}

TEST_F(QuarrySignature, WeakAndIncompleteKeysAreRefused)
{
    const std::string path = MakeArchive("refusals.qpk", "extra");
    Bytes even = key.modulus;
    even[0] &= 0xFE;
    // 1025 full bytes and one bit in the top byte: 1025 * 8 + 1 = 8201.
    Bytes huge(1026, 0x01);  // 8201 bits
    huge.back() = 0x01;
    // In order: no exponent, no modulus, exponents 1, 2 and 0, an even modulus, the 1024-bit key
    // and the oversized modulus. Each spoils one thing, so a refusal points to a single rule.
    const Key cases[] = {
        {key.modulus, {}},
        {{}, key.exponent},
        {key.modulus, {0x01, 0, 0, 0}},
        {key.modulus, {0x02, 0, 0, 0}},
        {key.modulus, {0x00}},
        {even, key.exponent},
        {weakKey.modulus, weakKey.exponent},
        {huge, key.exponent},
    };
    for (const Key& k : cases) {
        SCOPED_TRACE(testing::Message() << "modulus bytes " << k.modulus.size() << ", exponent bytes "
                                        << k.exponent.size());
        const Outcome o = Check(path, &k, "extra");
        // The archive carries a proper signature, yet the status is 0 and not 1: the key is turned
        // down before any verdict on the signature.
        EXPECT_EQ(o.status, 0u);
        EXPECT_FALSE(o.result);
        EXPECT_EQ(o.lastError, 1244u);
        EXPECT_EQ(o.text, kWeakText);
        // The setter applies the same rules, so a key refused for a check cannot become the key in
        // use either.
        EXPECT_FALSE(QFileSetSignatureKey(k.modulus.data(), uint32_t(k.modulus.size()), k.exponent.data(),
                                          uint32_t(k.exponent.size())));
    }
    // The same archive verifies with the proper key.
    EXPECT_EQ(Check(path, &key, "extra").status, 5u);
}

TEST_F(QuarrySignature, BuiltInKeySetting)
{
    const std::string path = MakeArchive("builtin.qpk", "extra");
    // The compiled-in key is not the test's key.
    EXPECT_EQ(Check(path, nullptr, "extra").status, 1u);
    // The setting lies outside any archive handle: the next Check opens the file anew and already
    // uses it. The check above needs the compiled-in key, so it has to come before this call.
    ASSERT_TRUE(QFileSetSignatureKey(key.modulus.data(), uint32_t(key.modulus.size()), key.exponent.data(),
                                     uint32_t(key.exponent.size())));
    EXPECT_EQ(Check(path, nullptr, "extra").status, 5u);
    // With both halves empty the key in use applies, as with a null key. With only one half empty
    // the key is refused.
    const Key neither{};
    EXPECT_EQ(Check(path, &neither, "extra").status, 5u);
}

TEST_F(QuarrySignature, TheKeyInUseCanBeReadBack)
{
    std::vector<uint8_t> before(1024);
    std::vector<uint8_t> beforeExponent(16);
    // Both lengths go in as the size of the buffer and come back as the bytes used, hence the
    // resize after the call.
    uint32_t length = uint32_t(before.size());
    uint32_t exponentLength = uint32_t(beforeExponent.size());
    ASSERT_TRUE(QFileGetSignatureKey(before.data(), &length, beforeExponent.data(), &exponentLength));
    before.resize(length);
    beforeExponent.resize(exponentLength);
    EXPECT_TRUE(IsAcceptableKey(before.data(), length, beforeExponent.data(), exponentLength));

    // A buffer too small copies nothing and keeps its size.
    std::vector<uint8_t> small(length - 1, 0);
    uint32_t smallLength = uint32_t(small.size());
    // The first call replaced this with the length used, so the full buffer size is set again.
    // Only the modulus buffer is then too small.
    exponentLength = 16;
    EXPECT_FALSE(QFileGetSignatureKey(small.data(), &smallLength, beforeExponent.data(), &exponentLength));
    EXPECT_EQ(smallLength, length - 1);
    EXPECT_EQ(small, std::vector<uint8_t>(length - 1, 0));
    EXPECT_FALSE(QFileGetSignatureKey(nullptr, &smallLength, beforeExponent.data(), &exponentLength));

    ASSERT_TRUE(QFileSetSignatureKey(key.modulus.data(), uint32_t(key.modulus.size()), key.exponent.data(),
                                     uint32_t(key.exponent.size())));
    std::vector<uint8_t> got(1024);
    std::vector<uint8_t> gotExponent(16);
    length = uint32_t(got.size());
    exponentLength = uint32_t(gotExponent.size());
    ASSERT_TRUE(QFileGetSignatureKey(got.data(), &length, gotExponent.data(), &exponentLength));
    got.resize(length);
    gotExponent.resize(exponentLength);
    EXPECT_EQ(got, key.modulus);
    EXPECT_EQ(gotExponent, key.exponent);
    // Puts back the key read at the start, so this test leaves the setting as it found it.
    ASSERT_TRUE(QFileSetSignatureKey(before.data(), uint32_t(before.size()), beforeExponent.data(),
                                     uint32_t(beforeExponent.size())));
}

TEST_F(QuarrySignature, ArchivesThatCannotBeChecked)
{
    // A folder archive.
    std::filesystem::create_directories(folder->path() / "folder" / "sub");
    ArchiveHandle h = nullptr;
    ASSERT_TRUE(QFileOpenArchive((folder->path() / "folder").c_str(), 0, 0, &h));
    // A folder opens as an archive but has no container to sign, so the status is 0 and no error
    // text is left.
    Outcome o = CheckHandle(h, &key, "extra");
    EXPECT_EQ(o.status, 0u);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.text, "");
    QFileCloseArchive(h);

    // Pending changes.
    const std::string path = MakeArchive("pending.qpk", "extra");
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &h));
    {
        ArchiveLock hold(h);
        // A commit function that is set marks the archive as having pending changes. The lock is
        // held only for this change and released before CheckHandle runs.
        hold->commit = [](Archive*) { return true; };
    }
    o = CheckHandle(h, &key, "extra");
    EXPECT_EQ(o.status, 0u);
    EXPECT_FALSE(o.result);
    {
        ArchiveLock hold(h);
        hold->commit = nullptr;
    }
    // The same handle now verifies, so the earlier refusal was not remembered.
    EXPECT_EQ(CheckHandle(h, &key, "extra").status, 5u);
    QFileCloseArchive(h);

    // A handle that names no archive.
    o = CheckHandle(reinterpret_cast<ArchiveHandle>(&o), &key, "extra");
    EXPECT_EQ(o.status, 0u);
    EXPECT_FALSE(o.result);
}

TEST(QuarrySignatureBlock, ExpectedBlockPadding)
{
    uint8_t digest[20];
    // Twenty different values, 1 to 20, so a digest copied in reverse or shifted would be noticed.
    for (int i = 0; i < 20; ++i) digest[i] = uint8_t(i + 1);
    uint8_t block[256];
    SignatureCheck::ExpectedBlock(digest, block, 256);
    EXPECT_EQ(std::memcmp(block, digest, 20), 0);
    // The block is 20 digest bytes, 235 bytes of 0xA5 and a last byte 0x2C, together 256. The
    // assert stops at the first wrong byte and prints its index.
    for (int i = 20; i < 255; ++i) ASSERT_EQ(block[i], 0xA5) << i;
    EXPECT_EQ(block[255], 0x2C);
}

}  // namespace
}  // namespace Corvalde::Quarry
