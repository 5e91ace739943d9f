/*
 * Checks the processor, memory and machine-name queries of Platform. The fixture cases point the
 * readers at a temporary root and write only the files a reader should find there, so a value can
 * be traced to one file. Their expectations still use the real affinity mask and host name,
 * because those come from system calls and not from the fake root. The last case leaves the root
 * alone and asks the running machine.
 */
#include "Platform/SystemInfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Platform = Corvalde::Platform;
namespace fs = std::filesystem;

namespace {

// A fake root folder for the file-based readers, removed at the end.
class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sysinfo-XXXXXX";
        // mkdtemp replaces the X's in place, so the template must be a writable array, and it
        // holds the final path afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        Platform::SetSystemRootForTesting(root_.c_str());
    }
    void TearDown() override
    {
        // The root is reset before the folder goes, so no later reader is pointed at a deleted
        // folder.
        Platform::SetSystemRootForTesting(nullptr);
        fs::remove_all(root_);
    }
    void Write(const std::string& relative, const std::string& text)
    {
        fs::path p = fs::path(root_) / relative;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a reader runs. A second Write to the same path replaces the old text.
        std::ofstream(p) << text;
    }
    // Gives every CPU of our mask the (package, core) pair that pairOf says.
    template <typename F>
    void WriteTopology(F pairOf)
    {
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            auto [package, core] = pairOf(cpu);
            std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            Write(base + "physical_package_id", std::to_string(package) + "\n");
            Write(base + "core_id", std::to_string(core) + "\n");
        }
    }
    std::string root_;
};

}  // namespace

TEST_F(FakeRoot, PhysicalCountsDistinctPackageCorePairs)
{
    const uint32_t logical = Platform::LogicalProcessorCount();
    // Two hardware threads per core: pairs (0, cpu/2).
    WriteTopology([](int cpu) { return std::pair<int, int>(0, cpu / 2); });
    uint32_t physical = Platform::PhysicalProcessorCount();
    // The bounds allow for gaps in the mask. CPUs 0 to 3 give cores 0, 0, 1, 1, so 2 = (4 + 1) /
    // 2, while CPUs 0 and 2 alone give two cores for two CPUs.
    EXPECT_GE(physical, (logical + 1) / 2);
    EXPECT_LE(physical, logical);
    // The same core id in two packages counts twice.
    WriteTopology([](int cpu) { return std::pair<int, int>(cpu, 0); });
    EXPECT_EQ(Platform::PhysicalProcessorCount(), logical);
}

TEST_F(FakeRoot, PhysicalIsZeroWithoutTopology)
{
    EXPECT_EQ(Platform::PhysicalProcessorCount(), 0u);
}

TEST_F(FakeRoot, FrequencyPrefersMaximumThenCpuinfo)
{
    EXPECT_EQ(Platform::ProcessorFrequency(), 0u);
    Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: X\ncpu MHz\t\t: 2495.998\n");
    // 2495.998 MHz times 1000000 is 2495998000 Hz; the sysfs value below is in kHz and is
    // multiplied by 1000.
    EXPECT_EQ(Platform::ProcessorFrequency(), 2495998000u);
    Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3600000\n");
    EXPECT_EQ(Platform::ProcessorFrequency(), 3600000000u);
}

TEST_F(FakeRoot, MachineNamePrefersPrettyHostname)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    char name[256];
    ASSERT_TRUE(Platform::MachineName(name, sizeof name));
    EXPECT_STREQ(name, host);

    Write("etc/machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Jo's \\\"Box\\\"\"\n");
    ASSERT_TRUE(Platform::MachineName(name, sizeof name));
    EXPECT_STREQ(name, "Jo's \"Box\"");
    // Cut to the buffer: three bytes and the NUL.
    ASSERT_TRUE(Platform::MachineName(name, 4));
    EXPECT_STREQ(name, "Jo'");
    // An empty pretty name falls back to the host name.
    Write("etc/machine-info", "PRETTY_HOSTNAME=\n");
    ASSERT_TRUE(Platform::MachineName(name, sizeof name));
    EXPECT_STREQ(name, host);
}

TEST(PlatformSystemInfo, LiveValuesAreSane)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(Platform::LogicalProcessorCount(), static_cast<uint32_t>(CPU_COUNT(&set)));
    EXPECT_LE(Platform::PhysicalProcessorCount(), Platform::LogicalProcessorCount());
    // 64u << 20 is 64 MiB, a low floor.
    EXPECT_GT(Platform::PhysicalMemory(), 64u << 20);
    // Every x86-64 processor has SSE2; AltiVec never.
    const uint32_t bits = Platform::CpuFeatures();
    EXPECT_TRUE(bits & Platform::kCpuSSE2);
    EXPECT_FALSE(bits & Platform::kCpuAltiVec);
}
