// The four readers over buffers: line splitting, keyword matching, the
// file, source and transport lines, and the readers' failure texts.
#include <functional>

#include "ManifestTestSupport.h"

namespace StreamingTest {
namespace {

using StreamingManifestReaders = ManifestTest;

namespace Streaming = Corvalde::Streaming;

enum class Reader { kItem, kFile, kSource, kTransport };

// Lets one table drive all four readers, which take the same arguments. The buffer goes in with
// its length, so a last line without a line end is cut off exactly there.
bool Read(Reader reader, const std::string& buffer)
{
    const auto length = uint32_t(buffer.size());
    switch (reader) {
    case Reader::kItem:
        return Streaming::ManifestInfo::ReadDirectFileFromBuffer(buffer.data(), length);
    case Reader::kFile:
        return Streaming::FileManifest::ReadDirectFileFromBuffer(buffer.data(), length);
    case Reader::kSource:
        return Streaming::SourceManifest::ReadDirectFileFromBuffer(buffer.data(), length);
    case Reader::kTransport:
        return Streaming::Transport::ReadDirectFileFromBuffer(buffer.data(), length);
    }
    // Not reached for the four enumerators, each of which returns from the switch.
    return false;
}

using Check = std::function<void(Manifests::Container&)>;

// One row of the table below: the buffer is given to the chosen reader, and the result, the error
// records and then the container are compared.
struct ReaderCase {
    const char* what;
    Reader reader;
    std::string buffer;
    bool ok;
    const char* error;  // the newest streaming record, or null for none
    // May be empty. It runs on the container after the read, also when the read was meant to fail.
    Check check;
};

// Throws when the file is missing, because GoogleTest's ASSERT macros work only in functions that
// return void. Table catches the exception. The reference points into the container and is good
// only until the item is replaced or destroyed.
const Manifests::FileItem& File(Manifests::Container& c, const char* name)
{
    const Manifests::FileItem* file = c.FindFile(name);
    if (file == nullptr) throw std::runtime_error(std::string("no file ") + name);
    return *file;
}

const Manifests::ServerItem& Server(Manifests::Container& c, const char* name)
{
    const auto found = c.servers.find(name);
    if (found == c.servers.end()) throw std::runtime_error(std::string("no server ") + name);
    return *found->second;
}

// A missing name makes at() throw, which Table turns into a failure in the same way. The pair lets
// both sizes be compared in one expectation.
std::pair<int32_t, int32_t> TransportOf(Manifests::Container& c, const char* name)
{
    const auto& item = c.transports.at(name);
    return {item->md5Size, item->splitSize};
}

TEST_F(StreamingManifestReaders, Table)
{
    // Each row starts from an empty container, so rows can be added or moved freely. The first
    // text of a row is its trace label and states the rule that the row holds.
    const ReaderCase cases[] = {
        {"version=1 switches to the flat reader", Reader::kItem, "version=1\nData/a.qpk;1024;2.1;0\n", true, nullptr,
         [](Manifests::Container& c) {
             // The version line is read by the item reader, which records the format and gives the
             // rest of the buffer to the flat reader.
             EXPECT_EQ(c.format, 1);
             const Manifests::FileItem& a = File(c, "Data/a.qpk");
             EXPECT_EQ(a.size, 1024u);
             EXPECT_EQ(a.fileVersion, "2.1");
             EXPECT_EQ(a.flags, 0u);
             EXPECT_EQ(a.fileName, "Data/a.qpk");
             // A flat line has no fields for these two. The path is set to a fixed server path
             // name and the transport to the file's own name, and linking looks both up later.
             EXPECT_EQ(a.path, "old-version1-base");
             EXPECT_EQ(a.transportName, "Data/a.qpk");
         }},
        {"other versions carry on as items", Reader::kItem, "version=3\nserver=a\n", true, nullptr,
         [](Manifests::Container& c) {
             EXPECT_EQ(c.format, 3);
             EXPECT_EQ(c.servers.count("a"), 1u);
         }},
        {"item reader: last line without a line end", Reader::kItem, "server=a\nlocation=http://a/", false,
         "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed", nullptr},
        {"flat reader: last line without a line end", Reader::kFile, "Data/a.qpk;1024;2.1;0", true, nullptr,
         [](Manifests::Container& c) { EXPECT_EQ(File(c, "data/A.QPK").flags, 0u); }},
        {"CR, LF and CRLF runs", Reader::kItem, "\r\nserver=a\r\n\r\nlocation=http://a/\r\rmaxretry=7\n\n\r", true,
         nullptr,
         [](Manifests::Container& c) {
             // Any run of CR and LF ends one line, so the blank lines at the start and in the
             // middle neither fail nor end the current server.
             EXPECT_EQ(Server(c, "a").location, "http://a/");
             EXPECT_EQ(Server(c, "a").maxRetry, 7);
         }},
        {"item keys and values are trimmed", Reader::kItem, " server \t= a \nLOCATION =  http://a/ \t\n", true,
         nullptr, [](Manifests::Container& c) { EXPECT_EQ(Server(c, "a").location, "http://a/"); }},
        {"the value follows the last '='", Reader::kItem, "server=x=y\nlocation=http://h/?q=v\n", true, nullptr,
         [](Manifests::Container& c) { EXPECT_EQ(Server(c, "y").location, "v"); }},
        {"item line without '='", Reader::kItem, "server=a\njunk\n", false,
         "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed", nullptr},
        {"unknown tag", Reader::kItem, "widget=a\n", false, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed",
         nullptr},
        {"an attribute the item refuses begins the next item", Reader::kItem,
         "server=a\nmaxretry=2\nparameter=p\nvalue=v\ntransport=t\nmd5size=16\nsplitsize=32\nserverpath=s\npath=x/\n"
         "timeslot=n\nstarttime=22:30\nendtime=6:15\nusage=40\n",
         true, nullptr,
         [](Manifests::Container& c) {
             // A server does not take "parameter", so that line closes it and opens a new item.
             // The same happens at each change of kind through the rest of the buffer.
             EXPECT_EQ(Server(c, "a").maxRetry, 2);
             EXPECT_EQ(c.GetParameter("p"), "v");
             EXPECT_EQ(TransportOf(c, "t"), std::make_pair(16, 32));
             EXPECT_EQ(c.serverPaths.at("s")->path, "x/");
             const Manifests::TimeslotItem& slot = *c.timeslots.at("n");
             // The end lies before the start and both are stored as written. The wrap past
             // midnight is dealt with when the slot is merged into a schedule.
             EXPECT_EQ(slot.startTime, Corvalde::Time::ParseTimeOfDay("22:30"));
             EXPECT_EQ(slot.endTime, Corvalde::Time::ParseTimeOfDay("6:15"));
             EXPECT_EQ(slot.usage, 40);
         }},
        {"file item attributes and defaults", Reader::kItem,
         "file=Data\\Sub\\F.qpk\nname=F.qpk\nsize=12x\nflags=5\nvalidserver=a\nvalidserver=b\nserver=z\n", true,
         nullptr,
         [](Manifests::Container& c) {
             // The lookup normalises its argument, so lower case and forward slashes find an item
             // that was written with capitals and backslashes.
             const Manifests::FileItem& f = File(c, "data/sub/f.qpk");
             // The name keeps its spelling from the manifest, while the local path below has
             // forward slashes but the same capitals.
             EXPECT_EQ(f.name, "Data\\Sub\\F.qpk");
             EXPECT_EQ(f.fileName, "F.qpk");
             // The number ends at the first character that is not a digit, so "12x" is read as 12
             // and is not an error.
             EXPECT_EQ(f.size, 12u);
             EXPECT_EQ(f.flags, 5u);
             // Repeating the attribute adds to the list in the order of the lines.
             EXPECT_EQ(f.validServers, (std::vector<std::string>{"a", "b"}));
             EXPECT_EQ(f.localPath, c.BaseDirectory() + "/Data/Sub/F.qpk");
             const Manifests::ServerItem& z = Server(c, "z");
             // Server z has no attribute lines, so these are the defaults.
             EXPECT_EQ(z.maxRetry, 5);
             EXPECT_EQ(z.canDeactivate, 0);
             EXPECT_TRUE(z.active.load());
         }},
        {"prefix match: sourceurl is a source line", Reader::kFile, "sourceurl=http://s.example//base/\n", true,
         nullptr,
         [](Manifests::Container& c) {
             // The double slash after the host divides the URL: what comes before it, with one
             // slash, is both the name and the location of the server, and "base/" goes to the
             // default server path.
             EXPECT_EQ(Server(c, "http://s.example/").location, "http://s.example/");
             EXPECT_EQ(c.serverPaths.at("old-version1-base")->path, "base/");
         }},
        {"Sourcemanifest= with an empty value reads nothing", Reader::kFile, "Sourcemanifest=\nTransportManifest=\n",
         true, nullptr, [](Manifests::Container& c) { EXPECT_TRUE(c.serverPaths.empty()); }},
        {"file manifest version other than 1", Reader::kFile, "version=2\nData/a.qpk;1;\n", false, nullptr,
         [](Manifests::Container& c) { EXPECT_TRUE(c.files.empty()); }},
        {"bgpreloadsleep", Reader::kFile, "bgpreloadsleep=25\n", true, nullptr,
         [](Manifests::Container& c) { EXPECT_EQ(c.GetParameter("bgpreloadsleep"), "25"); }},
        {"file line fields need their ';'", Reader::kFile, "Data/a.qpk;;1024;;2.1;;3\nData/b.qpk;7;v\n", true,
         nullptr,
         [](Manifests::Container& c) {
             // A run of ';' counts as one separator, so the doubled ones do not create empty
             // fields. The flags are the last field and are read without a closing ';'.
             EXPECT_EQ(File(c, "Data/a.qpk").flags, 3u);
             EXPECT_EQ(File(c, "Data/a.qpk").fileVersion, "2.1");
             EXPECT_EQ(File(c, "Data/b.qpk").size, 7u);
             // The version "v" has no ';' after it and is dropped, while the size before it is
             // kept.
             EXPECT_EQ(File(c, "Data/b.qpk").fileVersion, "");
         }},
        {"a size-0 file line makes its folder", Reader::kFile, "Data/dir;0;\n", true, nullptr,
         [](Manifests::Container& c) {
             // The folder is made while the line is read, before any linking, and the item is
             // stored as well.
             EXPECT_TRUE(std::filesystem::is_directory(c.BaseDirectory() + "/Data/dir"));
             EXPECT_EQ(File(c, "Data/dir").size, 0u);
         }},
        {"transport lines with and without their ';'", Reader::kTransport,
         "version=1\nData/a.qpk;65536;0;\nData/b.qpk;65536;0\nData/c.qpk;65536\nData/d.qpk;;4096;;8192;;x;y;z", true,
         nullptr,
         [](Manifests::Container& c) {
             EXPECT_EQ(TransportOf(c, "Data/a.qpk"), std::make_pair(65536, 0));
             EXPECT_EQ(TransportOf(c, "Data/b.qpk"), std::make_pair(65536, 0));
             // Without a ';' after it the first size is not taken, so both sizes stay 0.
             EXPECT_EQ(TransportOf(c, "Data/c.qpk"), std::make_pair(0, 0));
             // Runs of ';' are skipped here too, and the fields after the second size are ignored.
             EXPECT_EQ(TransportOf(c, "Data/d.qpk"), std::make_pair(4096, 8192));
         }},
        {"source manifest lines name server paths", Reader::kSource,
         "version=1\nData/a.qpk;http://h.example//x/y/\nData/b.qpk;;https://h.example/z/;\nData/c.qpk;ftp://h/\n",
         true, nullptr,
         [](Manifests::Container& c) {
             // The part after the double slash is stored as a server path under the file's name.
             EXPECT_EQ(c.serverPaths.at("Data/a.qpk")->path, "x/y/");
             EXPECT_EQ(c.serverPaths.at("Data/b.qpk")->path, "z/");
             // A line with a scheme other than http or https is passed over and does not fail the
             // read.
             EXPECT_EQ(c.serverPaths.count("Data/c.qpk"), 0u);
             // The host part is dropped: source manifest lines do not define servers.
             EXPECT_TRUE(c.servers.empty());
         }},
        {"source manifest version other than 1", Reader::kSource, "version=0\n", false, nullptr, nullptr},
        {"transport manifest version other than 1", Reader::kTransport, "version=x\n", false, nullptr, nullptr},
        {"an empty buffer", Reader::kItem, "", true, nullptr, nullptr},
        {"only line ends", Reader::kFile, "\r\n\n", true, nullptr,
         [](Manifests::Container& c) { EXPECT_TRUE(c.files.empty()); }},
    };
    for (const ReaderCase& test : cases) {
        SCOPED_TRACE(test.what);
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        EXPECT_EQ(Read(test.reader, test.buffer), test.ok);
        const std::vector<std::string> errors = Errors();
        if (test.error == nullptr) {
            // The streamed front() is evaluated only if the check fails, so it is not called on an
            // empty list.
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back(), test.error);
        }
        if (test.check) {
            // An exception that left the loop would end the test and skip the remaining rows.
            // Caught here, it counts as a failure of this row alone.
            try {
                test.check(Container());
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

TEST_F(StreamingManifestReaders, FileLineTakesExistingServerPath)
{
    // Must be in place before the read, because the flat reader looks for a server path with the
    // file's own name when it stores the file.
    Container().SetServerPath("Data/a.qpk", "stream/");
    const std::string buffer = "Data/a.qpk;5;\nData/b.qpk;5;\n";
    ASSERT_TRUE(Streaming::FileManifest::ReadDirectFileFromBuffer(buffer.data(), uint32_t(buffer.size())));
    // Before linking, the field holds the name of the server path and not its value "stream/".
    EXPECT_EQ(Container().FindFile("Data/a.qpk")->path, "Data/a.qpk");
    EXPECT_EQ(Container().FindFile("Data/b.qpk")->path, "old-version1-base");
}

TEST_F(StreamingManifestReaders, FromFiles)
{
    // Relative names resolve against the base directory, whatever the
    // working directory is.
    Write(base / "top.mfil", "version=1\nsourcemanifest=s.mfil\ntransportmanifest=t.mfil\nData/a.qpk;9;\n");
    // The source and the transport manifest both refer to the file by name, and linking joins the
    // three.
    Write(base / "s.mfil", "Data/a.qpk;http://h/p/\n");
    Write(base / "t.mfil", "Data/a.qpk;16;32;\n");
    ASSERT_TRUE(Manifests::Load("top.mfil", base.c_str())) << ::testing::PrintToString(Errors());
    // An absolute path is accepted as well as a relative one, and case does not matter.
    const Manifests::FileItem* a = Container().FindFile((base / "Data/A.qpk").string());
    ASSERT_NE(a, nullptr);
    // Load has linked the item, so the field now holds the path from the source manifest's URL and
    // no longer a name.
    EXPECT_EQ(a->path, "p/");
    ASSERT_NE(a->transport, nullptr);
    EXPECT_EQ(a->transport->md5Size, 16);

    // Records are listed from the innermost failure outwards, one for each reader that gives up.
    // An empty file fails like a missing one, at the loading step, although an empty buffer given
    // straight to a reader is accepted.
    const struct {
        std::string manifest;
        std::vector<std::string> errors;
    } failures[] = {
        {"missing.mfil", {"Manifests::ReadDirectFile - LoadFile failed"}},
        {"empty.mfil", {"Manifests::ReadDirectFile - LoadFile failed"}},
        {"badsource.mfil",
         {"SourceManifest::ReadDirectfile - failed to load file",
          "FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed",
          "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
        {"badtransport.mfil",
         {"Transport::ReadDirectFile - failed to load file",
          "FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed",
          "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
        {"badinclude.mfil",
         {"FileManifest::ReadDirectFile - LoadFile failed",
          "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
    };
    Write(base / "empty.mfil", "");
    // The files named "nothere" are not written, so each of these manifests is found and then
    // fails at the one it refers to.
    Write(base / "badsource.mfil", "version=1\nsourcemanifest=nothere\n");
    Write(base / "badtransport.mfil", "version=1\ntransportmanifest=nothere\n");
    Write(base / "badinclude.mfil", "version=1\nmanifest=nothere\nData/x;1;\n");
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.manifest);
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        EXPECT_FALSE(Manifests::Load(failure.manifest.c_str(), base.c_str()));
        EXPECT_EQ(Errors(), failure.errors);
    }
    // The file manifest's include replaces the rest of the buffer.
    EXPECT_EQ(Container().FindFile("Data/x"), nullptr);
}

TEST_F(StreamingManifestReaders, ItemIncludeResultIsIgnored)
{
    // The first include fails and the second works, and the server line comes after both, so it
    // shows whether either of them stopped the reader.
    Write(base / "top.mfil", "manifest=nothere.mfil\nmanifest=inner.mfil\nserver=b\n");
    Write(base / "inner.mfil", "server=a\nlocation=http://a/\n");
    EXPECT_TRUE(Manifests::Load("top.mfil", base.c_str()));
    EXPECT_EQ(Container().servers.count("a"), 1u);
    EXPECT_EQ(Container().servers.count("b"), 1u);
    // A load without a manifest name and base directory counts as a success.
    EXPECT_TRUE(Manifests::Load(nullptr, nullptr));
}

// An include inside an item may define an item of the same name, which
// replaces it: the lines after the include go to the replacement, and the
// replaced one is never touched again.
TEST_F(StreamingManifestReaders, AnIncludeThatRedefinesTheCurrentItem)
{
    Write(base / "top.mfil", "server=a\nlocation=http://one/\nmanifest=inner.mfil\nmaxretry=7\n");
    // The include is read while the outer "a" is still the current item, and puts a new "a" in its
    // place.
    Write(base / "inner.mfil", "server=a\nlocation=http://two/\n");
    EXPECT_TRUE(Manifests::Load("top.mfil", base.c_str()));
    ASSERT_EQ(Container().servers.count("a"), 1u);
    EXPECT_EQ(Container().servers.at("a")->location, "http://two/");
    // The outer manifest's maxretry line has reached the new item. A reader still holding the
    // first "a" would leave this at the default of 5.
    EXPECT_EQ(Container().servers.at("a")->maxRetry, 7);
}

}  // namespace
}  // namespace StreamingTest
