// Names from manifests stay inside the base directory, local locations
// stay local, includes cannot loop, and sizes cannot be negative.
#include "ManifestTestSupport.h"

namespace StreamingTest {
namespace {

using StreamingManifestPaths = ManifestTest;

namespace Streaming = Corvalde::Streaming;

// Calls the flat reader directly, so a rejected line leaves the reader's own record without the
// one that Load adds after it.
bool ReadFileLines(const std::string& buffer)
{
    return Streaming::FileManifest::ReadDirectFileFromBuffer(buffer.data(), uint32_t(buffer.size()));
}

TEST_F(StreamingManifestPaths, NamesStayInside)
{
    // A backslash counts as a separator, so "..\q" is refused like "../x". "Data/.." is refused as
    // well, although it would lead no further than the base directory itself, and so are empty
    // parts, as in "Data//z".
    const struct {
        const char* name;
        bool inside;
    } names[] = {
        {"Data/ok.qpk", true},     {"Data\\Win\\ok.qpk", true}, {"Data/dir/", true},    {"a", true},
        {"../x", false},           {"/abs", false},             {"Data/../../y", false}, {"Data/..", false},
        {"..\\q", false},          {"Data//z", false},          {"C:/w", false},        {"c:w", false},
        {"\\\\server\\share", false}, {"/Volumes/Disc/x", false}, {"", false},           {"/", false},
        {"Data/./../..", false},
    };
    // The walk covers the parent of the base directory, so a name that climbed out with "../x"
    // would show up in the comparison at the end.
    const std::set<std::string> before = Walk(folder);
    for (const auto& test : names) {
        SCOPED_TRACE(test.name);
        std::string absolute;
        EXPECT_EQ(Container().IsContainedName(test.name, absolute), test.inside);
        // Cleared for each name, so that exactly one record is expected from a refused line.
        Corvalde::Error::SetChain(nullptr);
        // As a folder line, the one kind that makes something on disk.
        const bool read = ReadFileLines(std::string(test.name) + ";0;;\n");
        EXPECT_EQ(read, test.inside);
        if (!test.inside) {
            EXPECT_EQ(Errors(), std::vector<std::string>{std::string("FileManifest::ReadDirectFileFromBuffer - "
                                                                     "invalid path - ") +
                                                         test.name});
        }
    }
    std::set<std::string> after = Walk(folder);
    // Erasing returns 1 only for an entry that exists, so each step checks that the entry was made
    // and also takes it out of the set. Parent folders such as base/Data/Win are made along the
    // way.
    for (const char* made : {"base/Data", "base/Data/ok.qpk", "base/Data/Win", "base/Data/Win/ok.qpk",
                             "base/Data/dir", "base/a"})
        EXPECT_EQ(after.erase(made), 1u) << made;
    // With the expected entries gone, anything left over was made by a name that should have been
    // refused.
    EXPECT_EQ(after, before);
    // Normalised names: absolute, forward slashes, lower case.
    std::string lower = base.string() + "/data/win/ok.qpk";
    // The base directory is lowered too, because the normalised name is in lower case as a whole.
    // The cast is needed since std::tolower is undefined for negative char values.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Container().NormalisedName("Data\\Win\\OK.qpk"), lower);
}

TEST_F(StreamingManifestPaths, BadFixtures)
{
    const std::filesystem::path bad = ManifestFixtures() / "bad";
    // Records are listed oldest first: the reader's reason, then the one Load adds when reading
    // fails. The bad transport has no second record because it is found while linking, after the
    // reading has succeeded. The empty list for self-include.mfil is not used, as the loop checks
    // that case separately.
    const struct {
        const char* manifest;
        bool ok;
        std::vector<std::string> errors;
    } cases[] = {
        {"item-parent-path.mfil", false, {"ManifestInfo::ReadDirectFileFromBuffer - invalid path - ../outside",
                                          "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
        {"item-negative-size.mfil", false, {"ManifestInfo::ReadDirectFileFromBuffer - invalid size - Data/n.qpk",
                                            "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
        {"local-file-source.mfil", false, {"FileManifest::ReadDirectFileFromBuffer - invalid path - file:///etc/",
                                           "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
        {"self-include.mfil", false, {}},
        {"no-final-eol.mfil", false, {"ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed",
                                      "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
        {"missing-timeslot.mfil", false, {}},
        {"zero-md5size.mfil", false, {"Manifests::LinkItems - bad transport for Data/c.qpk"}},
        // From a local manifest a local location must lie inside the base.
        {"remote-file-server.mfil", false, {"ManifestInfo::ReadDirectFileFromBuffer - invalid path - file:///etc/",
                                            "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
    };
    // Everything happens in a copy, so that nothing lands beside the fixtures.
    std::filesystem::copy(bad, base / "bad");
    // Taken after the copy, so the copied fixtures belong to the expected state.
    const std::set<std::string> before = Walk(folder);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.manifest);
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        const std::string path = (base / "bad" / test.manifest).string();
        EXPECT_EQ(Manifests::Load(path.c_str(), (base / "bad").c_str()), test.ok);
        // For the include loop only the oldest record is compared, so the records that follow it
        // while the nested reads return are left open.
        if (std::string(test.manifest) == "self-include.mfil") {
            const std::vector<std::string> errors = Errors();
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), "FileManifest::ReadDirectFile - manifest include loop - self-include.mfil");
        } else {
            EXPECT_EQ(Errors(), test.errors);
        }
    }
    // A load that fails must not leave files or folders behind.
    EXPECT_EQ(Walk(folder), before);
}

TEST_F(StreamingManifestPaths, LocalLocations)
{
    const std::string inside = "source=file://" + base.string() + "/mirror/\n";
    EXPECT_TRUE(ReadFileLines(inside));
    EXPECT_EQ(Container().servers.count("file:///"), 1u);
    // Three ways out of the base directory: climbing from inside it, an absolute path elsewhere,
    // and a relative path that goes up. The literals are wrapped in std::string because the
    // elements of the list must share one type.
    for (const std::string& line : {"source=file://" + base.string() + "/../x/\n", std::string("source=file:///tmp/\n"),
                                    std::string("source=file://../up/\n")}) {
        SCOPED_TRACE(line);
        Corvalde::Error::SetChain(nullptr);
        EXPECT_FALSE(ReadFileLines(line));
        // Fatal on a mismatch, since the next check reads the first record.
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_NE(Errors()[0].find("FileManifest::ReadDirectFileFromBuffer - invalid path - file://"),
                  std::string::npos);
    }
    // With two slashes the location is relative. Data/ then lies below the base directory and is
    // accepted.
    const std::string server = "server=s\nlocation=file://Data/\n";
    EXPECT_TRUE(Streaming::ManifestInfo::ReadDirectFileFromBuffer(server.data(), uint32_t(server.size())));
}

TEST_F(StreamingManifestPaths, IncludeDepth)
{
    // Item manifests i0 to i17, each naming the next: the sixteenth level
    // is the last one read, and the item reader goes on without the rest.
    for (int i = 0; i < 18; ++i)
        Write(base / ("i" + std::to_string(i) + ".mfil"),
              "manifest=i" + std::to_string(i + 1) + ".mfil\nserver=s" + std::to_string(i) + "\n");
    // Succeeds although the chain is cut, because the item reader ignores the result of an
    // include.
    EXPECT_TRUE(Manifests::Load("i0.mfil", base.c_str()));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Manifests::ReadDirectFile - manifest include loop - i16.mfil"});
    // Manifests i0 to i15 were read, giving s0 to s15. Each server line stands after the include
    // line, so these servers also show that reading went on once the include had returned.
    EXPECT_EQ(Container().servers.size(), 16u);
    EXPECT_EQ(Container().servers.count("s15"), 1u);

    // A file manifest's include fails its read; within the limit the chain
    // reads to its end.
    for (int i = 0; i < 17; ++i)
        Write(base / ("m" + std::to_string(i) + ".mfil"),
              "version=1\nmanifest=m" + std::to_string(i + 1) + ".mfil\n");
    Write(base / "m17.mfil", "Data/end;0;\n");
    Manifests::Destroy();
    Corvalde::Error::SetChain(nullptr);
    // From m0 the seventeenth level would be m16, which is refused, and that failure passes up
    // through all the file manifests to Load.
    EXPECT_FALSE(Manifests::Load("m0.mfil", base.c_str()));
    EXPECT_EQ(Container().FindFile("Data/end"), nullptr);
    Manifests::Destroy();
    Corvalde::Error::SetChain(nullptr);
    // From m3 to m17 there are fifteen levels, which is inside the limit of sixteen.
    EXPECT_TRUE(Manifests::Load("m3.mfil", base.c_str())) << ::testing::PrintToString(Errors());
    EXPECT_NE(Container().FindFile("Data/end"), nullptr);

    // A repeat is refused at once.
    Manifests::Destroy();
    Corvalde::Error::SetChain(nullptr);
    // The names differ only in case and still count as the same manifest. The loop is found before
    // the file is opened, since the record speaks of a loop and not of a failed load.
    Write(base / "loop.mfil", "manifest=LOOP.mfil\nserver=after\n");
    EXPECT_TRUE(Manifests::Load("loop.mfil", base.c_str()));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Manifests::ReadDirectFile - manifest include loop - LOOP.mfil"});
    EXPECT_EQ(Container().servers.count("after"), 1u);
}

TEST_F(StreamingManifestPaths, ReadsAtMost256Manifests)
{
    std::string top;
    // Each manifest defines one server of its own, so the number of servers tells how many of them
    // were read.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "n" + std::to_string(i) + ".mfil";
        Write(base / name, "server=s" + std::to_string(i) + "\n");
        top += "manifest=" + name + "\n";
    }
    Write(base / "top.mfil", top);
    // Includes that are turned away do not fail an item manifest, so the load succeeds.
    EXPECT_TRUE(Manifests::Load("top.mfil", base.c_str()));
    // The top-level manifest and 255 of those it names.
    EXPECT_EQ(Container().servers.size(), 255u);
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors().back(), "Manifests::ReadDirectFile - too many manifests - n299.mfil");
    // The count begins again with each load.
    Manifests::Destroy();
    // One more manifest would be refused here if the count had been carried over from the load
    // before.
    EXPECT_TRUE(Manifests::Load("n0.mfil", base.c_str()));
}

TEST_F(StreamingManifestPaths, NegativeSize)
{
    EXPECT_FALSE(ReadFileLines("Data/n;-5;1;0;\n"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"FileManifest::ReadDirectFileFromBuffer - invalid size - Data/n"});
    // The size is checked before the item is stored and before a folder is made, so the refused
    // line leaves no trace in the container or on disk.
    EXPECT_TRUE(Container().files.empty());
    EXPECT_FALSE(std::filesystem::exists(base / "Data"));
}

}  // namespace
}  // namespace StreamingTest
