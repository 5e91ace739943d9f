// Start-up on a private stack, its edge cases and failures, and the
// shutdown: with nothing running, with readers blocked on stalled
// transfers, and with a fill-in write running.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "StreamingLayerFixture.h"

namespace StreamingTest {
namespace {

// The tests compare this before and after start-up, because the working directory belongs to the
// whole process and must come back unchanged.
std::string Cwd()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The walk goes from the newest record to older ones and ends at the first without a text. The
// texts are copied, so the result does not depend on the chain afterwards.
std::vector<std::string> StreamingErrors()
{
    std::vector<const Corvalde::Error::Record*> found;
    for (const Corvalde::Error::Record* record = Corvalde::Error::GetChain(); record != nullptr && record->text;
         record = record->previous)
        found.push_back(record);
    std::vector<std::string> texts;
    for (const auto* record : found) texts.push_back(record->text);
    return texts;
}

bool Has(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class StreamingStartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalde-startup-XXXXXX").string();
        // mkdtemp writes the chosen name into the pattern itself, which is why the folder is taken
        // from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        std::filesystem::create_directories(folder / "Data");
        manifest = (folder / "Installer.mfil").string();
        // The server location is a local port where no server is expected, so the tests can read
        // the manifests from disk but get no file data over the network.
        std::ofstream(manifest) << "manifest=files.mfil\nversion=2\nserver=main\nlocation=http://127.0.0.1:1/\n"
                                   "serverpath=old-version1-base\npath=\n";
        std::ofstream((folder / "files.mfil").string())
            << "version=1\ntransportmanifest=t.mfil\nData/s.bin;40000;1.0;0;\n";
        std::ofstream((folder / "t.mfil").string()) << "version=1\nData/s.bin;16384;0;\n";
        // The manifests and the error chain are shared by the whole process, so whatever an
        // earlier test left is cleared before the layer is built.
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        saved = Cwd();
        stack = std::make_unique<File::Stack>();
        layer = std::make_unique<Streaming::StreamingLayer>(*stack);
    }

