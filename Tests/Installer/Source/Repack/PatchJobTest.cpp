// The patch job between two sources and a capture: the new file goes on,
// a failed patch is reported once with its text and stops the chain.
#include "Repack/PatchJob.h"

#include <string>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "PatchBytes.h"
#include "Repack/PatchJobParams.h"
#include "RepackJobFixture.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

class PatchJobTest : public RepackJobFixture {
protected:
    PatchJobTest() { Global::InstallerLocalization().Set("ErrorApplyingPatch%s", "Error applying patch %s."); }

    // source null: input 0 is an empty buffer, as in a copy-patch chain.
    // withParams false puts data of the wrong class into input 2.
    std::vector<InstallerStatus> Run(const std::string* source, const std::string& patch, CaptureJob& capture,
                                     bool withParams = true)
    {
        Jobs::JobGraph graph;
        RefPtr<Jobs::Job> job(new PatchJob(0));
        const int32_t patchJob = graph.AddJob(job);
        if (source != nullptr) {
            EXPECT_TRUE(graph.AddConnection(graph.AddJob(RefPtr<Jobs::Job>(new SourceJob(*source))), patchJob, 0));
        } else {
            job->SetInput(0, new ManagedBuffer<0>());
        }
        EXPECT_TRUE(graph.AddConnection(graph.AddJob(RefPtr<Jobs::Job>(new SourceJob(patch))), patchJob, 1));
        if (withParams) {
            job->SetInput(2, new PatchJobParams("Data\\p.bin"));
        } else {
            job->SetInput(2, new ManagedBuffer<0>());
        }
        EXPECT_TRUE(graph.AddConnection(patchJob, graph.AddJob(RefPtr<Jobs::Job>(&capture)), 0));
        EXPECT_TRUE(Controller().Submit(graph));
        RunDry();
        return TakeStatuses();
    }
};

const std::string kOld = TestText(9000);
const std::string kNew = "new head " + TestText(12000);

TEST_F(PatchJobTest, TheNewFileGoesOn)
{
    RefPtr<CaptureJob> capture(new CaptureJob);
    EXPECT_TRUE(Run(&kOld, V2Patch(kOld, kNew, "BSDP", DiffOf(kOld, kNew)), *capture).empty());
    EXPECT_TRUE(capture->bytes == kNew);

    // A patch holding the whole new file needs nothing but the empty source.
    RefPtr<CaptureJob> copy(new CaptureJob);
    EXPECT_TRUE(Run(nullptr, V2Patch("", kNew, "COPY", kNew), *copy).empty());
    EXPECT_TRUE(copy->bytes == kNew);
}

TEST_F(PatchJobTest, AFailureIsReportedOnceAndStopsTheChain)
{
    struct Case {
        const char* what;
        std::string patch;
        bool withParams;
        const char* text;
    };
    const Case cases[] = {
        {"wrong source", V2Patch(kNew, kNew, "BSDP", DiffOf(kNew, kNew)), true,
         "Error applying patch Data\\p.bin. (MD5 mismatch"},
        {"damaged", "PTCH and nothing else", true, "(ApplyPatch)"},
        {"parameters of the wrong class", V2Patch("", kNew, "COPY", kNew), false, "(PatchJob::Execute)"},
    };
    for (const Case& c : cases) {
        std::atomic<int> runs{0};
        RefPtr<CaptureJob> capture(new CaptureJob(&runs));
        const std::vector<InstallerStatus> statuses = Run(&kOld, c.patch, *capture, c.withParams);
        ASSERT_EQ(statuses.size(), 1u) << c.what;
        EXPECT_EQ(statuses[0].code, kResultError) << c.what;
        EXPECT_NE(Text(statuses[0].message).find(c.text), std::string::npos) << c.what << ": "
                                                                              << Text(statuses[0].message);
        EXPECT_EQ(runs.load(), 0) << c.what;
    }
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
