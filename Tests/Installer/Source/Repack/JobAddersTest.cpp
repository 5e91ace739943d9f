// The job adders: where each puts its job, when last moves, the opens that
// add nothing, and connections that cannot be made.
#include "Repack/JobAdders.h"

#include <string>

#include <gtest/gtest.h>

#include "Engine/QPKArchive.h"
#include "Repack/ChainBuilders.h"
#include "Repack/HQFileJobData.h"
#include "Repack/InstallerErrorsLog.h"
#include "Corvalde/Sys/Log.h"
#include "RepackJobFixture.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

// Takes decoded data or not; a compressor it refuses.
class AdderTarget : public RecordingTarget {
public:
    bool TakesCompressedData() override { return takesCompressed; }
    // Leaves the out handle alone, so a caller has to go by the returned code.
    InstallerResult OpenCompressor(uint32_t, uint32_t, QFileHandle**) override
    {
        return InstallerResult{kResultError, STL::String("no compressor")};
    }
    bool takesCompressed = false;
};

// Gives every test an open archive with the single member a.txt, which the table's decompress rows
// look up or miss.
class JobAdder : public RepackJobFixture {
protected:
    JobAdder()
    {
        // The installer state outlives a single test, so a limit lowered elsewhere would otherwise
        // carry over.
        GetInstallerState().sizeLimitForJob = InstallerState::kDefaultSizeLimitForJob;
        EXPECT_TRUE(WriteTestArchive(path, {{"a.txt", TestText(3000), true}}));
        EXPECT_EQ(archive.OpenFromFile(path.c_str(), 2000, 0).code, 0);
    }
    ~JobAdder() override
    {
        // Faults are global too. Clearing them here keeps a test that leaves early from passing
        // them on to the next one.
        SetJobChainFaults({});
        archive.Close();
    }

    TempFolder folder;
    std::string path = folder.File("source.qpk");
    QPKArchive archive;
};

