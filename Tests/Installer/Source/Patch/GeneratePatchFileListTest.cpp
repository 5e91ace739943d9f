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
#include "Quarry/QFile.h"
#include "Source/Packages/Quarry/ProcessSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

constexpr const char* kSigner = PATCH_QUARRY_SCRIPTS_DIR "/qpksign.py";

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
        fs::create_directories(keyFolder_);
        const std::string pem = (keyFolder_ / "k.pem").string();
        ASSERT_EQ(QuarryTest::RunProgram({"openssl", "genrsa", "-out", pem, "2048"}), 0);
        const std::string out = (keyFolder_ / "pub.txt").string();
        ASSERT_EQ(QuarryTest::RunProgram({PATCH_PYTHON3, kSigner, "--pubhex", pem}, out), 0);
        std::ifstream in(out);
        std::string modulus, exponent;
        in >> modulus >> exponent;
        keyText_ = modulus + "/" + exponent + "/ARCHIVE";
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
        Sign(product_ / name);
    }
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
    void Sign(const fs::path& path)
    {
        ASSERT_EQ(QuarryTest::RunProgram({PATCH_PYTHON3, kSigner, "--key", (keyFolder_ / "k.pem").string(), "--text",
                                          "ARCHIVE", path.string()}),
                  0);
    }
    // Changes one byte of a stored file, inside the signed range: the
    // archive still opens and reads.
    static void Damage(const fs::path& path)
    {
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::size_t at = bytes.find("patch data");
        ASSERT_NE(at, std::string::npos);
        bytes[at] = 'P';
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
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
    Damage(product_ / "p-bad.qpk");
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

}  // namespace
}  // namespace Corvalde::Installer
