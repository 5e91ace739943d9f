/*
 * Runs a session's set-up on real files and checks what a caller can read afterwards: the error
 * kind, the status, the file paths and what is on disk. A SessionRig holds the payload, settings
 * and callbacks; a test changes these first, then calls Start, which gives 0 on success and 1 on
 * failure. The hooks for machine facts, the owner lock and file faults, and the working folder,
 * belong to the whole process, so a test that changes one puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "BitTorrentSession.h"
#include "Corvalde/Sys/Hash.h"
#include "MachineFacts.h"
#include "Platform/OwnerLock.h"
#include "ProcessSupport.h"
#include "SessionRig.h"
#include "StorageWrapper.h"
#include "Support/FaultLayer.h"
#include "Support/Loopback.h"

namespace Corvalde::Downloader::Testing {
namespace {

namespace fs = std::filesystem;

TEST(DownloaderSessionSetup, UnknownProfileFailsBeforeAnythingIsBuilt)
{
    SessionRig rig;
    rig.MakePayload("one.bin", {{"one.bin", 40000}});
    // The table below starts profiles 0, 1 and 2, so 3 is the first number past them.
    EXPECT_EQ(rig.Start(3), 1u);
    EXPECT_EQ(rig.session->GetErrorKind(), kErrorProfile);
    EXPECT_EQ(rig.session->GetResult(), 1u);
    EXPECT_EQ(rig.session->GetStorageWrapper(), nullptr);
    // The missing folder shows that set-up stopped before it touched the disk.
    EXPECT_FALSE(fs::exists(rig.settings.saveFolder));
}

TEST(DownloaderSessionSetup, TuningBuffersTakeTheKeysInTheirCrossedOrder)
{
    struct Case {
        uint32_t profile;
        TuningMap map;
        int32_t first;
        int32_t second;
        uint32_t threshold;
    };
    // The two buffer keys count only as a pair: SendBufSize alone leaves 8192 and 32768 in place,
    // while both together give 1000 and 2000. The last row shows profile 2 taking its threshold
    // from a section of its own.
    const Case cases[] = {
        {0, {}, 8192, 32768, 0xa00000},
        {0, {{"[Downloader]SendBufSize", "1000"}}, 8192, 32768, 0xa00000},
        {0, {{"[Downloader]SendBufSize", "1000"}, {"[Downloader]RcvBufSize", "2000"}}, 1000, 2000, 0xa00000},
        {1, {}, 3072, 3072, 0xa00000},
        {2, {{"[DownloaderFast]directDownloadThreshold", "70000"}}, 8192, 32768, 70000},
    };
    for (const Case& c : cases) {
        SessionRig rig;
        rig.MakePayload("one.bin", {{"one.bin", 40000}});
        // The profile and the tuning map go in together, because the map is read while the profile
        // is applied during Start.
        ASSERT_EQ(rig.Start(c.profile, &c.map), 0u) << rig.session->GetErrorKind();
        EXPECT_EQ(rig.session->GetSendBufferFirst(), c.first) << c.profile;
        EXPECT_EQ(rig.session->GetSendBufferSecond(), c.second) << c.profile;
        EXPECT_EQ(rig.session->GetDirectThreshold(), c.threshold) << c.profile;
        rig.session->Shutdown();
    }
}

TEST(DownloaderSessionSetup, PeerIdsStartWithTheClientTagAndDiffer)
{
    std::array<uint8_t, 20> a{};
    std::array<uint8_t, 20> b{};
    std::array<uint8_t, 8> keyA{};
    std::array<uint8_t, 8> keyB{};
    // Both calls get the same folder, so the ids and keys can differ only through something that
    // changes from call to call.
    BitTorrentSession::MakePeerId(a, keyA, "/some/folder");
    BitTorrentSession::MakePeerId(b, keyB, "/some/folder");
    const uint8_t head[5] = {'C', 'V', 'L', 0x00, 0x02};
    EXPECT_EQ(std::memcmp(a.data(), head, 5), 0);
    EXPECT_EQ(std::memcmp(b.data(), head, 5), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(keyA, keyB);
    // The key is text, eight upper-case hex digits, and not raw bytes.
    for (const uint8_t c : keyA)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << int(c);
}

// These three replace the machine's login, host name and hardware address, so that the digest
// input below can be written out by hand. The two name functions report success with 0, the
// address function with true.
int FixedLogin(char* buffer, std::size_t size)
{
    std::snprintf(buffer, size, "player");
    return 0;
}
int FixedHost(char* buffer, std::size_t size)
{
    std::snprintf(buffer, size, "box");
    return 0;
}
bool FixedMac(uint8_t out[6])
{
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(out, mac, 6);
    return true;
}

// Rebuilt from its inputs: the first digest gives bytes 5-14, the one with
// the folder bytes 15-19 and, from its bytes 16-19, the key.
TEST(DownloaderSessionSetup, PeerIdAndKeyComeFromTheTwoDigests)
{
    const MachineFactsSource facts{FixedLogin, FixedHost, FixedMac, nullptr, nullptr, nullptr};
    // The hook gets the address of a local, so it is cleared right after the one call that needs
    // it.
    SetMachineFactsForTesting(&facts);
    std::array<uint8_t, 20> id{};
    std::array<uint8_t, 8> key{};
    const std::string folder = "/games/dl";
    BitTorrentSession::MakePeerId(id, key, folder);
    SetMachineFactsForTesting(nullptr);

    // The process-wide counter is the one input not known here: find it.
    const std::string fixed = std::string("playerbox") + "\x02\x11\x22\x33\x44\x55";
    bool found = false;
    // The bound turns a wrong digest layout into a failed check instead of an endless search.
    for (uint32_t counter = 0; counter < 100000 && !found; ++counter) {
        Hash::SHA1::Context a;
        Hash::SHA1::Init(a);
        Hash::SHA1::Update(a, fixed.data(), fixed.size());
        // The counter is hashed as four bytes, lowest first, whatever the machine's byte order:
        // 258 goes in as 02 01 00 00.
        const uint8_t le[4] = {uint8_t(counter), uint8_t(counter >> 8), uint8_t(counter >> 16),
                               uint8_t(counter >> 24)};
        Hash::SHA1::Update(a, le, 4);
        // Copied before Final ends the first digest, so the second carries on from the same login,
        // host, address and counter and only adds the folder.
        Hash::SHA1::Context b = a;
        uint8_t digestA[20];
        Hash::SHA1::Final(a, digestA);
        // Ten matching bytes identify the counter; a chance match is out of the question at this
        // length.
        if (std::memcmp(id.data() + 5, digestA, 10) != 0)
            continue;
        found = true;
        uint8_t digestB[20];
        Hash::SHA1::Update(b, folder.data(), folder.size());
        Hash::SHA1::Final(b, digestB);
        EXPECT_EQ(std::memcmp(id.data() + 15, digestB, 5), 0);
        // Eight hex digits and the terminator.
        char hex[9];
        // The id uses bytes 0-4 of this digest and the key bytes 16-19, so the two share none.
        // Bytes 0A FF 00 1C would give the key 0AFF001C.
        std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", digestB[16], digestB[17], digestB[18], digestB[19]);
        EXPECT_EQ(std::string(key.begin(), key.end()), hex);
    }
    // Without this, a search that never matched would skip every check in the loop and still pass.
    EXPECT_TRUE(found);
}

TEST(DownloaderSessionSetup, FreshMultiFileDownloadSetsUpAndListens)
{
    SessionRig rig;
    rig.MakePayload("game", {{"a.bin", 50000}, {"sub/b.bin", 30000}, {"empty", 0}});
    // A port of its own: other checks may hold the whole default range.
    rig.settings.preferredPort = Corvalde::Test::FreeLoopbackPort();
    // A port of 0 means that no free one was found, and the port check below would then prove
    // nothing.
    ASSERT_NE(rig.settings.preferredPort, 0u);
    ASSERT_EQ(rig.Start(), 0u) << rig.session->GetErrorKind();
    const DownloadStatus& status = rig.session->GetStatus();
    EXPECT_EQ(status.state, 3u);
    // 50000 + 30000 + 0: the empty file is listed but adds nothing.
    EXPECT_EQ(status.totalLength, 80000u);
    // Two hex digits for each of the 20 bytes of a SHA-1 digest.
    EXPECT_EQ(status.infoHashText.size(), 40u);
    EXPECT_EQ(status.folderText, rig.settings.saveFolder + "/game");
    EXPECT_EQ(rig.session->GetListenPort(), rig.settings.preferredPort);
    EXPECT_FALSE(rig.session->HasCondition(4));
    EXPECT_FALSE(rig.session->HasCondition(16));
    // The list does not keep the order given to MakePayload: sub/b.bin was second there and is
    // third here, as in a, empty, sub by path.
    EXPECT_EQ(rig.session->GetFiles()[2].path, rig.settings.saveFolder + "/game/sub/b.bin");
    // Nothing has been fetched yet, so the whole length is still left.
    EXPECT_EQ(rig.session->GetStorageWrapper()->GetAmountLeft(), 80000u);
    std::string meta;
    rig.session->AppendMetaName(meta);
    EXPECT_EQ(meta.substr(0, 3), "CVL");
    EXPECT_EQ(meta.size(), 3u + 8u + 5u);
    rig.session->Shutdown();
    rig.session->Shutdown();  // runs once
}

TEST(DownloaderSessionSetup, FolderNamedLikeTheTorrentHoldsItsFilesDirectly)
{
    struct Case {
        std::string folder;
        bool subfolder;
    };
    // The folder's last part is compared with the torrent's name without regard to case. A match
    // avoids a path such as game/game/a.bin; any other name gets the subfolder.
    const Case cases[] = {{"GAME", false}, {"game", false}, {"other", true}};
    for (const Case& c : cases) {
        SessionRig rig;
        rig.MakePayload("game", {{"a.bin", 20000}, {"b.bin", 20000}});
        rig.settings.saveFolder = rig.root.File(c.folder);
        ASSERT_EQ(rig.Start(), 0u) << c.folder;
        const std::string expected = rig.settings.saveFolder + (c.subfolder ? "/game/a.bin" : "/a.bin");
        EXPECT_EQ(rig.session->GetFiles()[0].path, expected) << c.folder;
    }
}

TEST(DownloaderSessionSetup, SaveLocationTable)
{
    struct Case {
        std::string folder;
        std::string hint;
        bool severalFiles;
        std::string dataPath;
    };
    // With several files the hint is appended to the folder, but when the last parts of both
    // agree, ignoring case, it replaces the folder's last part: /tmp/x/game with Some/GAME gives
    // /tmp/x/Some/GAME. An empty hint, or a single file, leaves the folder as it is.
    const Case cases[] = {
        {"/tmp/x/dl", "", true, ""},
        {"/tmp/x/dl", "Game", true, "/tmp/x/dl/Game"},
        {"/tmp/x/game", "Some/GAME", true, "/tmp/x/Some/GAME"},
        {"/tmp/x/dl", "Game", false, "/tmp/x/dl"},
    };
    for (const Case& c : cases) {
        SessionRig rig;
        if (c.severalFiles)
            rig.MakePayload("game", {{"a.bin", 20000}, {"b.bin", 20000}});
        else
            rig.MakePayload("one.bin", {{"one.bin", 20000}});
        rig.settings.saveFolder = rig.root.File("out");
        rig.settings.savePathHint = c.hint;
        // Only the data path is asked for here; a bad profile would stop
        // before it, so stop at the lock instead by holding it.
        rig.session = std::make_unique<BitTorrentSession>(rig.callbacks, 0, nullptr);
        DownloadSettings settings = rig.settings;
        settings.saveFolder = c.folder;
        settings.saveFolder = c.folder;
        // Initialize is called directly, not through Start, so that the row's own folder reaches
        // it; only the data path is compared afterwards.
        rig.session->Initialize(settings, &rig.stop, &rig.shared, &rig.allowed, &rig.active, rig.info, nullptr, 0,
                                nullptr);
        EXPECT_EQ(rig.session->GetStatus().dataPath, c.dataPath) << c.folder << " " << c.hint;
    }
}

// The name handed to the choose callbacks is bounded and the path written
// back must end inside the buffer.
TEST(DownloaderSessionSetup, ChooseCallbackBufferIsBoundedAndChecked)
{
    struct Case {
        bool (*choose)(char*, void*);
        uint32_t errorKind;
    };
    // Static because the callbacks are plain function pointers: a lambda that captured a local
    // would not convert to one.
    static std::string chosen;
    const Case cases[] = {
        {[](char* path, void*) {
             // Fills all 1025 bytes, room for 1024 characters and a terminator, and so leaves no
             // terminator inside the buffer.
             std::memset(path, 'x', 1025);
             return true;
         },
         kErrorSaveLocation},
        {[](char* path, void*) {
             // An empty path is refused even though the callback reports success.
             path[0] = '\0';
             return true;
         },
         kErrorSaveLocation},
        {[](char*, void*) { return false; }, kErrorSaveLocation},
        {[](char* path, void*) {
             EXPECT_LE(std::strlen(path), 1024u);
             // The cut falls before a two-byte character, never inside it.
             EXPECT_NE(static_cast<uint8_t>(path[std::strlen(path) - 1]), 0xC3);
             std::strcpy(path, chosen.c_str());
             return true;
         },
         kErrorNone},
    };
    for (const Case& c : cases) {
        SessionRig rig;
        rig.MakePayload("one.bin", {{"one.bin", 20000}});
        // The two-byte character takes bytes 1023 and 1024, counted from 0. A plain cut to 1024
        // bytes would keep its first half, 0xC3; the right cut keeps only the 1023 letters.
        rig.info.name = std::string(1023, 'n') + "\xC3\xA9" + std::string(100, 'n');
        chosen = rig.root.File("picked.bin");
        // The picked file already exists, so the accepted row also covers choosing an existing
        // file.
        rig.root.Write("picked.bin", "old");
        rig.settings.saveFolderMode = 1;
        rig.callbacks.chooseFile = c.choose;
        rig.Start();
        EXPECT_EQ(rig.session->GetErrorKind(), c.errorKind);
    }
}

TEST(DownloaderSessionSetup, EntryLeavingTheFolderFailsBeforeAnythingIsMade)
{
    SessionRig rig;
    rig.MakePayload("game", {{"a.bin", 20000}, {"b.bin", 20000}});
    // Two steps up from the torrent's folder inside the save folder lead to the save folder's
    // parent, outside everything the session may write.
    rig.info.files[1].path = "../../escaped.bin";
    EXPECT_EQ(rig.Start(), 1u);
    EXPECT_EQ(rig.session->GetErrorKind(), kErrorStorage);
    // A failed set-up ends in state 5, where a finished one reports 3.
    EXPECT_EQ(rig.session->GetStatus().state, 5u);
    EXPECT_FALSE(fs::exists(rig.settings.saveFolder));
    EXPECT_FALSE(fs::exists(rig.root.File("escaped.bin")));
}

TEST(DownloaderSessionSetup, SingleFileIntoAnExistingFolderGoesInsideIt)
{
    SessionRig rig;
    rig.MakePayload("one.bin", {{"one.bin", 20000}});
    // Whether this folder exists decides the meaning of the setting: an existing folder receives
    // the file under its own name, while a path that does not exist yet, as in the second rig,
    // becomes the file itself.
    fs::create_directories(rig.settings.saveFolder);
    ASSERT_EQ(rig.Start(), 0u) << rig.session->GetErrorKind();
    EXPECT_EQ(rig.session->GetFiles()[0].path, rig.settings.saveFolder + "/one.bin");

    SessionRig plain;
    plain.MakePayload("one.bin", {{"one.bin", 20000}});
    plain.settings.saveFolder = plain.root.File("named.bin");
    ASSERT_EQ(plain.Start(), 0u) << plain.session->GetErrorKind();
    EXPECT_EQ(plain.session->GetFiles()[0].path, plain.settings.saveFolder);
}

TEST(DownloaderSessionSetup, NoSaveFolderMeasuresTheFirstFile)
{
    SessionRig rig;
    rig.MakePayload("one.bin", {{"one.bin", 20000}});
    rig.settings.saveFolder.clear();
    const fs::path saved = fs::current_path();
    fs::create_directories(rig.root.File("work"));
    // With no save folder the file's path is relative, so the session works in a folder of the
    // rig's own and not where the tests were started.
    fs::current_path(rig.root.File("work"));
    const uint32_t result = rig.Start();
    // Put back before the ASSERT, which returns from the test when it fails and would leave later
    // tests in the wrong folder.
    fs::current_path(saved);
    ASSERT_EQ(result, 0u) << rig.session->GetErrorKind();
    EXPECT_EQ(rig.session->GetDiskFolder(), "one.bin");
    EXPECT_FALSE(rig.session->HasCondition(16));
    // The measured path is relative and the working folder has changed back, so this check runs
    // from another place than set-up did and still must not pause.
    rig.session->CheckDiskSpace();
    EXPECT_FALSE(rig.session->IsDiskPaused());
}

TEST(DownloaderSessionSetup, LockIsHeldUntilShutdownOrDestruction)
{
    // Runs the tool as a second process; exit code 0 counts as having got the lock.
    const auto otherProcessGets = [](const std::string& name) {
        return QuarryTest::RunProgram({DOWNLOADER_DLTOOL, "lock", name}) == 0;
    };
    SessionRig first;
    first.MakePayload("one.bin", {{"one.bin", 20000}});
    ASSERT_EQ(first.Start(), 0u);
    EXPECT_FALSE(otherProcessGets(first.settings.saveFolder));
    first.session.reset();  // no Shutdown: the destructor releases the lock
    EXPECT_TRUE(otherProcessGets(first.settings.saveFolder));
    // The same rig can start again: its earlier session is gone, and the lock with it.
    ASSERT_EQ(first.Start(), 0u) << first.session->GetErrorKind();
    first.session->Shutdown();
    EXPECT_TRUE(otherProcessGets(first.settings.saveFolder));
    char path[4096];
    if (Platform::GetOwnerLockPath(first.settings.saveFolder.c_str(), path, sizeof path))
        unlink(path);
}

// Refuses every name by returning null, so there is never a lock to release. It has static
// lifetime, which keeps its address valid while it is installed as a hook.
constexpr Platform::OwnerLockSource kRefusingLock{
    [](const char*, Platform::OwnerLockFailure*) -> Platform::OwnerLock* { return nullptr; },
    [](Platform::OwnerLock*) {},
};

TEST(DownloaderSessionSetup, FailedSetUpsShutDownCleanly)
{
    // Each stops set-up at a different step; the sanitizers check the rest.
    struct Case {
        const char* what;
        void (*prepare)(SessionRig&);
        uint32_t errorKind;
    };
    const Case cases[] = {
        {"profile", [](SessionRig&) {}, kErrorProfile},
        {"save location", [](SessionRig& r) { r.settings.saveFolderMode = 1; }, kErrorSaveLocation},
        {"streaming", [](SessionRig& r) { r.settings.streaming = 1; }, kErrorStorage},
        {"escape", [](SessionRig& r) { r.info.files[0].path = "../../x"; }, kErrorStorage},
        {"lock", [](SessionRig&) { Platform::SetOwnerLockForTesting(&kRefusingLock); }, kErrorOwnership},
        {"storage", [](SessionRig&) {
             // The fault layer must be in place before Start, since the failing open of a.bin
             // happens during set-up.
             Corvalde::Test::FaultLayer::Install();
             Corvalde::Test::FaultLayer::FailFrom(File::kOpOpen, 1, 8, "a.bin");
         },
         kErrorStorage},
        {"disk", [](SessionRig& r) {
             // With this set, too little space ends set-up with an error.
             r.settings.noDiskPause = 1;
             // 1 << 50 bytes is a pebibyte, more than a test disk has free. The cast matters, as
             // the shift would overflow a 32-bit int.
             r.info.files[0].length = int64_t(1) << 50;
             r.info.totalLength = 0;
         },
         kErrorDiskSpace},
    };
    for (const Case& c : cases) {
        SessionRig rig;
        rig.MakePayload("game", {{"a.bin", 20000}, {"b.bin", 20000}});
        c.prepare(rig);
        // Only the first row needs an unknown profile; the others must get past that step to reach
        // their own.
        const uint32_t profile = c.errorKind == kErrorProfile ? 7 : 0;
        EXPECT_EQ(rig.Start(profile), 1u) << c.what;
        // Both hooks are cleared in every round, before the next rig is built, so no row inherits
        // the failure of the one before.
        Platform::SetOwnerLockForTesting(nullptr);
        Corvalde::Test::FaultLayer::Reset();
        EXPECT_EQ(rig.session->GetErrorKind(), c.errorKind) << c.what;
        // Shutdown has to cope with whatever part of the session was built before the failing
        // step.
        rig.session->Shutdown();
    }
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
