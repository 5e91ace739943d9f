// The patch and copy-patch chains through their converters, the patch
// setup job and the patch jobs, from archives on two channels into real
// and recording targets: which patches are applied to what, when the old
// file is read, where the 100 MiB line falls, and that a failing step
// leaves nothing of the item behind and says why.
#include "Repack/PatchSetupJob.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConverterFixture.h"
#include "PatchBytes.h"
#include "Repack/ChainBuilders.h"
#include "Repack/InstallerErrorsLog.h"
#include "Repack/JobAdders.h"

namespace Corvalde::Installer::Testing {
namespace {

using Strings = std::vector<std::string>;

const std::string kOld = TestText(20000);
const std::string kNew = "changed " + TestText(21000);
const std::string kNewer = kNew + " and again";

// A COPY patch of exactly size bytes whose new file is "hello": the rest
// of its payload is padding that compresses to nearly nothing.
std::string PaddedCopy(std::size_t size)
{
    std::string patch = V2Patch(0, MD5Of(""), 5, MD5Of("hello"), "COPY", "hello" + std::string(size - 68 - 5, '\0'));
    EXPECT_EQ(patch.size(), size);
    return patch;
}

// The setup jobs run as their patch files arrive, in no fixed order.
Strings Sorted(Strings lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

class PatchChainFixture : public ConverterChains {
protected:
    PatchChainFixture()
    {
        const char* const kTexts[][2] = {{"ErrorApplyingPatch%s", "Error applying patch %s."}};
        for (const auto& text : kTexts) Global::InstallerLocalization().Set(text[0], text[1]);
    }

    // Old files on channel 0, patches on channel 1.
    void PushArchives(const std::vector<TestMember>& old, const std::vector<TestMember>& patches)
    {
        Push(0, "old.qpk", old);
        Push(1, "patches.qpk", patches);
    }
    // Runs repacks into a file target and commits.
    void Install(const Strings& names, const std::vector<std::vector<const char*>>& repacks)
    {
        FileTarget* target = MakeTarget();
        GetInstallerState().SetRepackTarget(target);
        Prepare(*target, names);
        std::vector<std::unique_ptr<Repack>> made;
        std::vector<Repack*> run;
        for (const auto& pairs : repacks) {
            made.push_back(MakeRepack(pairs));
            run.push_back(made.back().get());
        }
        for (const InstallerStatus& status : Run(run)) ADD_FAILURE() << S(status.message);
    }
    // One repack into a recording target; the statuses of its jobs.
    std::vector<InstallerStatus> Fail(RecordingTarget& target, std::vector<const char*> pairs)
    {
        GetInstallerState().SetRepackTarget(&target);
        std::unique_ptr<Repack> repack = MakeRepack(std::move(pairs));
        const InstallerResult executed = repack->Execute();
        EXPECT_LE(executed.code, kResultMessage) << S(executed.message);
        RunDry();
        GetInstallerState().SetRepackTarget(nullptr);
        return TakeStatuses();
    }
    std::string Read(const std::string& name) const { return Installed(name); }
};

class PatchConverter : public PatchChainFixture {};
class PatchChain : public PatchChainFixture {};
class PatchSetup : public PatchChainFixture {};

TEST_F(PatchConverter, AppliesEachKindOfPatchAndReadsTheOldFileOnlyWhenNeeded)
{
    PushArchives({{"a.txt", kOld, true}, {"c.txt", kOld, true}, {"noise.bin", TestNoise(5000), false}},
                 {{"a.txt", V2Patch(kOld, kNew, "BSDP", DiffOf(kOld, kNew)), true},
                  {"c.txt", LegacyPatch(2, kOld, uint32_t(kNew.size()), DiffOf(kOld, kNew)), true},
                  {"c.txt.3", V2Patch(kNew, kNewer, "BSD0", PackBsd0(DiffOf(kNew, kNewer), 0)), true},
                  {"fresh.bin", V2Patch("", kNew, "COPY", kNew), true},
                  {"plain.txt", "no patch at all", true},
                  {"zero.bin", V2Patch("", "", "COPY", ""), true},
                  {"cp.bin", LegacyPatch(1, "", uint32_t(kNewer.size()), kNewer), true}});
    Install({"a.txt", "c.txt", "fresh.bin", "plain.txt", "zero.bin", "cp.bin"},
            {{"type", "patch", "input0", "a.txt", "input1", "a.txt", "size", "1"},
             // Inputs 1 and 3, with 2 empty: the old file, then each patch's result.
             {"type", "patch", "input0", "c.txt", "input1", "c.txt", "input3_channel1", "c.txt.3", "size", "1"},
             // Neither old file exists anywhere.
             {"type", "patch", "input0", "fresh.bin", "input1", "fresh.bin", "size", "1"},
             {"type", "patch", "input0", "plain.txt", "input1", "plain.txt", "size", "1"},
             {"type", "patch", "input0", "noise.bin", "input1", "zero.bin", "to", "zero.bin", "size", "1"},
             {"type", "copypatch", "input0_channel1", "cp.bin", "size", "1"}});
    EXPECT_TRUE(Read("a.txt") == kNew);
    EXPECT_TRUE(Read("c.txt") == kNewer);
    EXPECT_TRUE(Read("fresh.bin") == kNew);
    EXPECT_EQ(Read("plain.txt"), "no patch at all");
    EXPECT_EQ(Read("zero.bin"), "");
    EXPECT_TRUE(Read("cp.bin") == kNewer);
    EXPECT_EQ(Sorted(traces), (Strings{"a.txt memory", "c.txt memory", "cp.bin memory", "fresh.bin memory",
                                       "plain.txt memory", "setup a.txt source patches=1",
                                       "setup c.txt source patches=2", "setup fresh.bin nosource patches=1",
                                       "setup plain.txt nosource patches=1", "setup zero.bin source patches=1",
                                       "zero.bin memory"}));
}

TEST_F(PatchChain, NoPatchInputsQueueNothing)
{
    RecordingTarget target;
    RepackInputs inputs;
    inputs.path[0] = "a.txt";
    RepackOutput output{&target, "a.txt", ""};
    const InstallerResult result =
        BuildPatchChain(LocatedInput{}, 1, GetInstallerState(), inputs, output, RepackProgress{});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(result.message), "");
    RunDry();
    EXPECT_TRUE(traces.empty());
    EXPECT_TRUE(target.calls.empty());
    EXPECT_TRUE(TakeStatuses().empty());
}

// Up to 100 MiB a patch file is held in memory; above it a lone patch is
// streamed, while a chain of patches still takes the setup path so that
// none is dropped.
TEST_F(PatchChain, APatchFileAbove100MiBIsStreamedUnlessMorePatchesFollow)
{
    const std::size_t kLimit = 104857600;
    PushArchives({}, {{"exact.bin", PaddedCopy(kLimit), true},
                      {"over.bin", PaddedCopy(kLimit + 1), true},
                      {"world.ptch", V2Patch("hello", "hello world", "BSDP", DiffOf("hello", "hello world")), true}});
    Install({"exact.bin", "over.bin", "chain.bin", "cp.bin"},
            {{"type", "patch", "input0", "exact.bin", "input1", "exact.bin", "size", "1"},
             {"type", "patch", "input0", "over.bin", "input1", "over.bin", "size", "1"},
             {"type", "patch", "input0", "over.bin", "input1", "over.bin", "input2_channel1", "world.ptch", "to",
              "chain.bin", "size", "1"},
             {"type", "copypatch", "input0_channel1", "over.bin", "to", "cp.bin", "size", "1"}});
    EXPECT_EQ(Read("exact.bin"), "hello");
    EXPECT_EQ(Read("over.bin"), "hello");
    EXPECT_EQ(Read("chain.bin"), "hello world");
    EXPECT_EQ(Read("cp.bin"), "hello");
    EXPECT_EQ(Sorted(traces), (Strings{"chain.bin memory", "cp.bin stream", "exact.bin memory", "over.bin stream",
                                       "setup chain.bin nosource patches=2", "setup exact.bin nosource patches=1"}));
}

// Nothing of the item reaches the target when a step fails, and the one
// report says why.
TEST_F(PatchSetup, AFailingStepQueuesNothingOfTheItemAndIsReported)
{
    PushArchives({{"a.txt", kOld, true}, {"other.txt", kNew, true}},
                 {{"a.txt", V2Patch(kOld, kNew, "BSDP", DiffOf(kOld, kNew)), true},
                  {"more.ptch", V2Patch(kNew, kNewer, "BSDP", DiffOf(kNew, kNewer)), true}});
    struct Case {
        const char* what;
        std::vector<const char*> pairs;
        std::string text;
    };
    const Case cases[] = {
        {"a further patch input that cannot be opened",
         {"type", "patch", "input0", "a.txt", "input1", "a.txt", "input2_channel1", "gone.ptch",
          "input3_channel1", "more.ptch", "size", "1"},
         "The file gone.ptch was not found. Call support. (LocateInput)"},
        {"an old file found nowhere",
         {"type", "patch", "input0", "gone.txt", "input1", "a.txt", "to", "a.txt", "size", "1"},
         "The file gone.txt was not found. Call support. (LocateInput)"},
        {"the wrong old file",
         {"type", "patch", "input0", "other.txt", "input1", "a.txt", "to", "a.txt", "size", "1"},
         "Error applying patch a.txt. (MD5 mismatch: expected 0x"},
    };
    for (const Case& c : cases) {
        RecordingTarget target;
        const std::vector<InstallerStatus> statuses = Fail(target, c.pairs);
        EXPECT_TRUE(target.calls.empty()) << c.what;
        ASSERT_EQ(statuses.size(), 1u) << c.what;
        EXPECT_EQ(statuses[0].code, kResultError) << c.what;
        EXPECT_EQ(S(statuses[0].message).substr(0, c.text.size()), c.text) << c.what << ": "
                                                                            << S(statuses[0].message);
    }
}

// A compressor that only warns.
class WarningCompressorTarget : public RecordingTarget {
public:
    bool TakesCompressedData() override { return true; }
    InstallerResult OpenCompressor(uint32_t, uint32_t, QFileHandle** out) override
    {
        *out = nullptr;
        return {kResultWarning, STL::String("compressor warned")};
    }
};

// A warning or a refused graph also ends the setup job, and never
// silently: the item would be missing without a word.
TEST_F(PatchSetup, AWarningOrARefusedGraphIsReportedToo)
{
    PushArchives({{"a.txt", kOld, true}}, {{"a.txt", V2Patch(kOld, kNew, "BSDP", DiffOf(kOld, kNew)), true}});
    const std::vector<const char*> pairs = {"type", "patch", "input0", "a.txt", "input1", "a.txt", "size", "1"};

    WarningCompressorTarget warned;
    std::vector<InstallerStatus> statuses = Fail(warned, pairs);
    EXPECT_TRUE(warned.calls.empty());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].code, kResultWarning);
    EXPECT_EQ(S(statuses[0].message), "compressor warned");

    // The patch file's chain is accepted; the one the setup job makes is not.
    RecordingTarget refused;
    GetInstallerState().SetRepackTarget(&refused);
    std::unique_ptr<Repack> repack = MakeRepack(pairs);
    EXPECT_EQ(repack->Execute().code, 0);
    JobChainFaults faults;
    faults.failSubmit = true;
    SetJobChainFaults(faults);
    RunDry();
    SetJobChainFaults(JobChainFaults{});
    GetInstallerState().SetRepackTarget(nullptr);
    statuses = TakeStatuses();
    EXPECT_TRUE(refused.calls.empty());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].code, kResultError);
    EXPECT_EQ(S(statuses[0].message), "Install failed. Call support.");
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
