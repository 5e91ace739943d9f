// The converters' common parts: where an input is found, the whole-item
// writers, the preload of streamed inputs, and the hand-over to a chain
// builder.
#include "Repack/Converter.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Hash.h"
#include "Engine/StreamingServices.h"
#include "Quarry/QFileRead.h"
#include "ConverterFixture.h"
#include "RepackJobFixture.h"
#include "RepackTargetFixture.h"
#include "Repack/DeleteMarkerConverter.h"
#include "Repack/EmptyFileConverter.h"
#include "Repack/QPKTarget.h"
#include "Repack/Repack.h"

namespace Corvalde::Installer {
namespace {

using Testing::RecordingTarget;
using Testing::S;
using Testing::TestMember;
using Testing::WriteTestArchive;
using Testing::ConverterFixture;
using Testing::ConverterChains;
using Testing::DigestOf;

// Locate answers with the archive's file name, with "" for a plain file, or with "missing". The
// name it settled on and the failure text are read from lastName and lastMessage after the call.
class LocateInputTest : public ConverterFixture {};

// Channel 0 holds b.txt only in its older archive, so that search has to go past new.qpk. Asking
// for B.TXT and getting old.qpk also shows that member names match without regard to case.
TEST_F(LocateInputTest, TheNewestArchiveOfTheChannelThatHoldsTheNameWins)
{
    Push(0, "old.qpk", {{"a.txt", "old a", true}, {"b.txt", "old b", false}});
    Push(1, "other.qpk", {{"a.txt", "channel 1", true}, {"c.txt", "channel 1", true}});
    Push(0, "new.qpk", {{"a.txt", "new a", true}});
    // The null entry becomes the newest one on channel 0, ahead of new.qpk. Every later search of
    // that channel has to step over it instead of stopping or using it.
    GetInstallerState().PushArchive(0, nullptr);  // an optional archive that was not there

    EXPECT_EQ(Locate(0, "a.txt"), "new.qpk");
    EXPECT_EQ(Locate(0, "B.TXT"), "old.qpk");
    EXPECT_EQ(Locate(1, "a.txt"), "other.qpk");
    EXPECT_EQ(Locate(0, "c.txt"), "missing") << "another channel's member is never taken";
    EXPECT_EQ(lastMessage, "The file c.txt was not found. Call support. (LocateInput)");
}

// With a digest given, the name alone is not enough. For a.txt and the digest of "own a",
// shared.qpk has the name with other content, so the search goes on to own.qpk. For the digest of
// "nobody's", both archives have the name and neither is taken.
TEST_F(LocateInputTest, SharedArchivesAreSearchedOnlyForADigestAndFirst)
{
    Push(0, "own.qpk", {{"a.txt", "own a", true}, {"only.txt", "own only", true}});
    PushShared("shared.qpk", {{"a.txt", "shared a", true}, {"s.txt", "shared s", true}});

    struct Case {
        const char* input;
        std::string content;  // "" for no digest
        const char* found;
    };
    const Case cases[] = {
        {"a.txt", "", "own.qpk"},
        {"s.txt", "", "missing"},
        {"a.txt", "shared a", "shared.qpk"},
        {"s.txt", "shared s", "shared.qpk"},
        // The shared archive does not hold that content; the channel's does.
        {"a.txt", "own a", "own.qpk"},
        {"only.txt", "own only", "own.qpk"},
        {"a.txt", "nobody's", "missing"},
    };
    for (const Case& c : cases) {
        // A default-made digest means that none was given, so this table cannot ask for the digest
        // of empty content.
        const ContentDigest digest = c.content.empty() ? ContentDigest{} : DigestOf(c.content);
        EXPECT_EQ(Locate(0, c.input, digest), c.found) << c.input << " " << c.content;
    }
}

TEST_F(LocateInputTest, TheBasePathComesFirstAndAPlainFileIsFoundOnDisk)
{
    InstallerState& state = GetInstallerState();
    // The base path brings its own trailing backslash and is put straight in front of the input
    // name: "Sub\" and "a.txt" give "Sub\a.txt". The member a.txt at the root is there to be
    // picked if the base path were dropped.
    state.basePath = "Sub\\";
    Push(0, "base.qpk", {{"Sub\\a.txt", "in sub", true}, {"a.txt", "at the root", true}});
    EXPECT_EQ(Locate(0, "a.txt"), "base.qpk");
    EXPECT_EQ(lastName, "Sub\\a.txt");

    // No archive on the channel: a plain file below the source folder.
    std::filesystem::create_directories(source.File("Src/Sub"));
    source.Write("Src/Sub/loose.txt", "loose");
    // The source folder is turned into the installer's path form and ends in a backslash, so that
    // source path, base path and name join into one file name without a separator being added.
    state.sourcePath = STL::String((S(ToInstallerPath(STL::String(source.File("Src").c_str()))) + "\\").c_str());
    // Nothing was pushed on channel 2, which is what sends the search to the disk. The empty
    // answer says that no archive is involved.
    EXPECT_EQ(Locate(2, "loose.txt"), "");
    // The located name is in the installer's form, so it is converted back before it is compared
    // with the path on disk.
    EXPECT_EQ(S(ToPosixPath(STL::String(lastName.c_str()))), source.File("Src/Sub/loose.txt"));
    EXPECT_EQ(Locate(2, "gone.txt"), "missing");
    EXPECT_EQ(lastMessage,
              "The file " + source.File("Src/Sub/gone.txt") + " was not found. Call support. (LocateInput)");
    // An empty name leaves just the folder Src/Sub, which does exist. A check for mere existence
    // would accept it.
    EXPECT_EQ(Locate(2, ""), "missing") << "a folder is no input";
}

// What a chain builder was handed.
struct BuilderCall {
    int calls = 0;
    Quarry::Archive* archive = nullptr;
    std::string name;
    // The flags after the target's ShouldCompress has had its say.
    uint32_t flags = 0;
    std::string to;
};
// RecordingBuilder is a plain function with no object to write to, so its record is global. Tests
// set it to {} before each hand-over, because calls counts up and the other fields keep their last
// values.
BuilderCall builderCall;

// Queues nothing and opens nothing. It notes what it was handed and returns a fixed result, which
// the test looks for at the other end of RepackThroughJobs.
InstallerResult RecordingBuilder(const LocatedInput& located, uint32_t flags, InstallerState&, const RepackInputs&,
                                 const RepackOutput& output, const RepackProgress&)
{
    ++builderCall.calls;
    builderCall.archive = located.archive;
    builderCall.name = S(located.name);
    builderCall.flags = flags;
    builderCall.to = S(output.name);
    return {kResultMessage, "queued"};
}

// Adds one bit to the flags it is asked about, so a test can tell whether its answer reached the
// builder, and keeps the name it was asked with.
class CompressingTarget : public RecordingTarget {
public:
    uint32_t ShouldCompress(const char* name, uint32_t flags) override
    {
        asked = name;
        return flags | 0x200;
    }
    std::string asked;
};

// The first run has an input that exists and checks the whole hand-over. The second changes only
// the input name, so the missing builder call is due to the failed search alone.
TEST_F(LocateInputTest, AJobConverterStopsWhenInput0IsFoundNowhere)
{
    Push(3, "three.qpk", {{"a.txt", "a", true}});
    CompressingTarget target;
    RepackInputs inputs;
    // Input 0 is looked up on the channel given here. The only archive sits on channel 3, so a
    // search of channel 0 would find nothing.
    inputs.channel[0] = 3;
    RepackOutput output;
    output.target = &target;
    output.name = "out.txt";

    builderCall = {};
    inputs.path[0] = "A.txt";
    const InstallerResult queued = RepackThroughJobs(RecordingBuilder, inputs, output, RepackProgress{});
    EXPECT_EQ(queued.code, kResultMessage) << "the builder's result comes back";
    EXPECT_EQ(builderCall.calls, 1);
    // The fixture's names maps an archive pointer back to its file name, which identifies the
    // archive that was passed on.
    EXPECT_EQ(names[builderCall.archive], "three.qpk");
    // The builder gets the name as the input spelled it, "A.txt", and not the member's stored
    // spelling "a.txt".
    EXPECT_EQ(builderCall.name, "A.txt");
    // The target returned its flags with 0x200 added: 0x001 | 0x200 = 0x201. Seeing 0x201 here
    // means the builder got the answer and not the flags from before the question.
    EXPECT_EQ(builderCall.flags, 0x201u);
    // The target is asked with the output's name, not with the name of the input.
    EXPECT_EQ(target.asked, "out.txt");

    builderCall = {};
    inputs.path[0] = "Data\\missing.bin";
    const InstallerResult missing = RepackThroughJobs(RecordingBuilder, inputs, output, RepackProgress{});
    EXPECT_EQ(missing.code, kResultError);
    // The message shows the name with forward slashes, although the input was written with a
    // backslash.
    EXPECT_EQ(S(missing.message), "The file Data/missing.bin was not found. Call support. (LocateInput)");
    EXPECT_EQ(builderCall.calls, 0) << "nothing is queued";
}

// A streaming layer that is running and answers preloads as told.
class FakeStreaming : public StandInStreamingServices {
public:
    bool IsStreamingInitialized() override { return true; }
    // Writes each request as "name priority flag", for example "a.txt 6 0", so one string
    // comparison covers all the arguments. The answer is whatever grant holds at that moment.
    bool PreloadArchivedFile(QFileHandle* file, int32_t priorityClass, uint32_t flag) override
    {
        char name[256] = {};
        QFileGetFileName(file, name, sizeof name);
        requests.push_back(std::string(name) + " " + std::to_string(priorityClass) + " " + std::to_string(flag));
        return grant;
    }
    bool grant = true;
    std::vector<std::string> requests;
};

class RepackPreload : public ConverterFixture {
protected:
    // The streaming services are global, so the fake is put in for the length of one test. The
    // destructor's body runs before the members are destroyed, which puts the previous services
    // back while the fake still exists.
    RepackPreload() { previous = SetStreamingServices(&streaming); }
    ~RepackPreload() override { SetStreamingServices(previous); }

