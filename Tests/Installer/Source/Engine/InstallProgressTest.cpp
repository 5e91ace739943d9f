/*
 * Checks how nested progress ranges turn local positions into places on the whole bar, and which
 * of those are posted. The fixture puts a recording hook in place and resets its own progress
 * object before each test, then restores the earlier hook. The recorded positions are global,
 * since the hook takes no context, and must be cleared for each test.
 */
#include "Engine/InstallProgress.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Debug.h"

namespace Corvalde::Installer {
namespace {

std::vector<float> gPosts;

void Record(float fraction, int32_t number, const char* text)
{
    // Checked on every post: progress updates carry no number and no text.
    EXPECT_EQ(number, 0);
    EXPECT_STREQ(text, "");
    gPosts.push_back(fraction);
}

class EngineProgress : public testing::Test {
protected:
    void SetUp() override
    {
        gPosts.clear();
        previous_ = SetPostProgressHook(Record);
        progress_.Reset();
    }
    void TearDown() override { SetPostProgressHook(previous_); }
    InstallProgress progress_;
    PostProgressHook previous_ = nullptr;
};

TEST_F(EngineProgress, PostsAreAheadByOneThousandthAndCappedAtOne)
{
    // Opening a range posts its start: 0.02 gives 0.021. Halfway is 0.02 + 0.5 * 0.96 = 0.5,
    // posted as 0.501.
    progress_.PushRange(0.02f, 0.96f);
    progress_.SetProgress(0.5f);
    progress_.PopRange();
    progress_.PushRange(0.99f, 0.01f);
    progress_.SetProgress(1.0f);
    // The full bar would be 1.001 and is capped at 1. Repeating it posts nothing, which leaves
    // four posts.
    progress_.SetProgress(1.0f);
    ASSERT_EQ(gPosts.size(), 4u);
    EXPECT_FLOAT_EQ(gPosts[0], 0.021f);
    EXPECT_FLOAT_EQ(gPosts[1], 0.501f);
    EXPECT_FLOAT_EQ(gPosts[2], 0.991f);
    EXPECT_EQ(gPosts[3], 1.0f);
}

TEST_F(EngineProgress, SmallStepsAndBackwardPositionsPostNothing)
{
    progress_.SetProgress(0.2f);
    // 0.2005 still lies below the 0.201 already posted.
    progress_.SetProgress(0.2005f);
    EXPECT_EQ(gPosts.size(), 1u);
    progress_.Reset();
    gPosts.clear();
    progress_.PushRange(0.5f, 0.1f);
    progress_.SetProgress(1.0f);  // 0.6
    progress_.PopRange();
    // After the pop, positions count on the whole bar again. 0.55 is behind the posted 0.601 and
    // is dropped, while 0.602 is past it.
    progress_.SetProgress(0.55f);
    EXPECT_EQ(gPosts.size(), 2u);
    progress_.SetProgress(0.602f);
    EXPECT_EQ(gPosts.size(), 3u);
}

TEST_F(EngineProgress, NestedRangesAreSlicesOfTheInnermost)
{
    progress_.PushRange(0.5f, 0.5f);
    // Half of the upper half: the start is 0.5 + 0.5 * 0.5 = 0.75 and the length 0.5 * 0.5 = 0.25.
    // The depth of 3 includes the whole bar.
    progress_.PushRange(0.5f, 0.5f);
    EXPECT_FLOAT_EQ(progress_.GetInnermost().start, 0.75f);
    EXPECT_FLOAT_EQ(progress_.GetInnermost().length, 0.25f);
    EXPECT_EQ(progress_.GetDepth(), 3u);
    progress_.SetWeight(0.25f);
    EXPECT_EQ(progress_.GetWeight(), 0.25f);
    progress_.Reset();
    EXPECT_EQ(progress_.GetDepth(), 1u);
    EXPECT_EQ(progress_.GetWeight(), 0.0f);
    EXPECT_EQ(progress_.GetLastPosted(), 0.0f);
}

int gAssertions = 0;
void CountAssertion(const char*, const char*, const char*, int32_t)
{
    ++gAssertions;
}

TEST_F(EngineProgress, AnUnbalancedPopKeepsTheWholeBar)
{
    const Debug::AssertHook previous = Debug::SetAssertHook(CountAssertion);
    // Only the whole bar is left here. The pop raises one assertion and must leave that range in
    // place, so that later positions still have one to refer to.
    progress_.PopRange();
    Debug::SetAssertHook(previous);
    EXPECT_EQ(gAssertions, 1);
    ASSERT_EQ(progress_.GetDepth(), 1u);
    EXPECT_EQ(progress_.GetInnermost().start, 0.0f);
    EXPECT_EQ(progress_.GetInnermost().length, 1.0f);
}

}  // namespace
}  // namespace Corvalde::Installer
