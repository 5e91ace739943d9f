// Pass numbers as the operations of a parsed script see them in every phase.
#include "Operations/OpenPass.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Operations/OperationFramework.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

// Remembers the pass number and nonfatal depth it saw in each phase.
class StateProbe : public FileOperation {
public:
    static constexpr const char kUnrecognizedAttributeMessage[] = "no attributes (StateProbe::Create)";

    InstallerResult Validate() override { return See(0); }
    InstallerResult CalculateDiskSpaceAndInstallDuration() override { return See(1); }
    InstallerResult ConflictCheck() override { return See(2); }
    InstallerResult Preflight() override { return See(3); }
    InstallerResult Preload() override { return See(4); }
    InstallerResult Execute() override { return See(5); }
    InstallerResult Postflight() override { return See(6); }

    // Both arrays are indexed by phase, from 0 for Validate to 6 for Postflight, in the order Run
    // calls them.
    std::array<int32_t, 7> pass{};
    std::array<int32_t, 7> depth{};

private:
    // Copies the global counters at the moment the list reaches this probe. The default result it
    // returns counts as success, so a probe adds nothing to the results that Run expects to be
    // empty.
    InstallerResult See(std::size_t phase)
    {
        pass[phase] = GetInstallerState().passNumber;
        depth[phase] = GetInstallerState().nonfatalDepth;
        return {};
    }
};

// Runs the seven phases over a parsed script and hands back its probes.
class OperationsPassNumbers : public testing::Test {
protected:
    void SetUp() override
    {
        // Cleaning before as well as after keeps state left by an earlier test in the same process
        // out of this one.
        Clean();
        RegisterScriptOperations();
        // The class name ties the two registrations together: the first says how a StateProbe is
        // created, the second lets a probe element in a script stand for it.
        OperationRegistry::RegisterClass("StateProbe", CreateWithoutAttributes<StateProbe>, nullptr);
        OperationRegistry::RegisterExtraElement("probe", "StateProbe", nullptr);
    }
    void TearDown() override { Clean(); }
    static void Clean()
    {
        Testing::ResetRunState();
        Global::InstallerLocalization().Clear();
    }

    // Parses into the fixture's list, runs the phases in order and picks out the probes by
    // dynamic_cast, so they come back in list order. The pointers are borrowed from the list, so
    // read them before the next list.Clear().
    std::vector<StateProbe*> Run(const std::string& script)
    {
        const InstallerResult parsed = FileListParser(list).LoadXMLFromMemory(
            script.data(), static_cast<uint32_t>(script.size()));
        EXPECT_EQ(parsed.code, 0) << S(parsed.message);
        ResultList results;
        EXPECT_TRUE(list.Validate(results));
        EXPECT_TRUE(list.CalculateDiskSpaceAndInstallDurations(results));
        EXPECT_TRUE(list.ConflictCheck(results));
        EXPECT_TRUE(list.Preflight(results));
        EXPECT_TRUE(list.Preload(results));
        EXPECT_TRUE(list.Execute(results));
        EXPECT_TRUE(list.Postflight(results));
        // One result list is passed through all seven phases, so a result reported by any of them
        // shows up here.
        EXPECT_TRUE(results.empty());
        std::vector<StateProbe*> probes;
        for (FileOperation* operation : list.operations) {
            if (auto* probe = dynamic_cast<StateProbe*>(operation)) probes.push_back(probe);
        }
        return probes;
    }

    OperationList list;
};

TEST_F(OperationsPassNumbers, EveryPhaseCountsPassesFromZero)
{
    struct Case {
        const char* script;
        std::vector<int32_t> passes;  // per probe, the same in every phase
    };
    // An install block starts at pass 1 and a multipass block at 0, and each pass element adds
    // one. In the third script the first pass opens before the first probe, giving 1, its end tag
    // leaves 1 for the second probe, and two more passes give 3.
    const Case kCases[] = {
        {"<install><probe/></install>", {1}},
        {"<multipass_install><probe/><pass/><probe/><pass/><probe/><probe/></multipass_install>", {0, 1, 2, 2}},
        // Pass elements need not enclose anything; end tags change nothing.
        {"<multipass_install><pass><probe/></pass><probe/><pass/><pass/><probe/></multipass_install>", {1, 1, 3}},
        {"<install><pass/><probe/></install>", {2}},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.script);
        // The rows share the fixture's list, so clearing it keeps the probes of an earlier row out
        // of the count.
        list.Clear();
        const std::vector<StateProbe*> probes = Run(item.script);
        // Has to be an ASSERT, because the loop below uses the probe index to read item.passes.
        ASSERT_EQ(probes.size(), item.passes.size());
        for (std::size_t i = 0; i < probes.size(); ++i) {
            for (std::size_t phase = 0; phase < 7; ++phase) {
                EXPECT_EQ(probes[i]->pass[phase], item.passes[i]) << "probe " << i << " phase " << phase;
            }
        }
        // Every phase ends with the pass number at 0 again.
        EXPECT_EQ(GetInstallerState().passNumber, 0);
    }
}

TEST_F(OperationsPassNumbers, NestedNonfatalBlocksCountOnlyWhileExecuting)
{
    const std::vector<StateProbe*> probes = Run(
        "<install><probe/><nonfatal><probe/><nonfatal><probe/></nonfatal><probe/></nonfatal><probe/>"
        "<nonfatal><probe/></nonfatal></install>");
    // One depth per probe in script order: outside, in the outer block, in the inner one, back in
    // the outer, outside again, then in a separate block. Leaving a block takes off one level
    // rather than resetting to 0.
    const std::vector<int32_t> executeDepths = {0, 1, 2, 1, 0, 1};
    ASSERT_EQ(probes.size(), executeDepths.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        for (std::size_t phase = 0; phase < 7; ++phase) {
            // Phase 5 is Execute; the other six must see depth 0 even for probes inside a block.
            EXPECT_EQ(probes[i]->depth[phase], phase == 5 ? executeDepths[i] : 0) << "probe " << i << " phase " << phase;
        }
    }
    EXPECT_EQ(GetInstallerState().nonfatalDepth, 0);
}

}  // namespace
}  // namespace Corvalde::Installer