    FakeStreaming streaming;
    StreamingServices* previous = nullptr;
};

// The first half calls the converter's Preload on single inputs, the second goes through
// Repack::Preload, which picks the inputs and combines their results.
TEST_F(RepackPreload, AsksForEachChannel0InputAndARefusalIsAMessage)
{
    Push(0, "zero.qpk", {{"a.txt", "a", true}, {"b.txt", "b", false}});
    Push(1, "one.qpk", {{"c.txt", "c", true}});

    const InstallerResult granted = Converter::Preload("a.txt", ContentDigest{}, GetInstallerState().GetArchiveView(0));
    EXPECT_EQ(granted.code, 0) << S(granted.message);
    EXPECT_EQ(streaming.requests, std::vector<std::string>{"a.txt 6 0"});

    streaming.requests.clear();
    // The refusal stays in force to the end of this test, so the a.txt request made by the
    // operation below is refused too.
    streaming.grant = false;
    const InstallerResult refused = Converter::Preload("b.txt", ContentDigest{}, GetInstallerState().GetArchiveView(0));
    EXPECT_EQ(refused.code, kResultMessage);
    EXPECT_EQ(S(refused.message), "Error reading b.txt : b.txt. (Converter::Preload)");

    // The operation: inputs on channel 0 only, the results combined.
    streaming.requests.clear();
    Repack repack;
    repack.SetPathAndChannelForInput("a.txt", 0, 0);
    repack.SetPathAndChannelForInput("c.txt", 1, 1);
    // This name is in no archive, so its open fails before the streaming layer is asked. Its
    // format characters also pass through the error path, where %s and %n would read and write
    // through stray arguments if the name were used as a format.
    repack.SetPathAndChannelForInput("%s%n.txt", 2, 0);
    const InstallerResult preloaded = repack.Preload();
    // One request is left of three inputs: c.txt is on channel 1, and the missing name never gets
    // as far as a request.
    EXPECT_EQ(streaming.requests, std::vector<std::string>{"a.txt 6 0"});
    // The refused a.txt gives a message and the missing input an error. The error is what the
    // combined result carries.
    EXPECT_EQ(preloaded.code, kResultError) << "the missing input's open fails";
    EXPECT_NE(S(preloaded.message).find("(QPKFile::OpenFromArchive)"), std::string::npos) << S(preloaded.message);

    EXPECT_EQ(Converter::Preload("", ContentDigest{}, GetInstallerState().GetArchiveView(0)).code, 0);
    // Channel 5 has no archive. The fake would still refuse a request, so a result of 0 shows that
    // it was not asked.
    EXPECT_EQ(Converter::Preload("a.txt", ContentDigest{}, GetInstallerState().GetArchiveView(5)).code, 0)
        << "a plain file is not streamed";
}

// The format characters of a member name stay text.
TEST_F(RepackPreload, NamesNeverBecomeFormats)
{
    Push(0, "zero.qpk", {{"100%s %d.txt", "x", true}});
    // The refusal is what brings the member name into a message, where it appears twice and has to
    // come out unchanged both times.
    streaming.grant = false;
    const InstallerResult refused =
        Converter::Preload("100%s %d.txt", ContentDigest{}, GetInstallerState().GetArchiveView(0));
    EXPECT_EQ(S(refused.message), "Error reading 100%s %d.txt : 100%s %d.txt. (Converter::Preload)");
}

class ConverterDirect : public ConverterFixture {};

// Open results 0 and 1 go on to the write and the Close, 2 and 3 do not. For an open of 1, the
// write's 0 does not replace it and 1 comes back. For a write of 3, the item is aborted and 3
// comes back.
TEST_F(ConverterDirect, WriteBufferToTargetClosesOnlyAGoodItem)
{
    struct Case {
        int32_t open;
        // Tells a failed Open that still made a handle, which has to be aborted, from one that
        // made none, where there is nothing to abort.
        bool openMakesHandle;
        int32_t write;
        const char* bytes;
        std::vector<std::string> calls;
        int32_t code;
    };
    const Case cases[] = {
        {0, true, 0, "abc", {"Open out 3 0", "Write 3", "Close"}, 0},
        {0, true, 0, "", {"Open out 0 0", "Close"}, 0},
        {1, true, 0, "abc", {"Open out 3 0", "Write 3", "Close"}, 1},
        {2, true, 0, "", {"Open out 0 0", "Abort"}, 2},
        {0, true, 3, "abc", {"Open out 3 0", "Write 3", "Abort"}, 3},
        // A failed Open that made a handle anyway leaves nothing open.
        {3, true, 0, "abc", {"Open out 3 0", "Abort"}, 3},
        {3, false, 0, "abc", {"Open out 3 0"}, 3},
    };
    for (const Case& c : cases) {
        RecordingTarget target;
        target.openResult = {c.open, "open"};
        target.openMakesHandle = c.openMakesHandle;
        target.writeResult = {c.write, "write"};
        const std::string bytes = c.bytes;
        // Empty content is passed as a null pointer with size 0. The expected calls then have no
        // Write between Open and Close.
        const InstallerResult result = WriteBufferToTarget(&target, bytes.empty() ? nullptr : bytes.data(),
                                                           static_cast<uint32_t>(bytes.size()), "out", "", "");
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(target.calls, c.calls);
        EXPECT_EQ(target.openHandles, 0);
    }
}

TEST_F(ConverterDirect, AnEmptyFileIsMadeAndAddsNothingToTheTotal)
{
    FileTarget* target = MakeTarget();
    GetInstallerState().SetRepackTarget(target);
    Prepare(*target, {"Empty.txt"});
    Repack repack;
    repack.SetType("emptyfile");
    repack.SetTo("Empty.txt");
    // The warning is expected and does not stop the item. Execute is still called and succeeds.
    ASSERT_EQ(repack.Validate().code, kResultWarning) << "no size given";
    EXPECT_EQ(repack.Execute().code, 0);
    // The target is released first and the fixture's Commit follows. The file is looked for only
    // after both.
    EXPECT_EQ(GetInstallerState().ReleaseRepackTarget().code, 0);
    Commit();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.File("Empty.txt")));
    EXPECT_EQ(std::filesystem::file_size(folder.File("Empty.txt")), 0u);
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
}

