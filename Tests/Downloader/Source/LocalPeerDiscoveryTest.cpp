// LocalPeerDiscovery over a fake DNS-SD facility whose references are pipes:
// the test queues replies, and a reference is readable while it has one.
#include "LocalPeerDiscovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Platform/NetInterfaces.h"

namespace Corvalde::Downloader {
namespace {

namespace PF = Corvalde::Platform;

// Stands in for one DNS-SD reference. The pipe holds one byte for each queued reply, so its read
// end is readable exactly while a reply is waiting. A resolve keeps its own callback and context
// here, while register and browse keep theirs in FakeWorld.
struct FakeRef {
    int fds[2] = {-1, -1};
    std::deque<std::function<void()>> replies;
    std::string name;  // of a resolve
    PF::DnsSdResolveReply resolveReply = nullptr;
    void* context = nullptr;
};

// State shared by the fake's functions, which capture nothing and can reach it only as a global.
// Register and browse write the same context field, so the fake relies on both being called with
// the same pointer.
struct FakeWorld {
    FakeRef* registerRef = nullptr;
    FakeRef* browseRef = nullptr;
    PF::DnsSdRegisterReply registerReply = nullptr;
    PF::DnsSdBrowseReply browseReply = nullptr;
    void* context = nullptr;
    std::vector<std::string> resolves;  // instance names, in the order asked
    std::vector<FakeRef*> live;
    std::string registeredAs;  // the name the platform gives the registration
} gWorld;

FakeRef* NewRef()
{
    auto* ref = new FakeRef;
    EXPECT_EQ(pipe(ref->fds), 0);
    // live owns the references in order of creation until the fake's release function deletes
    // them, so its last entry is the newest.
    gWorld.live.push_back(ref);
    return ref;
}

void Queue(FakeRef* ref, std::function<void()> reply)
{
    // Reply and byte go in together: the process function takes one of each, and a mismatch would
    // leave the pipe readable with nothing to run.
    ref->replies.push_back(std::move(reply));
    EXPECT_EQ(write(ref->fds[1], "x", 1), 1);
}

PF::DnsSdRef AsRef(FakeRef* ref) { return reinterpret_cast<PF::DnsSdRef>(ref); }
FakeRef* AsFake(PF::DnsSdRef ref) { return reinterpret_cast<FakeRef*>(ref); }

// Escapes an instance name as DNS-SD does in full names: a space becomes a backslash and decimal
// 032, and a dot or backslash gets a backslash in front, so dots inside the name are not taken for
// label separators.
std::string Escape(const char* text)
{
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ' ') out += "\\032";
        else if (*c == '.' || *c == '\\') out += std::string("\\") + *c;
        else out += *c;
    }
    return out;
}

bool FakeFullName(char* out, const char* name, const char* type, const char* domain)
{
    // No dot is added between type and domain, so the type must bring its own: "_cvdn._tcp." and
    // "local." join to "_cvdn._tcp.local.".
    const std::string full = Escape(name) + "." + type + domain;
    // A length equal to the limit fails too, since the terminating zero needs a place.
    if (full.size() >= PF::kDnsSdMaxFullName) return false;
    std::snprintf(out, PF::kDnsSdMaxFullName, "%s", full.c_str());
    return true;
}