// Each row starts from a graph holding one read job, number 0, and runs one adder on it. A row
// that adds must end with two jobs, last at 1 and a connection from 0 to 1. A row that does not
// must leave all three as they were, whether it returned success or an error.
TEST_F(JobAdder, EachJobFeedsTheSlotOfTheNextOrAddsNothing)
{
    using Step = InstallerResult (*)(Quarry::Archive*, Jobs::JobGraph&, int32_t&, AdderTarget&);
    struct Case {
        const char* what;
        Step step;
        bool takesCompressed;
        int32_t code;
        bool adds;
        int32_t slot;  // of the connection made; -1: none
    };
    const Case cases[] = {
        {"decompress", [](Quarry::Archive* from, Jobs::JobGraph& g, int32_t& last, AdderTarget&) {
             return AddDecompressJob(g, "a.txt", ContentDigest{}, from, 1, last, 0);
         }, false, 0, true, 1},
        {"decompress of no member", [](Quarry::Archive* from, Jobs::JobGraph& g, int32_t& last, AdderTarget&) {
             // The member is looked up while the job is being added: the graph is never run here,
             // yet the absent name already comes back as an error.
             return AddDecompressJob(g, "none.txt", ContentDigest{}, from, 1, last, 0);
         }, false, 3, false, -1},
        {"ogg", [](Quarry::Archive*, Jobs::JobGraph& g, int32_t& last, AdderTarget&) {
             return AddOggVorbisToWavJob(g, 0, last, 0);
         }, false, 0, true, 0},
        {"compress for decoded data", [](Quarry::Archive*, Jobs::JobGraph& g, int32_t& last, AdderTarget& target) {
             // A target that takes decoded data needs no compress job, so this is a success that
             // adds nothing, and last still names the read job for the next adder to connect to.
             return AddCompressJob(g, &target, 10, 0x201, 1, last, 0);
         }, false, 0, false, -1},
        {"compressor refused", [](Quarry::Archive*, Jobs::JobGraph& g, int32_t& last, AdderTarget& target) {
             // The same call as in the row above; only the target's answer to TakesCompressedData
             // differs, which brings OpenCompressor and its refusal into play.
             return AddCompressJob(g, &target, 10, 0x201, 1, last, 0);
         }, true, 3, false, -1},
        {"write", [](Quarry::Archive*, Jobs::JobGraph& g, int32_t& last, AdderTarget& target) {
             return AddWriteJob(g, "to", "from", &target, "", 0.0f, 1, last, 0);
         }, false, 0, true, 1},
        {"block entry", [](Quarry::Archive*, Jobs::JobGraph& g, int32_t& last, AdderTarget&) {
             return AddBlockEntryJob(g, new HQFileJobData, 1, last, 0);
         }, false, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdderTarget target;
        target.takesCompressed = c.takesCompressed;
        Jobs::JobGraph graph;
        int32_t last = -1;
        // With last at -1 there is no predecessor, so this only moves last to 0 and makes no
        // connection, as the rows that add nothing confirm below.
        ASSERT_EQ(AddReadJob(graph, new HQFileJobData, last, 0).code, 0);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(c.step(archive.GetHandle(), graph, last, target).code, c.code);
        EXPECT_EQ(graph.GetJobCount(), c.adds ? 2 : 1);
        EXPECT_EQ(last, c.adds ? 1 : 0);
        // Has to end the test on a mismatch, because connection 0 is dereferenced below.
        ASSERT_EQ(graph.GetConnectionCount(), c.slot < 0 ? 0u : 1u);
        if (c.slot >= 0) {
            const Jobs::JobGraph::Connection* connection = graph.GetConnection(0);
            EXPECT_EQ(connection->from, 0);
            EXPECT_EQ(connection->to, 1);
            EXPECT_EQ(connection->slot, c.slot);
        }
    }
}

// A job that cannot be connected stays unconnected, last stays, and the
// error log says why; the builders then queue nothing.
TEST_F(JobAdder, AConnectionThatCannotBeMadeIsNotedAndStopsTheChain)
{
    AdderTarget target;
    Jobs::JobGraph graph;
    int32_t last = -1;
    AddReadJob(graph, new HQFileJobData, last, 0);
    ASSERT_EQ(AddWriteJob(graph, "to", "from", &target, "", 0.0f, 1, last, 0).code, 0);
    // The write job above moved last on to 1. Passing 0 again asks job 0 to feed a second job,
    // which the graph refuses.
    int32_t stale = 0;
    const InstallerResult refused = AddWriteJob(graph, "to", "from", &target, "", 0.0f, 1, stale, 0);
    EXPECT_EQ(refused.code, kResultError);
    EXPECT_EQ(Text(refused.message), "Install failed. Call support.");
    EXPECT_EQ(stale, 0) << "job 0 feeds job 1 already";
    // The read job, the first write job and the refused one, which stays in the graph without a
    // connection.
    EXPECT_EQ(graph.GetJobCount(), 3);

    for (const ChainBuilder builder : {BuildPassThroughChain, BuildOggChain}) {
        // The fault covers the build alone. It is cleared before RunDry, so a job queued by
        // mistake would run normally and show up in target.calls.
        SetJobChainFaults({.failConnect = true});
        RepackInputs inputs;
        RepackOutput output{&target, "a.txt", ""};
        const InstallerResult result = builder(LocatedInput{archive.GetHandle(), "a.txt"}, 1, GetInstallerState(),
                                               inputs, output, RepackProgress{});
        SetJobChainFaults({});
        RunDry();
        EXPECT_EQ(result.code, kResultError);
        EXPECT_EQ(Text(result.message), "Install failed. Call support.");
    }
    // One target serves both builders and the direct calls above, whose graph was never run, so a
    // single check covers them all.
    EXPECT_TRUE(target.calls.empty()) << "nothing was queued";
    EXPECT_TRUE(TakeStatuses().empty());
    // The text is looked for in the log file, so pending lines have to be written out first.
    Log::Flush(0);
    const std::string log = TempFolder::Read(GetInstallerErrorsLogPath());
    EXPECT_NE(log.find("Failed to connect jobs"), std::string::npos) << log;
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
