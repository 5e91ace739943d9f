// Server choice by time-of-day weights, file URLs, deactivation and retry
// counts.
#include "Platform/Clock.h"
#include "ManifestTestSupport.h"

namespace StreamingTest {
namespace {

using StreamingManifestChoice = ManifestTest;

namespace Time = Corvalde::Time;
namespace Platform = Corvalde::Platform;

bool ReadItems(const std::string& buffer)
{
    return Corvalde::Streaming::ManifestInfo::ReadDirectFileFromBuffer(buffer.data(), uint32_t(buffer.size()));
}

// The wall clock at 2024-03-01 19:30 UTC while it lives.
int64_t FakeWall()
{
    // 1709321400 is the second count for that moment; the factor turns it into nanoseconds. The LL
    // suffixes keep the product, about 1.7e18, in 64 bits.
    return (1709321400LL + 0) * 1000000000LL;
}
uint64_t FakeMonotonic()
{
    // A constant, so no time passes between two readings however long a test runs.
    return 1000;
}
const Platform::ClockSource kEvening{FakeMonotonic, FakeWall};

// Swaps the clock source for one scope. Each swap is followed by a recalibration, so that Time
// works from the source now in place; the destructor does the same for the real clock, even when
// an ASSERT leaves the test early.
class FixedClock {
public:
    FixedClock()
    {
        Platform::SetClockForTesting(&kEvening);
        Time::RecalibrateForTesting();
    }
    ~FixedClock()
    {
        Platform::SetClockForTesting(nullptr);
        Time::RecalibrateForTesting();
    }
};

// Both slots have equal start and end times, and the test expects both to count at 19:30, so such
// a slot covers the whole day. The weights are then 100 and 300, which gives low a share of 100 /
// 400 = 0.25.
const char* kTwoServers =
    "server=low\nlocation=http://low.example/\ntimeslotid=all\n"
    "server=high\nlocation=http://high.example/\ntimeslotid=triple\n"
    "timeslot=all\nstarttime=0:00\nendtime=0:00\nusage=100\n"
    "timeslot=triple\nstarttime=12:00\nendtime=12:00\nusage=300\n";

TEST_F(StreamingManifestChoice, FollowsTheWeights)
{
    const FixedClock clock;
    // ChooseServer takes no time and so depends on the current one. This check shows that the fake
    // clock has reached Time before any choice is made.
    ASSERT_EQ(Time::GetTimeOfDay(), Time::ParseTimeOfDay("19:30"));
    ASSERT_TRUE(ReadItems(kTwoServers));
    ASSERT_TRUE(Container().LinkItems());
    Manifests::SetServerChoiceSeed(7);
    constexpr int kChoices = 100000;
    int low = 0;
    for (int i = 0; i < kChoices; ++i) {
        const std::string location = Container().ChooseServer({});
        ASSERT_FALSE(location.empty());
        if (location == "http://low.example/") ++low;
    }
    // The standard deviation of the share over 100000 draws is about 0.0014, so a tolerance of
    // 0.02 leaves ample room for chance but still catches wrong weights.
    EXPECT_NEAR(double(low) / kChoices, 0.25, 0.02);
    // The use counters must match the choices exactly, so these checks have to stay ahead of the
    // seeded runs below, which add another 100 choices.
    EXPECT_EQ(Container().servers.at("low")->useCount.load(), uint32_t(low));
    EXPECT_EQ(Container().servers.at("high")->useCount.load(), uint32_t(kChoices - low));

    // The same seed, the same choices.
    std::vector<std::string> first, second;
    // The seed is set again before each run; without that, the second run would carry on from
    // where the first left the generator.
    for (auto* run : {&first, &second}) {
        Manifests::SetServerChoiceSeed(99);
        for (int i = 0; i < 50; ++i) run->push_back(Container().ChooseServer({}));
    }
    EXPECT_EQ(first, second);
}

TEST_F(StreamingManifestChoice, Candidates)
{
    // The servers s1 to s6 name no time slot and can still be chosen, so a slot is not needed for
    // a weight. Only zero is tied to a slot, whose usage of 0 takes it out of the draw.
    ASSERT_TRUE(ReadItems(
        "server=s1\nlocation=http://1/\nserver=s2\nlocation=http://2/\nserver=s3\nlocation=http://3/\n"
        "server=s4\nlocation=http://4/\nserver=s5\nlocation=http://5/\nserver=s6\nlocation=http://6/\n"
        "server=zero\nlocation=http://0/\ntimeslotid=off\ntimeslot=off\nusage=0\n"));
    ASSERT_TRUE(Container().LinkItems());
    const Time::Timestamp noon = Time::ParseTimeOfDay("12:00");
    std::set<std::string> chosen;
    // An empty list leaves the choice open to all servers. If five servers share the draw evenly,
    // the chance that one is missed in 2000 draws is negligible, so the set comparison is stable.
    for (int i = 0; i < 2000; ++i) chosen.insert(Container().ChooseServerAt({}, noon));
    // Only the first five with a weight take part.
    EXPECT_EQ(chosen, (std::set<std::string>{"http://1/", "http://2/", "http://3/", "http://4/", "http://5/"}));
    chosen.clear();
    // An explicit list is filtered in the same way: zero has no weight and unknown is not a
    // server, which leaves s6. Naming s6 twice does no harm, and it can be chosen here although
    // the open draw above never reached it.
    for (int i = 0; i < 500; ++i) chosen.insert(Container().ChooseServerAt({"zero", "unknown", "s6", "s6"}, noon));
    EXPECT_EQ(chosen, std::set<std::string>{"http://6/"});
    // When no candidate is left the result is empty; the choice does not fall back on servers
    // outside the list.
    EXPECT_EQ(Container().ChooseServerAt({"zero", "unknown"}, noon), "");
}

TEST_F(StreamingManifestChoice, UrlsDeactivationAndRetries)
{
    // The locations of a and b differ only in letter case, so one URL matches both. Server b is
    // listed first but a comes first by name, and their retry counts, 9 and 2, show which one was
    // picked.
    ASSERT_TRUE(ReadItems("serverpath=sp\npath=streams/\n"
                          "server=b\nlocation=http://mirror.example/\nmaxretry=9\ncandeactivate=1\n"
                          "server=a\nlocation=HTTP://Mirror.example/\nmaxretry=2\n"
                          "server=keep\nlocation=http://keep.example/\nmaxretry=4\n"
                          "file=Data/x.qpk\nname=x.qpk\nsize=5\npath=sp\nvalidserver=b\n"
                          "file=Data/y.qpk\nname=y.qpk\nsize=5\npath=sp\nvalidserver=keep\n"));
    ASSERT_TRUE(Container().LinkItems());
    const Time::Timestamp noon = Time::ParseTimeOfDay("12:00");
    // The file is found without regard to case, and the URL uses the name from the manifest:
    // location, then the server path streams/, then x.qpk. The valid server list admits only b, so
    // the result is fixed.
    EXPECT_EQ(Container().GetFileURLAt("data/X.qpk", noon), "http://mirror.example/streams/x.qpk");
    EXPECT_EQ(Container().GetFileURLAt("Data/none.qpk", noon), "");

    const std::string url = "http://mirror.example/streams/x.qpk";
    // The first server in name order whose location begins the URL.
    EXPECT_EQ(Container().GetServerRetryCount(url, "Data/x.qpk"), 2);
    EXPECT_EQ(Container().GetServerRetryCount("http://keep.example/streams/y.qpk", "Data/y.qpk"), 4);
    // No server here has a maxretry of 5, so 5 is the default. It applies when no location matches
    // the URL and, in the next check, when the file is unknown even though the URL does match.
    EXPECT_EQ(Container().GetServerRetryCount("http://other.example/x", "Data/x.qpk"), 5);
    EXPECT_EQ(Container().GetServerRetryCount(url, "Data/none.qpk"), 5);

    // Deactivation: only for a known file, and only candeactivate above 0.
    Container().DeactivateServer(url, "Data/none.qpk");
    EXPECT_TRUE(Container().servers.at("b")->active.load());
    Container().DeactivateServer(url, "Data/x.qpk");
    EXPECT_FALSE(Container().servers.at("b")->active.load());
    // Server a matches the same URL but has no candeactivate, so it stays active. The search for a
    // server to deactivate therefore does not stop at a, as the one for retry counts does.
    EXPECT_TRUE(Container().servers.at("a")->active.load());
    Container().DeactivateServer("http://keep.example/streams/y.qpk", "Data/y.qpk");
    EXPECT_TRUE(Container().servers.at("keep")->active.load());

    // A file whose allowed list names only an inactive server gets nothing.
    EXPECT_EQ(Container().ChooseServerAt({"b"}, noon), "");
    // This relies on b having been deactivated above. The same call gave a URL earlier, and the
    // active server a is no substitute because the file does not allow it.
    EXPECT_EQ(Container().GetFileURLAt("Data/x.qpk", noon), "");
}

TEST_F(StreamingManifestChoice, SplitURL)
{
    // The location keeps its scheme's case and its port and ends in one slash; further slashes
    // before the path are dropped, so ///a/ gives a/. A file URL has an empty host, and a URL with
    // no slash after the host is refused.
    const struct {
        const char* text;
        bool ok;
        const char *location, *path;
    } cases[] = {
        {"http://h.example/a/b", true, "http://h.example/", "a/b"},
        {"HTTPS://h.example:81///a/", true, "HTTPS://h.example:81/", "a/"},
        {"file:///srv/data/", true, "file:///", "srv/data/"},
        {"http://h.example", false, "", ""},
        {"ftp://h.example/a", false, "", ""},
        {"h.example/a", false, "", ""},
    };
    for (const auto& test : cases) {
        std::string location, path;
        EXPECT_EQ(Manifests::SplitURL(test.text, location, path), test.ok) << test.text;
        // After a refusal the outputs are not compared, so the empty strings in those rows are
        // only fillers.
        if (!test.ok) continue;
        EXPECT_EQ(location, test.location) << test.text;
        EXPECT_EQ(path, test.path) << test.text;
    }
}

}  // namespace
}  // namespace StreamingTest