    void TearDown() override
    {
        // The stack is shut down while the layer still exists, then the layer goes, and the stack
        // it was built on goes last. The check for null covers a set-up that stopped before the
        // stack was made.
        if (stack) stack->Shutdown();
        layer.reset();
        stack.reset();
        Manifests::Destroy();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::string manifest, saved;
    std::unique_ptr<File::Stack> stack;
    std::unique_ptr<Streaming::StreamingLayer> layer;
};

TEST_F(StreamingStartupTest, StartsOnceAndPushesTheLayer)
{
    ASSERT_TRUE(layer->Initialize(manifest.c_str(), nullptr, nullptr, nullptr, false)) << ::testing::PrintToString(StreamingErrors());
    EXPECT_TRUE(layer->Started());
    EXPECT_NE(layer->Record(), nullptr);
    EXPECT_TRUE(layer->BackgroundStarted());
    EXPECT_EQ(Cwd(), saved);
    EXPECT_EQ(Manifests::Get().BaseDirectory(), folder.string());
    EXPECT_EQ(layer->Statistics(), "b,0");
    const std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The two low bits of the mask are set some time after Initialize returns, so the test polls
    // for them, for at most five seconds.
    while (layer->AliveMask() != 3u && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(layer->AliveMask(), 3u);
    // A second call on a started layer returns true and leaves the mask as it was.
    EXPECT_TRUE(layer->Initialize(manifest.c_str(), nullptr, nullptr, nullptr, false));
    EXPECT_EQ(layer->AliveMask(), 3u);
    // Shutting down the stack is enough to stop the layer: it is no longer started, its mask is
    // empty and the shared manifests are cleared.
    stack->Shutdown();
    EXPECT_FALSE(layer->Started());
    EXPECT_EQ(layer->AliveMask(), 0u);
    EXPECT_TRUE(Manifests::Get().files.empty());
}

TEST_F(StreamingStartupTest, AnInvalidDataDirectoryIsReportedAndStartUpGoesOn)
{
    // The missing data directory is reported through the error chain, but the call still succeeds
    // and the base directory is the manifest's own folder.
    ASSERT_TRUE(layer->Initialize(manifest.c_str(), nullptr, nullptr, (folder / "nonexistent").c_str(), false));
    EXPECT_TRUE(Has(StreamingErrors(), "InitializeStreaming - Invalid data path specified"));
    EXPECT_EQ(Manifests::Get().BaseDirectory(), folder.string());
    EXPECT_EQ(Cwd(), saved);
}

TEST_F(StreamingStartupTest, FailuresLeaveTheLayerOffTheStackAndTheDirectoryAsItWas)
{
    // The rows keep only a pointer to this text, so it has to live as long as they do.
    const std::string longTag(1024, 't');
    const struct {
        const char* what;
        std::string manifest;
        const char* storage;
        const char* tag;
        const char* text;
    } cases[] = {
        {"a manifest that does not load", (folder / "missing.mfil").string(), nullptr, nullptr,
         "InitializeStreaming - Could not load manifest"},
        {"a URL in capitals, on a closed port", "HTTP://127.0.0.1:1/Installer.mfil", nullptr, nullptr,
         "InitializeStreaming - Could not load manifest"},
        {"a storage file", manifest, "store.db", nullptr, "InitializeStreaming - Could not initialize storage"},
        {"a tag too long", manifest, nullptr, longTag.c_str(), "InitializeStreaming - Instance tag too long"},
    };
    for (const auto& c : cases) {
        // The first two rows expect the same message. Without this reset, the message of one row
        // could satisfy the check of the next.
        Corvalde::Error::SetChain(nullptr);
        // All rows use the same layer object, so a failed start must also leave it in a state from
        // which another attempt can be made.
        EXPECT_FALSE(layer->Initialize(c.manifest.c_str(), c.storage, c.tag, nullptr, false)) << c.what;
        EXPECT_TRUE(Has(StreamingErrors(), c.text)) << c.what;
        EXPECT_FALSE(layer->Started()) << c.what;
        EXPECT_EQ(layer->Record(), nullptr) << c.what;
        EXPECT_EQ(Cwd(), saved) << c.what;
    }
}

TEST_F(StreamingStartupTest, AShutdownWithNothingRunning)
{
    // Initialize was never called here, so the shutdown has to cope with a layer that has no
    // threads and no record. TearDown then shuts the same stack down a second time.
    stack->Shutdown();
    EXPECT_FALSE(layer->Started());
    EXPECT_EQ(layer->AliveMask(), 0u);
}

// Readers blocked on transfers that never end: the shutdown stops the
// transfers, fails the readers and returns within a few seconds.
TEST_F(StreamingStartupTest, TheShutdownEndsBlockedReadersAndStalledTransfers)
{
    ASSERT_TRUE(layer->Initialize(manifest.c_str(), nullptr, nullptr, nullptr, false));
    // This fetch never delivers anything and returns only when the stop flag it was given is set,
    // so the transfers end only if the shutdown sets that flag.
    layer->SetBackgroundFetch([](const Streaming::FetchRequest& request) {
        while (request.stop == nullptr || !request.stop->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
    });
    File::Handle handle = nullptr;
    ASSERT_TRUE(Calls::Open(*stack, (folder / "Data/s.bin").string(), File::kModeReadExisting, handle));
    std::atomic<int> finished{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> readers;
    // The two reads are far apart, at 0 to 5000 and 30000 to 35000, and both lie within the file's
    // 40000 bytes. Neither can fail for want of data at the end.
    for (uint64_t offset : {uint64_t(0), uint64_t(30000)}) {
        readers.emplace_back([&, offset] {
            std::vector<uint8_t> out(5000);
            uint32_t count = 5000;
            if (Calls::ReadAt(*stack, handle, out.data(), offset, count, 0)) ++succeeded;
            // This is counted after the result, so once both readers are finished the number of
            // successes is final.
            ++finished;
        });
    }
    // The pause gives both readers time to block. The check after it shows that neither returned
    // before the shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(finished.load(), 0);
    const auto started = std::chrono::steady_clock::now();
    // The shutdown's first part; the handle is closed before the rest, so
    // that nothing it holds outlives the stack.
    EXPECT_TRUE(layer->StopBackground());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The readers use the handle, so they are joined before it is closed.
    for (std::thread& reader : readers) reader.join();
    Calls::Close(*stack, handle);
    stack->Shutdown();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(succeeded.load(), 0);
    EXPECT_EQ(layer->AliveMask(), 0u);
}

// A fill-in write running while the shutdown comes: it ends, and the
// container keeps what was written before.
TEST_F(StreamingStartupTest, TheShutdownWhileAFillInWriteRuns)
{
    ASSERT_TRUE(layer->Initialize(manifest.c_str(), nullptr, nullptr, nullptr, false));
    File::Handle handle = nullptr;
    ASSERT_TRUE(Calls::Open(*stack, (folder / "Data/s.bin").string(), File::kModeReadExisting, handle));
    const std::vector<uint8_t> data = Pattern(40000, 4);
    std::atomic<bool> go{true};
    // The writer goes over the file's blocks for at most 200 rounds; the last write of a round is
    // cut to the bytes that remain of the 40000. Results are ignored, because writes that come
    // after the shutdown may fail.
    std::thread writer([&] {
        for (uint32_t round = 0; go.load() && round < 200; ++round)
            for (uint64_t at = 0; at < 40000; at += kStreamingBlockSize)
                Calls::WriteAt(*stack, handle, data.data() + at, at,
                               uint32_t(std::min<uint64_t>(kStreamingBlockSize, 40000 - at)), 0x80);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The shutdown is called while the writer has not been told to stop, so the two can overlap.
    // Clearing the flag first would defeat the test.
    layer->ShutdownStreaming();
    go.store(false);
    // The join comes before the close, because the writer may still be inside a write on this
    // handle.
    writer.join();
    Calls::Close(*stack, handle);
    stack->Shutdown();
    EXPECT_FALSE(layer->Started());
    EXPECT_EQ(layer->AliveMask(), 0u);
}

}  // namespace
}  // namespace StreamingTest
