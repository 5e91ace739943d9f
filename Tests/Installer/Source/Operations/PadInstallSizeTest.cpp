// Padding: the megabytes attribute as a 32-bit atoi reads it, the limit,
// and the claim in the disk-space phase.
#include "Operations/PadInstallSize.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

// Sets the support text that the validation message ends with, and clears the tables afterwards so
// that neither it nor the Padding symbol reaches another test.
class OperationsPadInstallSize : public testing::Test {
protected:
    void SetUp() override
    {
        Global::Symbols().Reset();
        Global::InstallerLocalization().Clear();
        Global::InstallerLocalization().Set("ContactTechSupport", "Call support.");
    }
    void TearDown() override
    {
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }
};

TEST_F(OperationsPadInstallSize, AttributesAndTheLimit)
{
    // One message serves both failures: an unspecified amount keeps the default 0xFFFFFFFF, which
    // is itself above the limit.
    const char* const kTooLarge =
        "Amount of padding is unspecified or too large. Call support. (PadInstallSize::Validate)";
    struct Case {
        std::vector<const char*> pairs;
        uint32_t megabytes;
        int32_t parseCode;
        bool valid;
    };
    // The number is read as signed and stored as unsigned, so -1 becomes 0xFFFFFFFF and fails the
    // limit of 4000, as does -2147483648 as 0x80000000. 99999999999 is clamped to 0x7FFFFFFF
    // first. Text without a number gives 0, which is valid padding.
    const Case kCases[] = {
        {{}, 0xFFFFFFFFu, 0, false},
        {{"megabytes", "0"}, 0, 0, true},
        {{"megabytes", "4000"}, 4000, 0, true},
        {{"megabytes", "4001"}, 4001, 0, false},
        {{"megabytes", "-1"}, 0xFFFFFFFFu, 0, false},
        {{"megabytes", "99999999999"}, 0x7FFFFFFFu, 0, false},
        {{"megabytes", "-2147483648"}, 0x80000000u, 0, false},
        {{"megabytes", "{Padding}"}, 12, 0, true},
        {{"megabytes", " 12MB"}, 12, 0, true},
        {{"megabytes", "0x10"}, 0, 0, true},
        {{"megabytes", "many"}, 0, 0, true},
        {{"megabytes", "4001", "megabytes", "1"}, 1, 0, true},
        {{"Megabytes", "1"}, 0xFFFFFFFFu, 3, false},
        {{"size", "1"}, 0xFFFFFFFFu, 3, false},
    };
    Global::Symbols().Set("Padding", "12");
    for (const Case& item : kCases) {
        SCOPED_TRACE(&item - kCases);
        // The old cancel result must be replaced by the factory, also where parsing succeeds.
        InstallerResult parsed{kResultCancel, "stale"};
        std::unique_ptr<PadInstallSize> made = Make<PadInstallSize>(parsed, item.pairs);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->megabytes, item.megabytes);
        EXPECT_EQ(parsed.code, item.parseCode);
        // An unknown attribute still gives an object. Its amount stays at the default, so Validate
        // fails as well, with its own message.
        if (item.parseCode == 3) {
            EXPECT_NE(S(parsed.message).find("(AttributeParser::Parse)"), std::string::npos);
        }
        const InstallerResult result = made->Validate();
        EXPECT_EQ(result.code, item.valid ? 0 : 3);
        EXPECT_EQ(S(result.message), item.valid ? "" : kTooLarge);
    }
}

TEST_F(OperationsPadInstallSize, PhaseSlots)
{
    InstallerResult parsed;
    std::unique_ptr<PadInstallSize> made = Make<PadInstallSize>(parsed, {"megabytes", "4000"});
    // A nonzero weight shows that the disk-space phase sets it to 0 and does not merely leave it
    // alone.
    made->weight = 5.0f;
    EXPECT_EQ(made->Validate().code, 0);
    EXPECT_EQ(made->byteCount, 0u);
    EXPECT_EQ(made->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(made->weight, 0.0f);
    // 4000 * 1048576 = 4194304000, which still fits in 32 unsigned bits; 4096 megabytes would be
    // exactly 2^32.
    EXPECT_EQ(made->byteCount, 4194304000u);
    // The base-class member pointers dispatch virtually, so PadInstallSize's own phases run where
    // it has them. None may add to the claim, as the check after the loop confirms.
    for (InstallerResult (FileOperation::*phase)() : {&FileOperation::ConflictCheck, &FileOperation::Preflight,
                                                      &FileOperation::Preload, &FileOperation::Execute,
                                                      &FileOperation::Postflight}) {
        const InstallerResult result = (made.get()->*phase)();
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(S(result.message), "");
    }
    EXPECT_EQ(made->byteCount, 4194304000u);
}

}  // namespace
}  // namespace Corvalde::Installer
