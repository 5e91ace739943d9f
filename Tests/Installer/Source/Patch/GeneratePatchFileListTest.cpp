#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "App/CommandLine.h"
#include "App/InstallerPaths.h"
#include "Engine/ApplicationServices.h"
#include "Patch/GeneratePatchFileList.h"
#include "Patch/ScriptSections.h"
#include "PatchPlanTestSupport.h"
#include "PatchSigningKey.h"
#include "Quarry/QFile.h"
#include "Source/Packages/Quarry/ProcessSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveContents;
using Testing::S;

using Testing::DamageArchive;
using Testing::SignArchive;

std::size_t OpenArchiveCount()
{
    std::size_t count = 0;
    for (ArchiveHandle a = QFileGetNextArchive(nullptr); a != nullptr; a = QFileGetNextArchive(a)) ++count;
    return count;
}

class PatchGenerate : public Testing::PatchPlanTest {
protected:
    // One signing key for the suite, made with openssl.
    static void SetUpTestSuite()
    {
        keyFolder_ = fs::temp_directory_path() / ("patchgenerate-" + std::to_string(::getpid()));
        keyText_ = Testing::MakeSigningKey(keyFolder_);
        ASSERT_FALSE(keyText_.empty());
    }
    static void TearDownTestSuite() { fs::remove_all(keyFolder_); }

    void SetUp() override
    {
        PatchPlanTest::SetUp();
        product_ = Temp("VN");
        fs::create_directories(product_ / "Vantor II.app/Contents");
        Archive(product_, "Mods/Core.VT2Mod/Base.VT2Data", {{"Data\\a.txt", "old a"}});
        UseOneArchiveList();
        State().publicKey = keyText_.c_str();
        GetStandInApplicationServices().SetInstallerPath(product_.c_str());
        script_ = S(GetTempDataFolder()) + kPatchScriptName;
        fs::remove(script_);
    }
    void TearDown() override
    {
        ResetCommandLineForTesting();
        InstallerPaths::Global().Clear();
        DeleteTempDataFolder();
        PatchPlanTest::TearDown();
    }

    // A signed plain patch in the product folder; FixFonts asks the plan to
    // blank the fonts of flagged product archives.
    void PlainPatch(const std::string& name, const std::string& extraCommand = "")
    {
        Archive(product_, name,
                {{"patch.cmd", "PatchIndex 2\r\nTargetVersion 1.0.0.16800\r\nSourceBaseBuildNumber 16755\r\n"
                               "DestBaseBuildNumber 16755\r\n" + extraCommand},
                 {"patch.lst", "Data\\a.txt;Patches\\a.patch;base\r\n"},
                 {"Patches\\a.patch", "patch data"},
                 {"revert.lst", ""},
                 {"hdfiles.lst", ""},
                 {"optional.lst", ""},
                 {"expansion1only.lst", ""},
                 {"expansion2only.lst", ""},
                 {"expansion3only.lst", ""},
                 {"delete.lst", ""}});
        SignArchive(keyFolder_, product_ / name);
    }
    // A product whose installed components the bundle tests choose by:
    // VN for the Mac at build vn, and the tools at build tool when given.
    void ComponentProduct(const std::string& vn, const std::string& tool)
    {
        Archive(product_, "Mods/Core.VT2Mod/Base.VT2Data",
                {{"Data\\a.txt", "old a"}, {"ProductLocale.txt", "enUS"}});
        Archive(product_, "Versions/Base16755/patch.VT2Archive", {{"Only/Patch.txt", "1"}});
        SetComponent("VN", vn);
        const fs::path toolFile = product_ / "Vantor II.app/Contents/Resources/CorvaldeComponent.xml";
        fs::remove(toolFile);
        if (!tool.empty()) SetComponent("Tool", tool);
    }
    void SetComponent(const std::string& code, const std::string& build)
    {
        const fs::path file = product_ / (code == "VN" ? "Versions/Base16755/VT2.app" : "Vantor II.app") /
                              "Contents/Resources/CorvaldeComponent.xml";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            << "<component><product>" << code << "</product><name>Mac</name><version>" << build
            << "</version></component>";
    }
    // A signed standalone bundle: folder -> target version of its patch.
    void Bundle(const std::string& name, const std::vector<std::pair<std::string, std::string>>& folders)
    {
        ArchiveContents files = {{"patch.cmd", "StandaloneBundle\r\nLanguage enUS\r\n"}};
        for (const auto& [folder, target] : folders) {
            files[folder + "\\patch.cmd"] = "Language enUS\r\nPatchIndex 2\r\nSourceBaseBuildNumber 16755\r\n"
                                            "DestBaseBuildNumber 16755\r\nTargetVersion " + target + "\r\n";
            files[folder + "\\patch.lst"] = "Data\\a.txt;Patches\\a.patch;base\r\n";
            files[folder + "\\Patches\\a.patch"] = "patch data";
            for (const char* list : kLists) files[folder + "\\" + list] = "";
        }
        Archive(product_, name, files);
        SignArchive(keyFolder_, product_ / name);
    }
    // One start-up pass, as the engine thread runs it: the product's
    // archive list is read anew.
    InstallerResult Pass()
    {
        UseOneArchiveList();
        fs::remove(script_);
        return PatchList::GeneratePatchFileList();
    }
    static constexpr const char* kLists[] = {"revert.lst", "hdfiles.lst", "optional.lst", "expansion1only.lst",
                                              "expansion2only.lst", "expansion3only.lst", "delete.lst"};
    // The product's archive list, as Components.txt would give it; each
    // pass forgets it.
    void UseOneArchiveList()
    {
        ArchiveListEntry entry;
        entry.pathPattern = "Mods\\Core.VT2Mod\\Base.VT2Data";
        entry.required = true;
        State().archiveList = {entry};
        State().archiveListKnown = true;
    }
    void Start(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "installer");
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        ResetCommandLineForTesting();
        ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    }

    static inline fs::path keyFolder_;
    static inline std::string keyText_;
    fs::path product_;
    std::string script_;
};

