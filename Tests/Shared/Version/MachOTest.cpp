/*
 * Runs the Mach-O section reader over fixture files and hand-built images, checking which slice of
 * a universal binary is read, what is printed on failure and how an executable turns into a
 * component. ReadFixture carries the file-based tests: it opens a fixture, asks for the section's
 * place, then reads its text. MessagesOfTheReader skips the file stack and passes bytes straight
 * to the in-memory overload. ExecutableComponents goes one level up, through a locator whose path
 * is fixed.
 */
#include "Version/MachO.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Version/ComponentLocator.h"
#include "VersionTestSupport.h"

namespace Corvalde::Version {
namespace {

using Testing::Fixture;

// Opens a fixture through the file stack and reads the component section.
bool ReadFixture(const std::string& name, std::string& text, uint64_t* offset = nullptr, uint32_t* size = nullptr)
{
    File::Handle file = nullptr;
    if (!File::Open(Fixture("macho/" + name).c_str(), File::kModeReadExisting, file)) return false;
    uint64_t at = 0;
    uint32_t count = 0;
    // The lookup runs first and && stops there when it fails, so text then stays as the caller
    // passed it. The place is copied out below even after a failure, so callers must test the
    // result before using it.
    const bool found = FindMachOSection(file, "__TEXT", "CORVALDECOMPONENT", at, count) &&
                       ReadMachOSection(text, file, "__TEXT", "CORVALDECOMPONENT");
    File::Close(file);
    if (offset != nullptr) *offset = at;
    if (size != nullptr) *size = count;
    return found;
}

TEST(VersionMachOSection, EveryLayoutReadsItsSlice)
{
    // The build number names the slice read (make_macho.py).
    const struct {
        const char* file;
        const char* build;
    } cases[] = {
        {"x86_64", "1.0.0.64"},        {"i386", "1.0.0.386"},          {"ppc", "1.0.0.750"},
        {"ppc64", "1.0.0.970"},        {"fat-ppc-i386", "1.0.0.386"},  {"fat-ppc-only", "1.0.0.750"},
        {"fat-i386-ppc-i386", "1.0.0.386"},
    };
    for (const auto& c : cases) {
        std::string text;
        uint64_t offset = 0;
        uint32_t size = 0;
        ASSERT_TRUE(ReadFixture(c.file, text, &offset, &size)) << c.file;
        EXPECT_NE(text.find(std::string("<version>") + c.build + "</version>"), std::string::npos) << c.file;
        EXPECT_EQ(text.find('\0'), std::string::npos) << c.file;
        EXPECT_GT(size, text.size()) << c.file;  // the padding is not text
        EXPECT_NE(offset, 0u) << c.file;
    }
    // The last Intel slice of three is the one read.
    std::string first;
    std::string last;
    uint64_t firstOffset = 0;
    uint64_t lastOffset = 0;
    ASSERT_TRUE(ReadFixture("fat-ppc-i386", first, &firstOffset));
    ASSERT_TRUE(ReadFixture("fat-i386-ppc-i386", last, &lastOffset));
    EXPECT_GT(lastOffset, 8192u);
}

TEST(VersionMachOSection, MalformedFilesAnswerFalse)
{
    for (const char* name :
         {"bad-cmdsize-0", "bad-cmdsize-4", "bad-cmdsize-7", "bad-ncmds-max", "bad-sizeofcmds-past-end",
          "bad-nfat-huge", "bad-nfat-zero", "bad-slice-past-end", "bad-section-past-end", "bad-section-huge",
          "bad-truncated-header", "bad-million-sections", "bad-magic", "bad-no-section"}) {
        std::string text;
        // The capture starts and ends within one pass. Only EXPECT checks sit between the two
        // calls, since an early return would leave stderr captured for the tests that follow.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ReadFixture(name, text)) << name;
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(text.empty()) << name;
        // A wrong magic value is the one failure here that may stay silent; the others have to
        // print something.
        if (std::string(name) != "bad-magic") {
            EXPECT_FALSE(messages.empty()) << name;
        }
    }
}

TEST(VersionMachOSection, MessagesOfTheReader)
{
    // Each image gets the reader one stage further: two bytes are too few for the four-byte magic,
    // the universal header counts zero slices, the 28-byte header has no load commands, and the
    // last has one command whose size field says 4, less than the 8 bytes its own type and size
    // take. Lengths are passed explicitly because the literals contain zero bytes.
    const struct {
        std::string image;
        const char* message;
    } cases[] = {
        {std::string("\xCE\xFA", 2), "Unable to read Mach magic value\n"},
        {std::string("\xCA\xFE\xBA\xBE\0\0\0\0", 8), "Universal binary has no architectures\n"},
        {std::string("\xCE\xFA\xED\xFE\x07\0\0\0\x03\0\0\0\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 28),
         "Couldn't find requested segment/section __TEXT/CORVALDECOMPONENT\n"},
        {std::string("\xCE\xFA\xED\xFE\x07\0\0\0\x03\0\0\0\x02\0\0\0\x01\0\0\0\x08\0\0\0\0\0\0\0\0\0\0\0\x04\0\0\0",
                     36),
         "Malformed Mach-O file\n"},
    };
    for (const auto& c : cases) {
        std::string text;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ReadMachOSection(text, c.image.data(), c.image.size(), "__TEXT", "CORVALDECOMPONENT"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// An executable (kind 9) holding its description.
class ExecutablePlace : public ComponentLocator {
public:
    // Locate hands the path back unchanged and cannot fail, so a false from DecodeVersion comes
    // from decoding and not from the search.
    explicit ExecutablePlace(const std::string& path) : ComponentLocator(kDecodeExecutable, 0), path_(path) {}
    bool Locate(std::string& out) const override
    {
        out = path_;
        return true;
    }

private:
    std::string path_;
};

TEST(VersionMachOSection, ExecutableComponents)
{
    std::vector<Component> out;
    ASSERT_TRUE(ExecutablePlace(Fixture("macho/fat-ppc-i386")).DecodeVersion(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].product.ToString(), "Nxlk");
    EXPECT_EQ(out[0].name.ToString(), "Mac");
    EXPECT_EQ(out[0].version, "1.0.0.386");
    // Output of the two failing calls is captured only to keep it out of the test log; its text is
    // dropped.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ExecutablePlace(Fixture("macho/bad-cmdsize-0")).DecodeVersion(out));
    EXPECT_FALSE(ExecutablePlace(Fixture("macho/missing")).DecodeVersion(out));
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace Corvalde::Version