// Validate does not catch the wrong kind of target. The failure comes in Execute, when the
// converter asks the file target for its archive and is refused.
TEST_F(ConverterDirect, ADeleteMarkerNeedsAnArchiveTarget)
{
    GetInstallerState().SetRepackTarget(MakeTarget());
    Repack repack;
    repack.SetType("deletemarker");
    repack.SetTo("Old\\Gone.bin");
    ASSERT_EQ(repack.Validate().code, kResultWarning);
    const InstallerResult result = repack.Execute();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_NE(S(result.message).find("Current target is not an QPK archive. (RepackTarget::GetQPKArchive)"),
              std::string::npos)
        << S(result.message);
}

TEST_F(ConverterDirect, ADeleteMarkerHidesTheMemberOfItsName)
{
    const std::string container = S(GetInstallerState().targetPath) + "Base.qpk";
    QPKTarget* target =
        QPKTarget::Create(container.c_str(), ConflictResolution::Replace(), UninstallInfo::Normal(), "");
    GetInstallerState().SetRepackTarget(target);
    // The new container has to pass its conflict check and be created with the other pending
    // objects before the marker can be written into it.
    ASSERT_EQ(target->ConflictCheckTarget().code, 0);
    ResultList results;
    ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
    Repack repack;
    repack.SetType("deletemarker");
    repack.SetTo("Old\\Gone.bin");
    repack.Validate();
    EXPECT_EQ(repack.Execute().code, 0);
    // Releasing and committing come before the archive is opened again, so the search below reads
    // the finished file and not the state of the open target.
    EXPECT_EQ(GetInstallerState().ReleaseRepackTarget().code, 0);
    Commit();

    Quarry::Archive* archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(folder.File("Base.qpk").c_str(), 0, 0, &archive));
    Quarry::FileSearch found;
    Quarry::FindFile(archive, "Old\\Gone.bin", nullptr, 0, found);
    // A name that was simply absent would not do here: the search has to report the marker itself.
    EXPECT_EQ(found.status, Quarry::kSearchDeleteMarker);
    QFileCloseArchive(archive);
}