TEST_F(PatchGenerate, APlainPatchIsAuthenticatedAndWritten)
{
    PlainPatch("p.qpk");
    Start({"--patchlist", "p.qpk"});
    const InstallerResult result = PatchList::GeneratePatchFileList();
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_TRUE(State().patchArchivesVerified);
    EXPECT_TRUE(fs::exists(script_));
    EXPECT_EQ(OpenArchiveCount(), 0u);
    EXPECT_EQ(S(GetInstallerState().installFolder), InstallerForm(product_));
    // The next pass reads the product's archive list again.
    EXPECT_FALSE(State().archiveListKnown);
}

// A damaged candidate acts in no way: no command file is read, no script
// is written, and the product's font archive stays as it was. With
// weaksignaturecheck it is a warning and the run goes on.
TEST_F(PatchGenerate, ACandidateThatFailsItsSignatureDoesNothing)
{
    PlainPatch("p-bad.qpk", "FixFonts\r\n");
    DamageArchive(product_ / "p-bad.qpk", "patch data");
    Start({"--patchlist", "p-bad.qpk"});
    InstallerResult result = PatchList::GeneratePatchFileList();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_NE(S(result.message).find("p-bad.qpk"), std::string::npos) << S(result.message);
    EXPECT_FALSE(fs::exists(script_));
    EXPECT_FALSE(State().fixFonts);
    EXPECT_FALSE(State().patchArchivesVerified);
    EXPECT_EQ(OpenArchiveCount(), 0u);

    SetOption(kOptionWeakSignatureCheck, "1");
    UseOneArchiveList();
    result = PatchList::GeneratePatchFileList();
    EXPECT_EQ(result.code, kResultWarning) << S(result.message);
    EXPECT_TRUE(fs::exists(script_));
    EXPECT_FALSE(State().patchArchivesVerified);
    EXPECT_EQ(OpenArchiveCount(), 0u);
}

TEST_F(PatchGenerate, NoCandidateOpensNamesTheFirst)
{
    Start({"--patchlist", "nothere.qpk", "--patchlist", "alsonot.qpk"});
    const InstallerResult result = PatchList::GeneratePatchFileList();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_NE(S(result.message).find("nothere.qpk"), std::string::npos) << S(result.message);
    EXPECT_FALSE(fs::exists(script_));
}

// An unsigned candidate fails like a damaged one.
TEST_F(PatchGenerate, AnUnsignedCandidateIsRefused)
{
    PlainPatch("p.qpk");
    Archive(product_, "plain.qpk", {{"patch.cmd", "TargetVersion 1.0.0.1\r\n"}});
    Start({"--patchlist", "p.qpk", "--patchlist", "plain.qpk"});
    const InstallerResult result = PatchList::GeneratePatchFileList();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_NE(S(result.message).find("plain.qpk"), std::string::npos) << S(result.message);
    EXPECT_EQ(OpenArchiveCount(), 0u);
}

