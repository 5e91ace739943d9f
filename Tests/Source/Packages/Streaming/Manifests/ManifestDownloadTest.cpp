// Manifests over HTTP from the harness's nginx and fault server.
#include <chrono>
#include <sstream>
#include <thread>

#include "ManifestTestSupport.h"
#include "Support/HttpServers.h"
#include "URL/DownloadURL.h"

namespace StreamingTest {
namespace {


// Puts HTTP servers under the manifest fixtures. SetUp starts them and copies the fixture tree to
// "m" below their root, so a fixture at bad/x.mfil is fetched as /m/bad/x.mfil.
class ManifestHttpTest : public ManifestTest {
protected:
    void SetUp() override
    {
        ManifestTest::SetUp();
        std::string error;
        // A fatal failure here leaves SetUp before the copy, which needs servers.Root(), and the
        // test body is then skipped.
        ASSERT_TRUE(servers.Start(error)) << error;
        std::filesystem::copy(ManifestFixtures(), std::filesystem::path(servers.Root()) / "m",
                              std::filesystem::copy_options::recursive);
    }

    // nginx writes a request's log line after its answer has gone out, so
    // the count is waited for rather than read once.
    int WaitForRequests(const std::string& needle, int wanted)
    {
        // The steady clock keeps the limit at 60 seconds even if the system time is changed during
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int count = 0;
        for (;;) {
            const std::string log = servers.RequestsLog();
            // The whole log is read again on each round, so the count has to start from zero or
            // earlier lines would be added twice.
            count = 0;
            for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
            // Returns as soon as enough lines are there, so a line written later is not counted.
            // On a timeout the lower count goes back and the caller's expectation fails with that
            // number.
            if (count >= wanted || std::chrono::steady_clock::now() > deadline) return count;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    HttpHarness servers;
};

class StreamingManifestDownload : public ManifestHttpTest {};

// What a load left in the container, with local paths relative to the base.
std::string Describe(const Manifests::Container& c)
{
    std::ostringstream out;
    out << "format=" << c.format << "\n";
    // The two loads being compared use different base directories, so that part is cut from each
    // local path. The path must begin with this prefix: substr throws if it is shorter.
    const std::string prefix = c.BaseDirectory() + "/";
    for (const auto& [key, file] : c.files) {
        // A file whose transport was not linked has a null pointer here and is written as "-".
        out << "file " << file->name << " " << file->fileName << " " << file->localPath.substr(prefix.size()) << " "
            << file->size << " " << file->fileVersion << " " << file->flags << " " << file->path << " "
            << (file->transport ? file->transport->name : "-");
        for (const std::string& server : file->validServers) out << " " << server;
        out << "\n";
    }
    for (const auto& [name, server] : c.servers) {
        out << "server " << name << " " << server->location << " " << server->maxRetry << " "
            << server->canDeactivate;
        for (const Manifests::ScheduleChange& change : server->schedule)
            out << " " << change.time << "/" << change.weight;
        out << "\n";
    }
    for (const auto& [name, item] : c.serverPaths) out << "serverpath " << name << " " << item->path << "\n";
    for (const auto& [name, item] : c.transports)
        out << "transport " << name << " " << item->md5Size << " " << item->splitSize << "\n";
    for (const auto& [name, item] : c.parameters) out << "parameter " << name << " " << item->value << "\n";
    return out.str();
}

TEST_F(StreamingManifestDownload, LoadsTheSameTreeAsFromDisk)
{
    std::filesystem::copy(ManifestFixtures() / "basic", base / "basic");
    const std::filesystem::path local = base / "basic";
    ASSERT_TRUE(Manifests::Load((local / "Installer.mfil").c_str(), local.c_str()))
        << ::testing::PrintToString(Errors());
    // Taken before Destroy, which empties the container for the second load.
    const std::string fromDisk = Describe(Container());
    // Without this, two empty containers would describe themselves alike and the comparison below
    // would prove nothing.
    EXPECT_NE(fromDisk.find("file Data/a.qpk"), std::string::npos);

    Manifests::Destroy();
    // The second load gets a base directory with no manifests in it, so an include looked up on
    // disk instead of over HTTP could not be found.
    const std::filesystem::path empty = folder / "empty";
    std::filesystem::create_directory(empty);
    ASSERT_TRUE(Manifests::Load(servers.Nginx("/m/basic/Installer.mfil").c_str(), empty.c_str()))
        << ::testing::PrintToString(Errors());
    std::string fromHttp = Describe(Container());
    EXPECT_EQ(fromHttp, fromDisk);
    // The four manifests came from nginx (an attempt that timed out on a
    // loaded machine adds a line).
    EXPECT_GE(WaitForRequests("GET /m/basic/", 4), 4);
}

TEST_F(StreamingManifestDownload, TriesFiveTimes)
{
    const std::string url = servers.Nginx("/m/basic/nothere.mfil");
    EXPECT_FALSE(Manifests::Load(url.c_str(), base.c_str()));
    // Five attempts leave a single record, written once the download as a whole has failed.
    EXPECT_EQ(Errors(), std::vector<std::string>{"Manifests::ReadIndirectFile - DownloadURL failed - " + url});
    EXPECT_EQ(WaitForRequests("GET /m/basic/nothere.mfil", 5), 5);

    // A body beyond 16 MiB is refused on every attempt.
    Corvalde::Error::SetChain(nullptr);
    // 16 MiB is 16777216 bytes, so 17000000 is over the limit and the 16000000 used further down
    // is under it.
    const std::string big = servers.Fault("/big?size=17000000");
    EXPECT_FALSE(Manifests::Load(big.c_str(), base.c_str()));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Manifests::ReadIndirectFile - DownloadURL failed - " + big});
    // Starts at a value other than the expected one, so the check shows that the call has set it.
    int32_t code = -1;
    std::string body;
    EXPECT_FALSE(Manifests::DownloadManifest(big, body, code));
    EXPECT_EQ(code, Corvalde::URL::kUrlDataRefused);
    // A refused body is not handed over in part.
    EXPECT_TRUE(body.empty());
    body.clear();
    ASSERT_TRUE(Manifests::DownloadManifest(servers.Fault("/count"), body, code));
    // Load made five attempts and the direct DownloadManifest call another five, which gives 10.
    // The line end in the needle keeps a count such as 100 from matching.
    EXPECT_NE(body.find("/big 10\n"), std::string::npos) << body;

    // Just under the limit is a manifest like any other.
    ASSERT_TRUE(Manifests::DownloadManifest(servers.Fault("/big?size=16000000"), body, code));
    EXPECT_EQ(body.size(), 16000000u);
}

TEST_F(StreamingManifestDownload, NamesOnlyNetworkContent)
{
    // An error text that ends in " - " is completed with the URL in the loop, because the server's
    // address is known only at run time.
    const struct {
        const char* path;
        std::string error;
    } cases[] = {
        {"/m/bad/remote-file-server.mfil",
         "ManifestInfo::ReadDirectFileFromBuffer - local location in a downloaded manifest - file:///etc/"},
        {"/m/bad/remote-local-include.mfil",
         "FileManifest::ReadDirectFileFromBuffer - local location in a downloaded manifest - /etc/passwd"},
        {"/m/bad/self-include.mfil", "FileManifest::ReadIndirectFile - manifest include loop - "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path);
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        const std::string url = servers.Nginx(test.path);
        EXPECT_FALSE(Manifests::Load(url.c_str(), base.c_str()));
        // Records come oldest first, so the front one is the reader's own reason. Records added
        // after it are not compared.
        const std::vector<std::string> errors = Errors();
        ASSERT_FALSE(errors.empty());
        std::string expected = test.error;
        if (expected.ends_with(" - ")) expected += url;
        EXPECT_EQ(errors.front(), expected);
    }
    // A redirect to a local file is not followed.
    Manifests::Destroy();
    Corvalde::Error::SetChain(nullptr);
    const std::string redirect = servers.Fault("/redirect?to=file:///etc/passwd");
    EXPECT_FALSE(Manifests::Load(redirect.c_str(), base.c_str()));
    // Nothing from the redirect's target may reach the container, even though the load has already
    // reported failure.
    EXPECT_TRUE(Container().files.empty());
    EXPECT_EQ(Errors(), std::vector<std::string>{"Manifests::ReadIndirectFile - DownloadURL failed - " + redirect});
}

}  // namespace
}  // namespace StreamingTest
