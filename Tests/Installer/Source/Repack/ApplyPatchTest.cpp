// ApplyPatch and PatchNeedsSource on patches built by hand: every transform
// in both containers, data that is no patch, and the damaged, hostile and
// wrong-source patches that must fail with a clear text and no output.
#include "Repack/ApplyPatch.h"

#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "OggConverter/OggConverter.h"
#include "OggTone.h"
#include "PatchBytes.h"
#include "RepackJobFixture.h"

namespace Corvalde::Installer::Testing {
namespace {

// Wraps ApplyPatch so that a test passes plain strings and gets the output back as one. The target
// name is fixed in Apply, which is why the expected messages all speak of Data\new.bin.
class ApplyPatchTest : public RepackJobFixture {
protected:
    // The message tests depend on this text: with the name from Apply it becomes "Error applying
    // patch Data\new.bin.", the start of the prefix they look for.
    ApplyPatchTest() { Global::InstallerLocalization().Set("ErrorApplyingPatch%s", "Error applying patch %s."); }

    // Applies patch to source; the output's bytes in out.
    InstallerResult Apply(const std::string& source, const std::string& patch, std::string& out,
                          const std::string& before = "")
    {
        Util::Buffer<0, uint8_t> output;
        // Bytes in before stand in the output when ApplyPatch is called, so a test can tell an
        // untouched buffer from one that was emptied.
        if (!before.empty()) {
            output.Allocate(before.size());
            std::memcpy(output.data, before.data(), before.size());
        }
        InstallerResult result;
        ApplyPatch(result, "Data\\new.bin", source.data(), source.size(), 0, patch.data(), patch.size(), output);
        out.assign(reinterpret_cast<const char*>(output.data), output.size);
        return result;
    }
};

// The new text is a longer one cut at 3000 with a tail of its own, so the two files differ in size
// and a patch has more to do than repeat the old bytes.
const std::string kOld = TestText(20000);
const std::string kNew = TestText(26000).substr(3000) + "tail of the new version";

// Converts with the converter itself, which gives the CPOG cases their expected bytes. An empty
// string means that the conversion failed, so the caller checks for it before using the result.
std::string Wav(const std::string& ogg)
{
    Util::Buffer<0, uint8_t> wav;
    if (!Ogg::ConvertOggToWav(ogg.data(), ogg.size(), wav)) return "";
    return std::string(reinterpret_cast<const char*>(wav.data), wav.size);
}

TEST_F(ApplyPatchTest, EveryTransformInBothContainersMakesTheNewFile)
{
    // One diff serves all four BSDP and BSD0 cases; the BSD0 ones carry it packed.
    const std::string diff = DiffOf(kOld, kNew);
    const std::string ogg = EncodeTone(22050, 11025);
    const std::string wav = Wav(ogg);
    ASSERT_FALSE(wav.empty());
    struct Case {
        const char* what;
        std::string source;
        std::string patch;
        std::string expected;
    };
    // The v2 container names its transform by a four-letter tag, the legacy one by number: 1 is
    // COPY, 2 BSDP, 4 BSD0 and 16 CPOG. Data without a patch header is taken as the new file
    // itself, even when it is empty, and the source is then ignored.
    const Case cases[] = {
        {"v2 BSDP", kOld, V2Patch(kOld, kNew, "BSDP", diff), kNew},
        {"v2 BSD0", kOld, V2Patch(kOld, kNew, "BSD0", PackBsd0(diff, 0)), kNew},
        {"legacy BSDP", kOld, LegacyPatch(2, kOld, uint32_t(kNew.size()), diff), kNew},
        {"legacy BSD0", kOld, LegacyPatch(4, kOld, uint32_t(kNew.size()), PackBsd0(diff, 24)), kNew},
        // A COPY payload holds the new file whatever the source, and only
        // its first target-size bytes count.
        {"v2 COPY", "", V2Patch("", kNew, "COPY", kNew + "more"), kNew},
        {"legacy COPY", "unused", LegacyPatch(1, "", uint32_t(kNew.size()), kNew), kNew},
        {"v2 COPY of the source", kOld, V2Patch(kOld, kOld, "COPY", ""), kOld},
        // The decoder sizes a WAV image, not the patch's target size; its
        // target digest covers nothing we could check.
        {"v2 CPOG", "", V2Patch(0, MD5Of(""), 1234, std::string(16, '\x01'), "CPOG", ogg), wav},
        {"legacy CPOG", "", LegacyPatch(16, "", 1234, ogg), wav},
        {"no patch", kOld, "plain bytes that are no patch", "plain bytes that are no patch"},
        {"empty data", kOld, "", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        const InstallerResult result = Apply(c.source, c.patch, out);
        EXPECT_EQ(result.code, kResultSuccess) << c.what << ": " << Text(result.message);
        // Compared inside EXPECT_TRUE so that a failure prints the case and a size, not thousands
        // of bytes of text.
        EXPECT_TRUE(out == c.expected) << c.what << ": " << out.size() << " bytes";
    }
}

TEST_F(ApplyPatchTest, TargetSizeZeroLeavesTheOutputAsItWas)
{
    // The zero size has to win over the rest of the patch: the COPY patch was made for an empty
    // source but is given kOld, and the last payload could not be decoded as Ogg. Both must still
    // succeed.
    for (const std::string& patch : {V2Patch(kOld, "", "BSDP", DiffOf(kOld, "")), V2Patch("", "", "COPY", ""),
                                     LegacyPatch(16, "", 0, "no ogg at all")}) {
        std::string out;
        const InstallerResult result = Apply(kOld, patch, out, "kept");
        EXPECT_EQ(result.code, kResultSuccess) << Text(result.message);
        EXPECT_EQ(out, "kept");
    }
}

TEST_F(ApplyPatchTest, BadPatchesFailWithTheirTextAndNoOutput)
{
    const std::string diff = DiffOf(kOld, kNew);
    const std::string good = V2Patch(kOld, kNew, "BSDP", diff);
    // The damaged copies below are cut relative to this chunk: its tag is at xfrm, its size at
    // xfrm + 4 and its transform type at xfrm + 8.
    const std::size_t xfrm = good.find("XFRM");
    std::string wrongDigest = V2Patch(uint32_t(kOld.size()), MD5Of(kOld), uint32_t(kNew.size()), MD5Of(kNew),
                                      "BSDP", diff);
    // Skips the 16-byte PTCH chunk, the 8-byte head of the MD5 chunk and the 16-byte source
    // digest, then goes 3 bytes into the target digest, to offset 43. The source check still
    // passes, so only the finished output can fail.
    wrongDigest[16 + 8 + 16 + 3] ^= 0x40;
    std::string xfrm8 = good;
    // The size counts the chunk's own tag and size field, so 8 leaves no room for a transform
    // type.
    xfrm8.replace(xfrm + 4, 4, LE32(8));
    std::string pastEnd = good;
    // From the tag to the end of the patch there are good.size() - xfrm bytes, so this size
    // reaches exactly one byte too far.
    pastEnd.replace(xfrm + 4, 4, LE32(uint32_t(good.size() - xfrm + 1)));
    std::string unknown = good;
    // The message prints the type as a signed number: 0xDEADBEEF is 3735928559, and less 2^32 that
    // is the -559038737 expected below.
    unknown.replace(xfrm + 8, 4, LE32(0xDEADBEEFu));
    std::string leftover = DiffOf(kOld, kNew);
    // The control length at offset 8 becomes 24, room for two triples of 12 bytes. The added
    // triple of zeros goes in at 44, behind the 32-byte header and the first triple, so it asks
    // for no output and must be refused for being there at all.
    leftover.replace(8, 4, LE32(24));
    leftover.insert(32 + 12, LE32(0) + LE32(0) + LE32(0));
    // As long as the old file, so the length cannot give it away and the checksum has to.
    const std::string other = TestNoise(kOld.size());
    const std::string sixChannels = EncodeTone(22050, 4000, 6);
    // An empty payload would fail for another reason than its channel count.
    ASSERT_FALSE(sixChannels.empty());

    struct Case {
        const char* what;
        std::string source;
        std::string patch;
        std::vector<std::string> texts;  // each must appear, in order
        // Text that must not appear, or null for no such check. It shows which check failed first:
        // no "Out of memory" means that the source was refused before the huge size was used.
        const char* absent;
    };
    const std::string prefix = "Error applying patch Data\\new.bin. ";
    // The texts are given in pieces because the digests between them are not spelled out. A wrong
    // source is reported as an MD5 mismatch in the v2 container and as a CRC mismatch in the
    // legacy one.
    const Case cases[] = {
        {"wrong source, v2", other, good,
         {prefix + "(MD5 mismatch: expected 0x", ", actual 0x", "(PTCApply_BSDiff failed.) Call support. "
                                                                "(NXUpdate::PTCApply)"},
         nullptr},
        {"wrong source, legacy", other, LegacyPatch(2, kOld, uint32_t(kNew.size()), diff),
         {prefix + "(CRC mismatch", "(PTCApply_BSDiff failed.)"}, nullptr},
        // The source check comes before a header's size is believed.
        {"wrong source, huge target", other, V2Patch(kOld, std::string(), "BSDP", diff).replace(12, 4,
                                                                                             LE32(0xFFFFFFF0u)),
         {"MD5 mismatch", "(PTCApply_BSDiff failed.)"}, "Out of memory"},
        {"target digest", kOld, wrongDigest,
         {prefix + "(MD5 mismatch: expected 0x", ".) Call support. (NXUpdate::PTCApply)"}, "PTCApply_BSDiff"},
        {"COPY target digest", "", V2Patch(0, MD5Of(""), uint32_t(kNew.size()), MD5Of("x"), "COPY", kNew),
         {"(MD5 mismatch", "(NXUpdate::PTCApply)"}, nullptr},
        {"short COPY, v2", "", V2Patch("", kNew, "COPY", kNew.substr(0, 100)),
         {prefix + "(Patch payload is shorter than its target.) Call support. (NXUpdate::PTCApply)"}, nullptr},
        {"short COPY, legacy", "", LegacyPatch(1, "", uint32_t(kNew.size()), "x"),
         {"(Patch payload is shorter than its target.)"}, nullptr},
        {"XFRM of size 8", kOld, xfrm8,
         {prefix + "(New style patch - couldn't find transform chunk) Call support. (ApplyPatch)"}, nullptr},
        {"XFRM past the end", kOld, pastEnd, {"(New style patch - couldn't find transform chunk)", "(ApplyPatch)"},
         nullptr},
        {"only PTCH", kOld, good.substr(0, 16), {"(New style patch - couldn't find MD5 chunk)", "(ApplyPatch)"},
         nullptr},
        {"unknown type", kOld, unknown,
         {prefix + "(Unknown patch type: -559038737.) Call support. (NXUpdate::PTCApply)"}, nullptr},
        {"COUP", kOld, V2Patch(kOld, kNew, "COUP", diff), {"(PTCApply_BSDiff failed.)"}, nullptr},
        {"triple left over", kOld, LegacyPatch(2, kOld, uint32_t(kNew.size()), leftover),
         {"(PTCApply_BSDiff failed.)"}, "mismatch"},
        {"six channels", "", V2Patch("", "12345", "CPOG", sixChannels), {"channels=6"}, nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        const InstallerResult result = Apply(c.source, c.patch, out);
        const std::string text = Text(result.message);
        EXPECT_EQ(result.code, kResultError) << c.what << ": " << text;
        std::size_t at = 0;
        for (const std::string& piece : c.texts) {
            const std::size_t found = text.find(piece, at);
            EXPECT_NE(found, std::string::npos) << c.what << ": \"" << piece << "\" in " << text;
            // Moves past the whole piece, so pieces cannot overlap. After a missing piece the
            // position stays, and the remaining ones are still looked for.
            if (found != std::string::npos) at = found + piece.size();
        }
        if (c.absent != nullptr) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << c.what << ": " << text;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define APPLY_PATCH_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Tested in an #if of its own, because a compiler without __has_feature could not parse the call
// if it shared a line with the defined() check.
#define APPLY_PATCH_TEST_ASAN 1
#endif
#endif
#if !defined(APPLY_PATCH_TEST_ASAN)
// The sanitizer reserves more address space than any limit we could set.
TEST_F(ApplyPatchTest, AnOutputThatCannotBeAllocatedFailsThePatchNotTheProcess)
{
    // The empty source passes the check, so only the allocation can fail.
    const std::string patch =
        V2Patch(0, MD5Of(""), 0xF0000000u, std::string(16, '\0'), "BSDP", DiffOf("", "x"));
    // Must run only inside EXPECT_EXIT, whose child process takes the limit with it when it ends.
    // Called directly, it would lower the hard limit for every later test in this process.
    const auto limitedRun = [&] {
        // The limit is 2^31 bytes, 2147483648, while the patch asks for 0xF0000000, 4026531840.
        // The allocation cannot fit, however little else is mapped.
        const rlimit limit{rlim_t(1) << 31, rlim_t(1) << 31};
        setrlimit(RLIMIT_AS, &limit);
        std::string out;
        const InstallerResult result = Apply("", patch, out);
        return result.code == kResultError && out.empty() &&
               Text(result.message) == "Error applying patch Data\\new.bin. (Out of memory.) Call support. "
                                       "(ApplyPatch)";
    };
    // Checks that fail in the child do not reach the parent's results, so the outcome travels as
    // the exit code: 0 only if the code, the empty output and the whole message are right.
    EXPECT_EXIT(std::exit(limitedRun() ? 0 : 1), testing::ExitedWithCode(0), "");
}
#endif

// The answer is yes for a transform that is unknown, so a source is not left out by mistake. A
// COPY needs the source only when its payload is empty and both sizes agree, since the old file is
// then the new one; with different sizes the answer is no. Data that is no patch, or only a bare
// tag, also gives no.
TEST(PatchNeedsSource, OnlyPatchesThatReadTheOldFile)
{
    const std::string diff = DiffOf(kOld, kNew);
    const std::string ogg = EncodeTone(22050, 4000);
    struct Case {
        const char* what;
        std::string patch;
        bool needs;
    };
    const Case cases[] = {
        {"v2 BSDP", V2Patch(kOld, kNew, "BSDP", diff), true},
        {"legacy BSD0", LegacyPatch(4, kOld, uint32_t(kNew.size()), PackBsd0(diff, 24)), true},
        {"v2 COUP", V2Patch(kOld, kNew, "COUP", diff), true},
        {"unknown type", V2Patch(kOld, kNew, "WHAT", diff), true},
        {"v2 COPY", V2Patch("", kNew, "COPY", kNew), false},
        {"legacy COPY", LegacyPatch(1, "", uint32_t(kNew.size()), kNew), false},
        {"v2 CPOG", V2Patch("", "x", "CPOG", ogg), false},
        {"v2 COPY of the source", V2Patch(kOld, kOld, "COPY", ""), true},
        {"v2 COPY, empty payload, sizes differ", V2Patch(kOld, kNew, "COPY", ""), false},
        {"no patch", "plain bytes", false},
        {"damaged PTCH", "PTCH", false},
    };
    for (const Case& c : cases) EXPECT_EQ(PatchNeedsSource(c.patch.data(), c.patch.size()), c.needs) << c.what;
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