// The marker is made a second time after the member of its name is
// removed; only a second failure is reported.
class ScriptedMarker : public DeleteMarkerConverter {
public:
    // One answer is used up for each creation, in order.
    explicit ScriptedMarker(std::vector<bool> answers) : answers(std::move(answers)) {}
    std::vector<std::string> calls;

protected:
    // Takes the next answer off the front. A script needs at least as many answers as the
    // converter makes attempts, because front() on an empty vector is undefined.
    bool CreateDeleteMarker(Quarry::Archive*, const char* name) override
    {
        calls.push_back(std::string("create ") + name);
        const bool answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    // Removes nothing, it only records the call, so the second answer of the script decides alone
    // how the second attempt ends.
    void RemoveMember(Quarry::Archive*, const char* name) override { calls.push_back(std::string("remove ") + name); }

private:
    std::vector<bool> answers;
};

// Overrides just the archive question and takes the rest from the recording target. It does not
// own the archive: the test that opened it closes it.
class ArchiveOnlyTarget : public RecordingTarget {
public:
    explicit ArchiveOnlyTarget(Quarry::Archive* archive) : archive(archive) {}
    InstallerResult GetQPKArchive(Quarry::Archive** out) override
    {
        *out = archive;
        return {};
    }
    Quarry::Archive* archive;
};

TEST_F(ConverterDirect, TheMarkerIsTriedOnceMoreAfterARemoval)
{
    // The archive is a real one, because the failure message below names its file.
    ArchiveOnlyTarget target(OpenArchive("target.qpk", {{"x", "x", false}}));
    RepackOutput output;
    output.target = &target;
    output.name = "Old\\Gone.bin";

    // Success at the first attempt must not touch the member of that name, so there is no "remove"
    // in the calls.
    ScriptedMarker first({true});
    EXPECT_EQ(first.Repack(RepackInputs{}, output, RepackProgress{}).code, 0);
    EXPECT_EQ(first.calls, std::vector<std::string>{"create Old\\Gone.bin"});

    ScriptedMarker second({false, true});
    EXPECT_EQ(second.Repack(RepackInputs{}, output, RepackProgress{}).code, 0);
    EXPECT_EQ(second.calls,
              (std::vector<std::string>{"create Old\\Gone.bin", "remove Old\\Gone.bin", "create Old\\Gone.bin"}));

    // Both attempts fail, and only then is there an error. It names the archive's file, not the
    // marker's name.
    ScriptedMarker never({false, false});
    const InstallerResult failed = never.Repack(RepackInputs{}, output, RepackProgress{});
    EXPECT_EQ(failed.code, kResultError);
    EXPECT_EQ(S(failed.message), "Error writing " + source.File("target.qpk") +
                                     ". Call support. (DeleteMarkerConverter::Repack)");
    QFileCloseArchive(target.archive);
}

}  // namespace
}  // namespace Corvalde::Installer

