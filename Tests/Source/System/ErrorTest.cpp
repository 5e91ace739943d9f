/*
 * Tests a per-thread chain of error records, newest first, in which each record also carries the
 * text of its history. Push adds to the chain, SetChain replaces it and frees the old one, and
 * FindByModule collects matching records. The chain and the tracking switch outlive a single test,
 * so the fixture clears the chain on both sides and turns tracking on again afterwards.
 */
#include "Corvalde/Sys/Error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace Error = Corvalde::Error;

namespace {

class ErrorChain : public testing::Test {
protected:
    void SetUp() override { Error::SetChain(nullptr); }
    void TearDown() override
    {
        // Tracking goes back on here because one test switches it off, and later pushes would
        // otherwise be dropped.
        Error::SetTracking(1);
        Error::SetChain(nullptr);
    }
};

// Follows the previous links to the end; a null chain counts as 0.
int Count(const Error::Record* chain)
{
    int n = 0;
    for (; chain != nullptr; chain = chain->previous) ++n;
    return n;
}

}  // namespace

TEST_F(ErrorChain, PushBuildsHistoriesAndKeepsTheHeadAddress)
{
    Error::Push(2, "a", Error::kModuleFileLayer);
    Error::Record* head = Error::GetChain();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 0);
    EXPECT_STREQ(head->history, "[0] err=2 text=a\n");
    EXPECT_STREQ(head->text, "a");
    EXPECT_EQ(head->previous, nullptr);

    Error::Push(5, "b", Error::kModuleArchive);
    // The head keeps its address, so the new error is written into the same record and the old
    // content moves to the record behind it. A pointer to the head therefore shows the latest
    // error, not the one it was taken for.
    ASSERT_EQ(Error::GetChain(), head);
    EXPECT_EQ(head->depth, 1);
    EXPECT_EQ(head->code, 5u);
    EXPECT_EQ(head->module, Error::kModuleArchive);
    EXPECT_STREQ(head->history, "[1] err=5 text=b\n[0] err=2 text=a\n");
    ASSERT_NE(head->previous, nullptr);
    EXPECT_EQ(head->previous->depth, 0);
    EXPECT_STREQ(head->previous->text, "a");
    EXPECT_EQ(head->previous->module, Error::kModuleFileLayer);
    EXPECT_EQ(head->previous->previous, nullptr);
}

TEST_F(ErrorChain, ChainKeepsSixteenRecords)
{
    // Seventeen pushes get depths 0 to 16. The limit of sixteen drops the oldest, depth 0 with
    // code 1, so depth d holds code d + 1 down to depth 1.
    for (uint32_t i = 1; i <= 17; ++i) Error::Push(i, ("t" + std::to_string(i)).c_str(), 1);
    const Error::Record* r = Error::GetChain();
    EXPECT_EQ(Count(r), 16);
    for (int depth = 16; depth >= 1; --depth, r = r->previous) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->depth, depth);
        EXPECT_EQ(r->code, static_cast<uint32_t>(depth + 1));
    }
    const Error::Record* head = Error::GetChain();
    // A history is the record's own line followed by the history of the one before it.
    EXPECT_EQ(std::string(head->history), std::string("[16] err=17 text=t17\n") + head->previous->history);
}

TEST_F(ErrorChain, TrackingOffLeavesTheChainAlone)
{
    Error::Push(1, "kept", 1);
    Error::Record* before = Error::GetChain();
    Error::SetTracking(0);
    EXPECT_FALSE(Error::IsTracking());
    Error::Push(2, "dropped", 1);
    EXPECT_EQ(Error::GetChain(), before);
    EXPECT_EQ(Count(before), 1);
    EXPECT_STREQ(before->text, "kept");
}

TEST_F(ErrorChain, NullTextAndLongHistoriesAreBounded)
{
    Error::Push(3, nullptr, 1);
    EXPECT_STREQ(Error::GetChain()->text, "");
    // A null text is treated as empty, and the line keeps its usual form.
    EXPECT_STREQ(Error::GetChain()->history, "[0] err=3 text=\n");

    const std::string big(1000, 'x');
    // Ten texts of 1000 characters would make a history of over 10000. The text itself stays
    // whole, while the history is limited and must still begin with the newest entry, at depth 10
    // after the null push.
    for (int i = 0; i < 10; ++i) Error::Push(4, big.c_str(), 1);
    const Error::Record* head = Error::GetChain();
    EXPECT_EQ(std::strlen(head->text), 1000u);
    EXPECT_LE(std::strlen(head->history), Error::kMaxHistoryLength);
    EXPECT_EQ(std::string(head->history).rfind("[10] err=4 text=xxx", 0), 0u);
}

TEST_F(ErrorChain, SetChainFreesOnlyWhatItReplaces)
{
    Error::Push(1, "a", 1);
    Error::Push(2, "b", 1);
    Error::Record* head = Error::GetChain();
    Error::SetChain(head);  // the same chain: nothing freed
    EXPECT_STREQ(head->previous->text, "a");

    // A chain taken over by the caller survives a clear, then is freed.
    Error::Record* taken = Error::GetChain();
    // The pointer is cleared directly because SetChain(nullptr) would free the records that the
    // caller is now holding.
    Error::GetThreadState()->chain = nullptr;
    Error::Push(9, "fresh", 1);
    Error::SetChain(taken);  // frees "fresh"
    EXPECT_EQ(Error::GetChain(), taken);
    Error::SetChain(nullptr);
    EXPECT_EQ(Error::GetChain(), nullptr);
}

TEST_F(ErrorChain, FindByModuleAppendsNewestFirst)
{
    // The list starts with one null entry, so the test can tell appending from clearing: matches
    // begin at index 1.
    std::vector<const Error::Record*> found{nullptr};
    // An empty chain yields false and leaves the list as it was.
    EXPECT_FALSE(Error::FindByModule(nullptr, 21, found));
    EXPECT_EQ(found.size(), 1u);

    Error::Push(1, "one", Error::kModuleStreamingRangeFetch);
    Error::Push(2, "two", Error::kModuleArchive);
    Error::Push(3, "three", Error::kModuleStreamingRangeFetch);
    EXPECT_TRUE(Error::FindByModule(Error::GetChain(), Error::kModuleStreamingRangeFetch, found));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_STREQ(found[1]->text, "three");
    EXPECT_STREQ(found[2]->text, "one");
    // The chain has records, but none from this module, so the result is false again.
    EXPECT_FALSE(Error::FindByModule(Error::GetChain(), Error::kModuleStreaming, found));
}

TEST_F(ErrorChain, EachThreadHasItsOwnState)
{
    Error::Push(1, "main", 1);
    Error::GetThreadState()->lastError = 7;
    // The join makes the worker finish, including the release of its own state, before the main
    // thread checks that its chain and last error are untouched.
    std::thread([] {
        EXPECT_EQ(Error::GetChain(), nullptr);
        EXPECT_EQ(Error::GetThreadState()->lastError, 0u);
        Error::Push(2, "worker", 1);  // freed with the thread's state
        EXPECT_STREQ(Error::GetChain()->text, "worker");
    }).join();
    EXPECT_STREQ(Error::GetChain()->text, "main");
    EXPECT_EQ(Error::GetThreadState()->lastError, 7u);
    // TearDown resets the chain and tracking but not lastError, so the test clears it itself.
    Error::GetThreadState()->lastError = 0;
}