// A bundle is applied one component per pass. Nothing is installed here:
// the installed build is replaced between passes as the installation
// would. The pass that finds nothing left ends the chain with code 4; a
// first pass that finds nothing fails with code 3.
TEST_F(PatchGenerate, BundleChainEndsWithCode4)
{
    ComponentProduct("16755", "");
    Bundle("bundle.qpk", {{"VN.Mac.16755", "1.0.0.16800"}});
    Start({"--patchlist", "bundle.qpk"});
    InstallerResult result = Pass();
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_EQ(GetInstallerState().restartMode, 2);
    EXPECT_EQ(S(State().lastComponentFolder), "VN.Mac.16755");
    EXPECT_TRUE(fs::exists(script_));

    SetComponent("VN", "16800");
    result = Pass();
    EXPECT_EQ(result.code, kResultCancel);
    EXPECT_EQ(S(result.message), "There is nothing to patch.");
    EXPECT_EQ(GetInstallerState().restartMode, 1);
    EXPECT_FALSE(fs::exists(script_));
    EXPECT_EQ(OpenArchiveCount(), 0u);

    // A process that never chose a component fails instead.
    State().lastComponentFolder.clear();
    result = Pass();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(S(result.message), "There is nothing to patch.");
}

// The tools patch goes alone; else a cumulative folder that targets a newer
// build, once per process; else the folder of the installed build.
TEST_F(PatchGenerate, ComponentFolderChoices)
{
    struct Case {
        const char* tool;
        const char* allTarget;
        const char* folder;
        const char* currentPatch;
    };
    const Case cases[] = {
        {"100", "1.0.0.16800", "Tool.Mac.100", "1.0.0.101"},
        {"", "1.0.0.16800", "VN.Mac.All", "1.0.0.16800"},
        {"", "1.0.0.16700", "VN.Mac.16755", "1.0.0.16790"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ComponentProduct("16755", c.tool);
        Bundle("bundle.qpk",
               {{"Tool.Mac.100", "1.0.0.101"}, {"VN.Mac.16755", "1.0.0.16790"}, {"VN.Mac.All", c.allTarget}});
        Start({"--patchlist", "bundle.qpk"});
        State().triedCumulativeFolders.clear();
        GetInstallerState().currentPatchText.clear();
        const InstallerResult result = Pass();
        EXPECT_EQ(result.code, 0) << S(result.message);
        EXPECT_EQ(GetInstallerState().restartMode, 2);
        EXPECT_EQ(S(State().lastComponentFolder), c.folder);
        EXPECT_EQ(S(GetInstallerState().currentPatchText), c.currentPatch);
        EXPECT_EQ(OpenArchiveCount(), 0u);
    }
    // The cumulative folder was tried in this process: the next pass takes
    // the installed build's folder though "All" would still apply.
    Bundle("bundle.qpk", {{"VN.Mac.16755", "1.0.0.16790"}, {"VN.Mac.All", "1.0.0.16800"}});
    State().triedCumulativeFolders.clear();
    EXPECT_EQ(Pass().code, 0);
    EXPECT_EQ(S(State().lastComponentFolder), "VN.Mac.All");
    EXPECT_EQ(Pass().code, 0);
    EXPECT_EQ(S(State().lastComponentFolder), "VN.Mac.16755");
}

// A signed patch that lacks a list file the writer reads fails with the
// reader's error and writes nothing.
TEST_F(PatchGenerate, AMissingListFileStopsTheWriter)
{
    Archive(product_, "p.qpk",
            {{"patch.cmd", "PatchIndex 2\r\nTargetVersion 1.0.0.16800\r\nSourceBaseBuildNumber 16755\r\n"
                           "DestBaseBuildNumber 16755\r\n"},
             {"patch.lst", "Data\\a.txt;Patches\\a.patch;base\r\n"},
             {"Patches\\a.patch", "patch data"},
             {"revert.lst", ""},
             {"optional.lst", ""},
             {"expansion1only.lst", ""},
             {"expansion2only.lst", ""},
             {"expansion3only.lst", ""},
             {"delete.lst", ""}});
    SignArchive(keyFolder_, product_ / "p.qpk");
    Start({"--patchlist", "p.qpk"});
    const InstallerResult result = PatchList::GeneratePatchFileList();
    EXPECT_EQ(result.code, kResultError);
    const std::string message = S(result.message);
    const std::string tail = "(QPKFile::OpenFromArchive)";
    EXPECT_TRUE(message.size() >= tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
        << message;
    EXPECT_FALSE(fs::exists(script_));
    EXPECT_EQ(OpenArchiveCount(), 0u);
}

}  // namespace
}  // namespace Corvalde::Installer