namespace Corvalde::Installer {
namespace {


// Every chain opens the name that was located: the base path is kept, and
// a plain file is read from below the source folder.
TEST_F(ConverterChains, ChainsOpenTheLocatedName)
{
    InstallerState& state = GetInstallerState();
    const std::string text = Testing::TestText(30000);
    // The same name is at the root with other bytes. A chain that opened the item's plain name
    // instead of the located one would install "the root's".
    Push(0, "product.qpk", {{"Sub\\a.txt", text, true}, {"a.txt", "the root's", true}});
    std::filesystem::create_directories(source.File("Src/Sub"));
    source.Write("Src/Sub/loose.txt", "loose bytes");
    state.basePath = "Sub\\";
    state.sourcePath = STL::String((S(ToInstallerPath(STL::String(source.File("Src").c_str()))) + "\\").c_str());

    FileTarget* target = MakeTarget();
    state.SetRepackTarget(target);
    Prepare(*target, {"a.txt", "loose.txt"});
    std::unique_ptr<Repack> member = MakeRepack({"from", "a.txt", "size", "30000"});
    // Channel 4 has no archive, so this input is the loose file below Src/Sub. The size is that of
    // its content: "loose bytes" has 11 bytes.
    std::unique_ptr<Repack> loose = MakeRepack({"input0_channel4", "loose.txt", "size", "11"});
    const std::vector<InstallerStatus> statuses = Run({member.get(), loose.get()});
    for (const InstallerStatus& status : statuses) ADD_FAILURE() << S(status.message);
    // The texts are compared outside the macro, so a mismatch does not print 30000 characters.
    EXPECT_TRUE(Installed("a.txt") == text);
    EXPECT_EQ(Installed("loose.txt"), "loose bytes");
    EXPECT_EQ(traces, (std::vector<std::string>{"a.txt memory", "loose.txt memory"}));
}

// A member whose stored bytes are above the job size limit is streamed,
// never held whole for a block copy; below it the blocks are copied.
TEST_F(ConverterChains, BlockCopiesHoldNoMoreThanTheJobSizeLimit)
{
    InstallerState& state = GetInstallerState();
    // What counts is the stored size, not the decoded one. text.txt decodes to 100000 bytes and is
    // still block-copied, noise.bin is above 20000 and is streamed, and exact.bin with 20000 bytes
    // is block-copied, so the limit itself is still allowed.
    state.sizeLimitForJob = 20000;
    const std::string text = Testing::TestText(100000);  // stored far below the limit
    const std::string noise = Testing::TestNoise(30000);  // stored above it
    const std::string exact = Testing::TestNoise(20000);
    Push(0, "product.qpk",
         {{"Q\\text.txt", text, true}, {"Q\\noise.bin", noise, false}, {"Q\\exact.bin", exact, false}}, 16384);

    const std::string container = S(state.targetPath) + "Base.qpk";
    QPKTarget* target =
        QPKTarget::Create(container.c_str(), ConflictResolution::Replace(), UninstallInfo::Normal(), "");
    state.SetRepackTarget(target);
    ASSERT_EQ(target->ConflictCheckTarget().code, 0);
    ResultList results;
    ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
    std::vector<std::unique_ptr<Repack>> repacks;
    for (const char* name : {"Q\\text.txt", "Q\\noise.bin", "Q\\exact.bin"})
        repacks.push_back(MakeRepack({"type", "qpkcopy", "from", name, "size", "1?"}));
    const std::vector<InstallerStatus> statuses = Run({repacks[0].get(), repacks[1].get(), repacks[2].get()});
    for (const InstallerStatus& status : statuses) ADD_FAILURE() << S(status.message);
    EXPECT_EQ(traces, (std::vector<std::string>{"Q\\text.txt blockcopy", "Q\\noise.bin stream",
                                                "Q\\exact.bin blockcopy"}));

    Quarry::Archive* archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(folder.File("Base.qpk").c_str(), 0, 0, &archive));
    for (const auto& [name, bytes] : {std::pair{"Q\\text.txt", &text}, {"Q\\noise.bin", &noise},
                                      {"Q\\exact.bin", &exact}}) {
        Util::Buffer<0, uint8_t> read;
        // Each member is read back decoded from the new archive, which shows that both routes,
        // copied blocks and streamed bytes, give the same content as the source.
        EXPECT_EQ(QPKFile::ReadWholeFile(name, archive, read).code, 0) << name;
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(read.data), read.size) == *bytes) << name;
    }
    QFileCloseArchive(archive);
}

// b.txt exists, but only in the shared archive, and the item gives no digest. Shared archives are
// not searched then, so the input counts as missing.
TEST_F(ConverterChains, AMissingMemberQueuesNothing)
{
    InstallerState& state = GetInstallerState();
    Push(0, "product.qpk", {{"a.txt", "a", true}});
    PushShared("shared.qpk", {{"b.txt", "b", true}});
    FileTarget* target = MakeTarget();
    state.SetRepackTarget(target);
    Prepare(*target, {"b.txt"});
    std::unique_ptr<Repack> repack = MakeRepack({"from", "b.txt", "size", "1"});
    // The failure is returned by Execute itself. No status is reported for it as well, which the
    // last check confirms once RunDry is through.
    const InstallerResult executed = repack->Execute();
    EXPECT_EQ(executed.code, kResultError);
    EXPECT_EQ(S(executed.message), "The file b.txt was not found. Call support. (LocateInput)");
    EXPECT_TRUE(traces.empty());
    Testing::RunDry();
    EXPECT_TRUE(Testing::TakeStatuses().empty());
}

}  // namespace
}  // namespace Corvalde::Installer
