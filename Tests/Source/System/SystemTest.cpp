/*
 * Checks the system queries against a fake platform, so that the expected values do not depend on
 * the host. The fixture installs a table of functions that read static fields, and the tests
 * change those fields between calls to see which answers are cached and which are fetched again.
 * The installed table and the caches outlive a test, so both are reset before and after it.
 */
#include "Corvalde/Sys/System.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Platform/SystemInfo.h"

namespace System = Corvalde::System;
namespace Platform = Corvalde::Platform;

namespace {

// A platform whose answers each test sets.
struct Fake {
    static inline uint32_t features = 0;
    static inline uint32_t logical = 0;
    static inline uint32_t physical = 0;
    static inline int physicalCalls = 0;
    static inline const char* name = nullptr;
};

// The entries are positional, so their order must match SystemInfoSource. The lambdas capture
// nothing and reach the test's values through Fake's statics.
const Platform::SystemInfoSource kFake = {
    [] { return Fake::features; },
    [] { return Fake::logical; },
    [] {
        ++Fake::physicalCalls;
        return Fake::physical;
    },
    []() -> uint64_t { return 3000000000u; },
    []() -> uint64_t { return 8ull << 30; },
    [](char* buffer, std::size_t size) {
        if (Fake::name == nullptr) return false;
        // strncpy adds no terminator when the name fills the space, so the last byte is set by
        // hand. With size 4, "Build Box" becomes "Bui". A size of 0 would wrap in size - 1, so it
        // must not get here.
        std::strncpy(buffer, Fake::name, size - 1);
        buffer[size - 1] = '\0';
        return true;
    },
};

class SystemInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        Fake::features = Platform::kCpuSSE | Platform::kCpuSSE2;
        Fake::logical = 8;
        Fake::physical = 4;
        Fake::physicalCalls = 0;
        Fake::name = "Build Box";
        Platform::SetSystemInfoForTesting(&kFake);
        // Without this, a test could see answers cached by an earlier one.
        System::ResetCachesForTesting();
    }
    void TearDown() override
    {
        Platform::SetSystemInfoForTesting(nullptr);
        System::ResetCachesForTesting();
    }
};

}  // namespace

TEST_F(SystemInfo, ProcessorRecordAndCaches)
{
    System::ProcessorInfo info{};
    ASSERT_TRUE(System::GetProcessorInfo(&info));
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.features, System::kFeatureSSE | System::kFeatureSSE2);
    EXPECT_EQ(info.physicalCount, 4u);
    EXPECT_EQ(info.logicalCount, 8u);
    // Cached: later platform changes are not seen.
    Fake::features = 0;
    Fake::physical = 2;
    Fake::logical = 1;
    ASSERT_TRUE(System::GetProcessorInfo(&info));
    EXPECT_EQ(info.features, System::kFeatureSSE | System::kFeatureSSE2);
    EXPECT_EQ(info.physicalCount, 4u);
    EXPECT_EQ(info.logicalCount, 8u);
    // One call in total shows that the second query never reached the platform.
    EXPECT_EQ(Fake::physicalCalls, 1);
    EXPECT_EQ(System::GetProcessorFrequency(), 3000000000u);
    EXPECT_EQ(System::GetPhysicalMemory(), 8ull << 30);
}

TEST_F(SystemInfo, ProcessorCountFallsBackToLogicalWithoutTopology)
{
    // A physical count of 0 stands for an unknown topology, so the logical count of 8 is the
    // answer.
    Fake::physical = 0;
    EXPECT_EQ(System::GetProcessorCount(), 8u);
    // A fall-back answer is cached as well.
    Fake::logical = 2;
    EXPECT_EQ(System::GetProcessorCount(), 8u);
}

TEST_F(SystemInfo, MachineNameIsCutOrUnknown)
{
    char buffer[256];
    EXPECT_STREQ(System::GetMachineName(buffer, sizeof buffer), "Build Box");
    char small[4];
    EXPECT_STREQ(System::GetMachineName(small, sizeof small), "Bui");
    Fake::name = nullptr;
    // The same buffer held "Build Box" before, so the name is asked for on each call and not
    // cached.
    EXPECT_STREQ(System::GetMachineName(buffer, sizeof buffer), "<unknown>");
    EXPECT_STREQ(System::GetMachineName(small, sizeof small), "<un");
    // Null buffer or size 0: nothing written.
    EXPECT_EQ(System::GetMachineName(nullptr, 10), nullptr);
    buffer[0] = 'x';
    EXPECT_EQ(System::GetMachineName(buffer, 0), buffer);
    EXPECT_EQ(buffer[0], 'x');
}