const PF::DnsSdFacility kFake = {
    [](PF::DnsSdRef* out, const char* name, const char*, uint16_t, PF::DnsSdRegisterReply reply, void* context) {
        gWorld.registerRef = NewRef();
        gWorld.registerReply = reply;
        gWorld.context = context;
        gWorld.registeredAs = name;
        *out = AsRef(gWorld.registerRef);
        return PF::kDnsSdNoError;
    },
    [](PF::DnsSdRef* out, const char*, PF::DnsSdBrowseReply reply, void* context) {
        gWorld.browseRef = NewRef();
        gWorld.browseReply = reply;
        gWorld.context = context;
        *out = AsRef(gWorld.browseRef);
        return PF::kDnsSdNoError;
    },
    [](PF::DnsSdRef* out, const char* name, const char* type, const char* domain, PF::DnsSdResolveReply reply,
       void* context) {
        gWorld.resolves.push_back(name);
        FakeRef* ref = NewRef();
        char full[PF::kDnsSdMaxFullName];
        FakeFullName(full, name, type, domain);
        ref->name = full;
        ref->resolveReply = reply;
        ref->context = context;
        *out = AsRef(ref);
        return PF::kDnsSdNoError;
    },
    [](PF::DnsSdRef ref) { return AsFake(ref)->fds[0]; },
    [](PF::DnsSdRef ref) {
        FakeRef* fake = AsFake(ref);
        char byte;
        // An empty queue is answered before the read, which would otherwise block on the empty
        // pipe.
        if (fake->replies.empty() || read(fake->fds[0], &byte, 1) != 1) return PF::kDnsSdUnknown;
        // The reply is moved out and removed before it runs, because the callback may release this
        // very reference and delete the queue along with it. For the same reason fake is not used
        // after the call.
        auto reply = std::move(fake->replies.front());
        fake->replies.pop_front();
        reply();
        return PF::kDnsSdNoError;
    },
    [](PF::DnsSdRef) { return false; },
    FakeFullName,
    [](PF::DnsSdRef ref) {
        FakeRef* fake = AsFake(ref);
        close(fake->fds[0]);
        close(fake->fds[1]);
        std::erase(gWorld.live, fake);
        // Clears the shortcut so that no pointer to the deleted reference stays behind.
        if (gWorld.registerRef == fake) gWorld.registerRef = nullptr;
        if (gWorld.browseRef == fake) gWorld.browseRef = nullptr;
        delete fake;
    },
};

struct Seen {
    std::string name;
    std::string host;
    uint32_t port;
    bool added;
};

void Record(const LocalPeerRecord& peer, const char* host, uint32_t port, bool added, void* user)
{
    // Copies the texts, so the tests can compare them after the callback has returned.
    static_cast<std::vector<Seen>*>(user)->push_back({peer.instanceName, host, port, added});
}

class LocalPeerDiscoveryTest : public ::testing::Test {
 protected:
    void SetUp() override
    {
        gWorld = FakeWorld{};
        // The fake has to be in place before Register and Browse, or they would reach the real
        // facility.
        PF::SetDnsSdForTesting(&kFake);
        discovery_.SetCallback(Record, &seen_);
        ASSERT_TRUE(discovery_.Register("CVDN1-QQ==", "_cvdn._tcp", 7000));
        // A second registration is turned down while the first is held.
        EXPECT_FALSE(discovery_.Register("again", "_cvdn._tcp", 7000));
        ASSERT_TRUE(discovery_.Browse("_cvdn._tcp"));
    }
    void TearDown() override
    {
        // Close comes first: it releases its references through the fake, which must still be
        // installed, and an empty live list then proves that none was leaked.
        discovery_.Close();
        EXPECT_TRUE(gWorld.live.empty());
        PF::SetDnsSdForTesting(nullptr);
    }
    void Browsed(const char* name, bool add)
    {
        // The reply runs in a later Poll, so it holds its own copy of the name.
        const std::string copy = name;
        Queue(gWorld.browseRef, [copy, add] {
            gWorld.browseReply(nullptr, add ? PF::kDnsSdFlagAdd : 0, 1, PF::kDnsSdNoError, copy.c_str(), "_cvdn._tcp.",
                               "local.", gWorld.context);
        });
    }
    void RegistrationAnswered(const char* name)
    {
        const std::string copy = name;
        Queue(gWorld.registerRef, [copy] {
            gWorld.registerReply(nullptr, PF::kDnsSdNoError, copy.c_str(), "_cvdn._tcp.", "local.", gWorld.context);
        });
    }
    // Answers the resolve in flight, the newest reference.
    void ResolveAnswered(const char* host, uint16_t port)
    {
        // Call this only with a resolve in flight. Otherwise the newest reference is the browse or
        // registration, whose resolveReply is null.
        FakeRef* ref = gWorld.live.back();
        const std::string copy = host;
        Queue(ref, [ref, copy, port] {
            // The port is passed in network byte order, as DNS-SD delivers it, so the tests also
            // cover the conversion back.
            ref->resolveReply(AsRef(ref), PF::kDnsSdNoError, ref->name.c_str(), copy.c_str(), htons(port), ref->context);
        });
    }
    void PollTimes(int times)
    {
        for (int i = 0; i < times; ++i) EXPECT_TRUE(discovery_.Poll());
    }

    LocalPeerDiscovery discovery_;
    std::vector<Seen> seen_;
};

