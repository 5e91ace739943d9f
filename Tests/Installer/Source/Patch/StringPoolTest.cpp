/*
 * Checks that a StringPool keeps one number and one address for a text while it grows, and that
 * the patch-plan state can be swapped out together with its pool. Numbers count up from 1 in order
 * of first use. Addresses are compared as pointers, so a string that moved is a failure even if
 * its text is right.
 */
#include "Patch/StringPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Patch/PatchPlanState.h"

namespace Corvalde::Installer {
namespace {

TEST(PatchPlanStringPool, TwentyThousandNamesInternWithoutLossAtStableAddresses)
{
    StringPool pool;
    std::vector<const STL::String*> addresses;
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "Mods\\Core.VT2Mod\\file-" + std::to_string(i) + ".VT2Data";
        // IndexOf adds the name and Intern then finds it, so two calls per name still leave 20000
        // entries.
        numbers.push_back(pool.IndexOf(name));
        addresses.push_back(&pool.Intern(name));
    }
    ASSERT_EQ(pool.Size(), 20000u);
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "Mods\\Core.VT2Mod\\file-" + std::to_string(i) + ".VT2Data";
        EXPECT_EQ(&pool.Intern(name), addresses[i]);
        EXPECT_EQ(pool.IndexOf(name), numbers[i]);
        ASSERT_EQ(pool.Text(numbers[i]), addresses[i]);
        EXPECT_EQ(*addresses[i], name.c_str());
    }
    EXPECT_EQ(pool.Size(), 20000u);
}

TEST(PatchPlanStringPool, NumbersStartAtOneAndComparisonIsExact)
{
    StringPool pool;
    // The first text gets number 1, so 0 stays free and gives null even once the pool has entries.
    EXPECT_EQ(pool.Text(0), nullptr);
    EXPECT_EQ(pool.Text(1), nullptr);
    EXPECT_EQ(pool.IndexOf("Base"), 1u);
    EXPECT_EQ(pool.IndexOf("base"), 2u);
    EXPECT_EQ(pool.IndexOf("Base"), 1u);
    // Texts that share a prefix, and the empty text, are their own entries.
    EXPECT_EQ(pool.IndexOf("Bas"), 3u);
    EXPECT_EQ(pool.IndexOf(""), 4u);
    EXPECT_EQ(pool.Text(5), nullptr);
    EXPECT_EQ(pool.Text(0xFFFFFFFFu), nullptr);
    ASSERT_NE(pool.Text(2), nullptr);
    EXPECT_EQ(*pool.Text(2), "base");
}

TEST(PatchPlanState, ScopedStateSwapsAFreshOneInAndBack)
{
    PatchPlanState& outer = GetPatchPlanState();
    const STL::String& pooled = PatchList::InternString("outer name");
    {
        ScopedPatchPlanState scoped;
        EXPECT_EQ(&GetPatchPlanState(), &scoped.state());
        EXPECT_EQ(GetPatchPlanState().pool.Size(), 0u);
        GetPatchPlanState().toolsPatch = true;
        // Both pools are alive at this point, so separate copies of the text must have different
        // addresses.
        EXPECT_NE(&PatchList::InternString("outer name"), &pooled);
    }
    EXPECT_EQ(&GetPatchPlanState(), &outer);
    EXPECT_FALSE(outer.toolsPatch);
    // The outer pool was set aside rather than rebuilt, so its old entry is found again.
    EXPECT_EQ(&PatchList::InternString("outer name"), &pooled);
}

}  // namespace
}  // namespace Corvalde::Installer
