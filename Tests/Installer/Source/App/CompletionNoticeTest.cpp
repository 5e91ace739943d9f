/*
 * Checks how PostCompletionNotice treats a finished run: nothing while the front end is in front,
 * otherwise a request for attention plus a notice if the desktop service is running. A fake bus
 * stands in for the service and writes what it is asked into the global gBus, and a fake front end
 * counts attention requests. The fixture resets gBus before installing the fake, so a test sets
 * just the flags that differ from the defaults.
 */
#include "App/CompletionNotice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Bundle.h"
#include "Platform/DesktopNotify.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;

struct Bus {
    bool running = false;
    bool accepts = true;
    int ownerQueries = 0;
    // A refused notice is recorded too, because the fake stores it before it returns accepts.
    std::vector<std::vector<std::string>> notices;  // app, icon, summary, body, category
};
Bus gBus;

// The lambdas capture nothing, so their state has to live in the global gBus.
const Platform::DesktopNotifySource kFakeBus = {
    [] {
        ++gBus.ownerQueries;
        return gBus.running;
    },
    [](const Platform::DesktopNotice& notice) {
        gBus.notices.push_back({notice.appName, notice.icon, notice.summary, notice.body, notice.category});
        return gBus.accepts;
    },
};

class FakeFrontEnd : public NullFrontEnd {
public:
    bool IsInFront() const override { return front; }
    void RequestAttention() override { ++attentionRequests; }
    bool front = false;
    int attentionRequests = 0;
};

class AppCompletionNotice : public ::testing::Test {
protected:
    void SetUp() override
    {
        gBus = Bus();
        Platform::SetDesktopNotifyForTesting(&kFakeBus);
        // The space in the bundle name makes the icon address need escaping.
        bundle_ = bundleParent_.File("My Game.app");
        fs::create_directories(bundle_ + "/Contents/Resources");
        ::setenv(Platform::kBundlePathVariable, bundle_.c_str(), 1);
    }
    void TearDown() override
    {
        Platform::SetDesktopNotifyForTesting(nullptr);
        ::unsetenv(Platform::kBundlePathVariable);
    }
    Testing::TempFolder bundleParent_;
    std::string bundle_;
    FakeFrontEnd frontEnd_;
};

TEST_F(AppCompletionNotice, InFrontNothingHappens)
{
    frontEnd_.front = true;
    gBus.running = true;
    const CompletionNoticeOutcome outcome = PostCompletionNotice(frontEnd_, "Sample", "Done");
    EXPECT_FALSE(outcome.attention);
    EXPECT_FALSE(outcome.posted);
    EXPECT_EQ(frontEnd_.attentionRequests, 0);
    // Being in front ends the call before the service is even looked for.
    EXPECT_EQ(gBus.ownerQueries, 0);
    EXPECT_TRUE(gBus.notices.empty());
}

TEST_F(AppCompletionNotice, WithoutTheServiceOnlyAttention)
{
    const CompletionNoticeOutcome outcome = PostCompletionNotice(frontEnd_, "Sample", "Done");
    EXPECT_TRUE(outcome.attention);
    EXPECT_FALSE(outcome.posted);
    EXPECT_EQ(frontEnd_.attentionRequests, 1);
    EXPECT_EQ(gBus.ownerQueries, 1);
    EXPECT_TRUE(gBus.notices.empty());
}

TEST_F(AppCompletionNotice, PostsWithTheBundleIconWhenThereIsOne)
{
    gBus.running = true;
    CompletionNoticeOutcome outcome = PostCompletionNotice(frontEnd_, "Sample", "");
    EXPECT_TRUE(outcome.posted);
    ASSERT_EQ(gBus.notices.size(), 1u);
    EXPECT_EQ(gBus.notices[0], (std::vector<std::string>{"Sample", "", "Sample", "", "transfer.complete"}))
        << "no icon file, and an empty message still posts";

    std::ofstream(bundle_ + "/Contents/Resources/Icon.png") << "png";
    gBus.accepts = false;
    outcome = PostCompletionNotice(frontEnd_, "Sample", "Done: 100%");
    EXPECT_TRUE(outcome.attention);
    EXPECT_FALSE(outcome.posted) << "a refused notice is reported, not retried";
    ASSERT_EQ(gBus.notices.size(), 2u);
    std::string escaped;
    // Turns "My Game.app" into "My%20Game.app". Spaces are the one character replaced, so the rest
    // of the temporary path must need no escaping.
    for (char c : bundle_) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    EXPECT_EQ(gBus.notices[1][1], "file://" + escaped + "/Contents/Resources/Icon.png");
    EXPECT_EQ(gBus.notices[1][3], "Done: 100%");
    // Both calls asked for attention, the accepted one and the refused one.
    EXPECT_EQ(frontEnd_.attentionRequests, 2);
}

}  // namespace
}  // namespace Corvalde::Installer