TEST_F(LocalPeerDiscoveryTest, InstancesResolvedOneAfterTheOtherInFullNameOrder)
{
    PollTimes(1);  // nothing ready
    // Browsed before the registration reply: the own name still counts as ours.
    Browsed("CVDN1-QQ==", true);
    Browsed("CVDN9-QkI= x", true);
    // Arrives last but sorts before CVDN9, so the order of the resolves below shows sorting by
    // name and not by arrival.
    Browsed("CVDN2.dot", true);
    PollTimes(3);
    ASSERT_EQ(gWorld.resolves.size(), 1u);
    // Ascending full name: "CVDN1-QQ==" < "CVDN2\.dot" < "CVDN9-QkI=\032x".
    EXPECT_EQ(gWorld.resolves[0], "CVDN1-QQ==");
    // The own instance is resolved like the others, yet its answer must not reach the callback:
    // the first record seen is CVDN2.dot.
    ResolveAnswered("192.0.2.1", 7000);
    PollTimes(2);
    ASSERT_EQ(gWorld.resolves.size(), 2u);
    EXPECT_EQ(gWorld.resolves[1], "CVDN2.dot");
    PollTimes(2);
    EXPECT_EQ(gWorld.resolves.size(), 2u) << "one resolve at a time";
    ResolveAnswered("192.0.2.2", 7002);
    PollTimes(2);
    ASSERT_EQ(gWorld.resolves.size(), 3u);
    EXPECT_EQ(gWorld.resolves[2], "CVDN9-QkI= x");
    ResolveAnswered("192.0.2.9", 7001);
    RegistrationAnswered("CVDN1-QQ==");
    PollTimes(3);
    // Removing the own instance is not reported either, so the count below stays at two.
    Browsed("CVDN1-QQ==", false);
    PollTimes(1);

    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].name, "CVDN2.dot");
    EXPECT_EQ(seen_[0].host, "192.0.2.2");
    EXPECT_EQ(seen_[0].port, 7002u);
    EXPECT_TRUE(seen_[0].added);
    EXPECT_EQ(seen_[1].name, "CVDN9-QkI= x");
    EXPECT_EQ(seen_[1].port, 7001u);
    EXPECT_EQ(discovery_.ownName(), "CVDN1-QQ==._cvdn._tcp.local.");
    // Peers are keyed by escaped full name, while the callback gets the plain instance name.
    EXPECT_EQ(discovery_.peers().count("CVDN9-QkI=\\032x._cvdn._tcp.local."), 1u);
    EXPECT_EQ(discovery_.peers().count("CVDN2\\.dot._cvdn._tcp.local."), 1u);
}

TEST_F(LocalPeerDiscoveryTest, RemovalBeforeTheResolveAndARenamedRegistration)
{
    // The platform renamed our registration: the renamed one is ours, and
    // the name we asked for is another instance once the reply is in.
    RegistrationAnswered("CVDN1-QQ== (2)");
    PollTimes(1);
    Browsed("CVDN1-QQ== (2)", true);
    Browsed("CVDN5-Zg==", true);
    PollTimes(2);
    // No resolve was answered for this instance, so its removal is reported with an empty host and
    // port 0. The removal of the renamed own instance is not reported.
    Browsed("CVDN5-Zg==", false);
    Browsed("CVDN1-QQ== (2)", false);
    PollTimes(2);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_FALSE(seen_[0].added);
    EXPECT_EQ(seen_[0].name, "CVDN5-Zg==");
    EXPECT_EQ(seen_[0].host, "");
    EXPECT_EQ(seen_[0].port, 0u);
    EXPECT_TRUE(discovery_.peers().empty());

    // A name never added still reaches the callback, with empty texts.
    Browsed("CVDN7-never", false);
    PollTimes(1);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].name, "");
    EXPECT_EQ(seen_[1].port, 0u);
}

TEST(LocalPeerDiscoveryMac, PrimaryAddressFromTheInterfaces)
{
    uint8_t mac[6];
    uint8_t expected[6];
    // Compares only whether an address was found, so the test also holds on a machine where both
    // calls find none.
    EXPECT_EQ(GetPrimaryMacAddress(mac), Platform::GetPrimaryEthernetAddress(expected));
}

}  // namespace
}  // namespace Corvalde::Downloader
