/*
 * Checks the named true-or-false conditions that the engine keeps in one process-wide object.
 * Names live in two sets, a persistent one and one for the current run, and a lookup finds a name
 * in either. The built-in conditions are worked out from memory size, processor clock and
 * thresholds in the product data, so those tests must define the product data before they ask for
 * the conditions. Because the object outlives each test, the fixture clears what the tests set.
 */
#include "Engine/Conditions.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {
namespace {

constexpr uint64_t kMB = 1048576;

class EngineConditions : public ::testing::Test {
protected:
    // Persistent conditions survive ClearRunConditions, so they are switched off by name; a test
    // that sets another persistent name must add it to this list. The threshold test also calls
    // this between its rows.
    void TearDown() override
    {
        for (const char* name : {"MacOS", "IsAdmin", "EnoughRAM", "EnoughCPU", "T1", "T2"})
            GetConditions().SetCondition(name, false);
        GetConditions().ClearRunConditions();
        Global::InstallerProductData().Clear();
    }
};

TEST_F(EngineConditions, PersistentAndRunSetsAreSeparate)
{
    Conditions& conditions = GetConditions();
    EXPECT_FALSE(conditions.IsConditionTrue("T1"));
    conditions.SetCondition("T1", true);
    conditions.SetRunCondition("T2", true);
    EXPECT_TRUE(conditions.IsConditionTrue("T1"));
    EXPECT_TRUE(conditions.IsConditionTrue("T2"));
    EXPECT_FALSE(conditions.IsConditionTrue("t1"));  // exact case
    conditions.ClearRunConditions();
    EXPECT_TRUE(conditions.IsConditionTrue("T1"));
    EXPECT_FALSE(conditions.IsConditionTrue("T2"));
    conditions.SetCondition("T1", false);
    EXPECT_FALSE(conditions.IsConditionTrue("T1"));
    // A null name is accepted and counts as not set.
    EXPECT_FALSE(conditions.IsConditionTrue(nullptr));
}

// One row of the threshold table. An empty string means that the key is not defined at all, which
// differs from "0". Memory is in bytes and the clock in hertz.
struct BuiltInCase {
    const char* macRam;
    const char* ram;
    const char* mhz;
    uint64_t memory;
    uint64_t clock;
    bool enoughRam;
    bool enoughCpu;
};

TEST_F(EngineConditions, BuiltInThresholds)
{
    // A MacOS value of "0" does not hide the general one: with "512" behind it, 511 MB is too
    // little. A positive one does win: "1024" over "1" makes 1000 MB too little. The clock gets
    // one percent of slack, as 1980 MHz is 99 percent of 2000 and passes, while 1979 fails.
    const BuiltInCase cases[] = {
        {"0", "512", "", 512 * kMB, 0, true, true},             // RAM exactly at the threshold
        {"0", "512", "", 511 * kMB, 0, false, true},
        {"1024", "1", "", 1000 * kMB, 0, false, true},          // the MacOS key comes first
        {"", "", "2000", 4096 * kMB, 1980000000, true, true},   // 1.98 GHz counts as 2000 MHz
        {"", "", "2000", 4096 * kMB, 1979000000, true, false},
        {"", "-1", "-5", 4096 * kMB, 3000000000, false, false}, // negative: very large thresholds
        {"", "999999", "999999", 0, 0, true, true},             // unreadable size and clock count as enough
        {"", "", "", 1, 1, true, true},                         // no thresholds
    };
    for (const BuiltInCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ram << " " << c.mhz << " " << c.memory << " " << c.clock);
        // Without this a key from an earlier row, such as the MacOS value "1024", would still
        // apply to the rows that leave it undefined.
        TearDown();
        InstallerProductData& product = Global::InstallerProductData();
        if (c.macRam[0] != '\0') product.Define("MacOS_SuggestedRAM", c.macRam);
        if (c.ram[0] != '\0') product.Define("SuggestedRAM", c.ram);
        if (c.mhz[0] != '\0') product.Define("Intel_SuggestedMHz", c.mhz);
        GetConditions().AddBuiltInConditions(c.memory, c.clock);
        EXPECT_TRUE(GetConditions().IsConditionTrue("MacOS"));
        EXPECT_TRUE(GetConditions().IsConditionTrue("IsAdmin"));
        EXPECT_EQ(GetConditions().IsConditionTrue("EnoughRAM"), c.enoughRam);
        EXPECT_EQ(GetConditions().IsConditionTrue("EnoughCPU"), c.enoughCpu);
    }
}

TEST_F(EngineConditions, SetAndTestFromManyThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const std::string name = "thread" + std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                GetConditions().SetRunCondition(name.c_str(), (i & 1) == 0);
                // Reads a name that thread 0 keeps changing; the answer varies with timing, so it
                // is not checked.
                GetConditions().IsConditionTrue("thread0");
            }
            // The loop ends with i = 1999, which is odd and sets false, so this last call fixes
            // the value tested after the join.
            GetConditions().SetRunCondition(name.c_str(), true);
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(GetConditions().IsConditionTrue(("thread" + std::to_string(t)).c_str()));
}

}  // namespace
}  // namespace Corvalde::Installer
