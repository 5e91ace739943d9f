#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Corvalde/Sys/FileStack.h"
#include "Engine/ApplicationServices.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LauncherConnection.h"
#include "Patch/PatchCache.h"
#include "PatchPlanTestSupport.h"
#include "PatchSigningKey.h"
#include "Quarry/Enumerators.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "ScriptedBridge.h"
#include "Source/Packages/Quarry/ProcessSupport.h"
#include "Support/FaultLayer.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
namespace Cache = PatchOnDemand::Cache;
using Testing::ArchiveContents;
using Testing::S;

using Testing::DamageArchive;
using Testing::SignArchive;
constexpr const char* kPattern = "Updates\\upd-*-17.qpk";

// The launching process: records the finished notice.
class RecordingLauncher : public LauncherConnection {
public:
    bool Connect(int32_t, void*) override { return true; }
    void Close() override {}
    bool SendFinished() override
    {
        ++finished;
        return true;
    }
    bool SendProgress(uint32_t, uint32_t) override { return true; }
    bool SendText(const char*, uint32_t, int32_t) override { return true; }
    // Compared with the number of runs in the test; the failure table sets it back to zero before
    // each case because one fixture serves them all.
    int finished = 0;
};

// Asks for the engine's stop once a number of files are done.
class StoppingBridge : public Testing::ScriptedBridge {
public:
    // The base class records the post before the stop is asked for, so the post that triggers it
    // still shows among the calls. The test for equality requests the stop once, at post number
    // stopAfter; with the default -1 it cannot match, since posts counts up from 1.
    void PostProgressValue(float fraction, int32_t number, const char* text) override
    {
        ScriptedBridge::PostProgressValue(fraction, number, text);
        if (++posts == stopAfter) InstallerEngine::RequestStop();
    }
    int posts = 0;
    int stopAfter = -1;
};

// What an archive holds, name by name.
ArchiveContents ReadArchive(const fs::path& path)
{
    // Gives a map that can be compared whole with the expected one: a missing file, an extra file
    // or other bytes all make the comparison fail.
    ArchiveContents files;
    ArchiveHandle archive = nullptr;
    // An archive that does not open yields one made-up entry, so it cannot be mistaken for an
    // archive that opened and was empty.
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) return {{"<none>", ""}};
    Quarry::Enumerator* walk = nullptr;
    char name[1025];
    if (QFileOpenArchiveEnumerator(archive, "", 0x3, &walk)) {
        // The walk ends at the first result that is not a file, which covers both the end of the
        // list and an error.
        while (QFileEnumeratorNext(walk, name, sizeof name) == Quarry::kEnumFile) {
            void* data = nullptr;
            uint64_t size = 0;
            // A file that is listed but does not load is left out of the map and so shows up as
            // missing in the comparison.
            if (QFileLoadFile(archive, name, &data, &size, 0, 0)) {
                // Built from the size and not from a terminator, so zero bytes in a file survive;
                // the copy is made before the buffer is given back.
                files[name] = std::string(static_cast<const char*>(data), size);
                QFileUnloadFile(data);
            }
        }
        QFileCloseEnumerator(walk);
    }
    QFileCloseArchive(archive);
    return files;
}

// The text depends on the index and the prefix, so swapped files are noticed: Numbered("", 3) maps
// Data\f0.txt to "file 0 of " and so on up to f2. The prefix is joined without a separator, so a
// folder must bring its own backslash.
ArchiveContents Numbered(const std::string& prefix, int count)
{
    ArchiveContents files;
    for (int i = 0; i < count; ++i)
        files[prefix + "Data\\f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i) + " of " + prefix;
    return files;
}

// Under("base", ...) turns Data\f0.txt into base\Data\f0.txt, the form the sources use. Targets
// hold the names without that folder, which is why they are compared with the plain map.
ArchiveContents Under(const std::string& folder, const ArchiveContents& files)
{
    ArchiveContents out;
    for (const auto& [name, data] : files) out[folder + "\\" + name] = data;
    return out;
}

// Each test starts from a product with Base, enUS and the online service, so a full run has the
// parts base, nxlk and enUS. Members are public because the failure table's lambdas reach them
// through a PatchCache reference, which protected access from the derived test class would refuse.
class PatchCache : public Testing::PatchPlanTest {
public:
    static void SetUpTestSuite()
    {
        // The process id keeps test processes that run side by side from sharing, or deleting,
        // each other's key folder.
        keyFolder_ = fs::temp_directory_path() / ("patchcache-" + std::to_string(::getpid()));
        keyText_ = Testing::MakeSigningKey(keyFolder_);
        ASSERT_FALSE(keyText_.empty());
    }
    static void TearDownTestSuite() { fs::remove_all(keyFolder_); }

    void SetUp() override
    {
        // The base class goes first, since Temp and State are used further down.
        PatchPlanTest::SetUp();
        previousBridge_ = SetMainThreadBridge(&bridge_);
        // This is the public half of the key in keyFolder_, so what Source signs passes the run's
        // check and an unsigned or altered archive does not.
        State().publicKey = keyText_.c_str();
        InstallerEngine& engine = GetInstallerEngine();
        // The engine outlives the test and now points into the fixture; TearDown has to clear this
        // before launcher_ is destroyed.
        engine.launcherConnection = &launcher_;
        engine.launcherConnected = true;
        product_ = Temp("VN");
        Product(product_, {"Base", "enUS"}, true);
        UseFolder(product_);
    }
    void TearDown() override
    {
        InstallerEngine& engine = GetInstallerEngine();
        engine.launcherConnection = nullptr;
        engine.launcherConnected = false;
        InstallerEngine::Reset();
        // A stop requested by one test would otherwise still stand when the next one runs its
        // cache.
        engine.stopFlag = false;
        // Put back while bridge_ still exists, so the process is not left with a pointer to a dead
        // fixture.
        SetMainThreadBridge(previousBridge_);
        PatchPlanTest::TearDown();
    }

    // A product folder with the data archives of the given locale names
    // ("Base" the locale-neutral one) and, when asked, the online service.
    void Product(const fs::path& root, const std::vector<std::string>& data, bool online)
    {
        // This folder is what makes the directory count as the product: TheMarkerNeedsTheProduct
        // creates it alone and the run then succeeds.
        fs::create_directories(root / "Vantor II.app/Contents");
        for (const std::string& name : data)
            Archive(root, "Mods/Core.VT2Mod/" + name + ".VT2Data", {{"Data\\f0.txt", "installed " + name}});
        if (online) Archive(root, "Nexlink/Nexlink.QPK", {{"Data\\online.txt", "installed online"}});
    }
    // The language flag is dropped along with the path, so that languages found for the previous
    // folder do not stand in for those of the new one.
    void UseFolder(const fs::path& folder)
    {
        GetStandInApplicationServices().SetInstallerPath(folder.c_str());
        State().languagesKnown = false;
    }
    // The signed source of a part, its files below the part's folder.
    void Source(const std::string& part, const ArchiveContents& files, const fs::path& root = {})
    {
        // A default argument cannot name a member of the object, so an empty path stands for
        // product_.
        const fs::path folder = root.empty() ? product_ : root;
        const std::string name = "Updates/upd-" + part + "-17.qpk";
        Archive(folder, name, Under(part, files));
        // Signing follows writing because the signature belongs to the finished bytes. A test that
        // calls Archive by itself leaves its source unsigned, and the failure table relies on
        // that.
        SignArchive(keyFolder_, folder / name);
    }
    // Six files in all: three for base, one for nxlk, two for enUS. Data\f0.txt occurs in base and
    // in enUS with different text, so a mix-up between parts would show.
    void AllSources()
    {
        Source("base", Numbered("", 3));
        Source("nxlk", {{"Nexlink\\n.txt", "online patch"}});
        Source("enUS", {{"Data\\f0.txt", "locale patch"}, {"Sound\\voice.ogg", std::string(70000, 'v')}});
    }

    Cache::Outcome RunCache(const char* pattern = kPattern)
    {
        Cache::Outcome outcome;
        // Run returns 0 for a failed part as well; whether the run succeeded is read from the
        // outcome alone.
        EXPECT_EQ(Cache::Run(Cache::MakeRequest(pattern), &outcome), 0);
        return outcome;
    }
    // The same layout as GetTargetArchiveName, with slashes for the disk: base lies directly in
    // Data, another part in a folder of its own, such as Data/enUS/patch_enUS_17.qpk.
    fs::path Target(const std::string& part, const fs::path& root = {}) const
    {
        const fs::path folder = root.empty() ? product_ : root;
        return part == "base" ? folder / "Data/patch_base_17.qpk" : folder / "Data" / part / ("patch_" + part + "_17.qpk");
    }
    fs::path Marker() const { return product_ / "ash-update-17.applied"; }
    // The launcher heard of the end of each run so far and the main thread
    // was asked to quit as often.
    void ExpectEndReported(int runs = 1)
    {
        EXPECT_EQ(launcher_.finished, runs);
        // Pumped before counting, so that a quit still waiting for the main thread is included.
        // The number of runs is the total since the test began, not since the last check.
        bridge_.Pump();
        EXPECT_EQ(bridge_.CountCalls("QuitInstaller"), std::size_t(runs));
    }

    static inline fs::path keyFolder_;
    static inline std::string keyText_;
    StoppingBridge bridge_;
    MainThreadBridge* previousBridge_ = nullptr;
    RecordingLauncher launcher_;
    fs::path product_;
};

TEST(PatchCacheNames, PatchNumberAndTargetNames)
{
    // The number is the run of digits after the last dash, so "a-1-b-5.qpk" gives 5 and not 1. No
    // dash, no digits, zero, and a value beyond the 2147483647 an int32_t can hold all give -1.
    const struct {
        const char* pattern;
        int32_t number;
    } numbers[] = {{"Updates\\upd-*-17.qpk", 17}, {"Updates\\upd*.qpk", -1}, {"x-0.qpk", -1},
                   {"x-99999999999.qpk", -1},    {"a-1-b-5.qpk", 5},       {"x-.qpk", -1}};
    for (const auto& row : numbers) {
        Cache::Request request;
        request.sourcePattern = row.pattern;
        EXPECT_EQ(Cache::GetPatchNumber(request), row.number) << row.pattern;
    }
    Cache::Request request;
    request.sourcePattern = kPattern;
    EXPECT_EQ(S(Cache::GetTargetArchiveName(request, "base")), "Data\\patch_base_17.qpk");
    // The choice of folder ignores case, while the name keeps the spelling it was given: "BASE"
    // still goes directly into Data.
    EXPECT_EQ(S(Cache::GetTargetArchiveName(request, "BASE")), "Data\\patch_BASE_17.qpk");
    EXPECT_EQ(S(Cache::GetTargetArchiveName(request, "enUS")), "Data\\enUS\\patch_enUS_17.qpk");
    EXPECT_EQ(S(Cache::GetTargetArchiveName(request, "nxlk")), "Data\\nxlk\\patch_nxlk_17.qpk");
    request = Cache::Request{};
    request.sourcePattern = "upd.qpk";
    // A missing number is no error here; the -1 is written into the name as it is.
    EXPECT_EQ(S(Cache::GetTargetArchiveName(request, "base")), "Data\\patch_base_-1.qpk");
}

// "base" opens only the rows without either flag, "nxlk" only the online
// service's, a locale only the per-locale rows; "$" is the newest base
// build that holds the game's patch archive.
TEST_F(PatchCache, EachPartOpensItsOwnRows)
{
    // Build 17000 is newer but holds no patch archive, so "$" must settle on 16755. The file is
    // written as "patch" and listed as "Patch": the names come from the rows, not from the disk.
    Archive(product_, "Versions/Base16755/patch.VT2Archive", {{"x", "1"}});
    Archive(product_, "Versions/Base17000/other.bin", {{"x", "1"}});
    const STL::String base = InstallerForm(product_).c_str();
    // Asks afresh on each use, so the last check sees the folder after Versions is gone.
    auto names = [&](const char* part) {
        std::vector<std::string> out;
        for (const STL::String& name : Cache::GetPartArchiveNames(part, base)) out.push_back(S(name));
        return out;
    };
    auto has = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    const std::vector<std::string> basePart = names("base");
    EXPECT_TRUE(has(basePart, "Mods\\Core.VT2Mod\\Base.VT2Data"));
    EXPECT_TRUE(has(basePart, "Mods\\Challenges.VT2Mod"));
    EXPECT_TRUE(has(basePart, "Versions\\Base16755\\Patch.VT2Archive"));
    EXPECT_TRUE(has(basePart, "Versions\\Base16755\\Patch-9.VT2Archive"));
    EXPECT_FALSE(has(basePart, "Nexlink\\Nexlink.QPK"));
    for (const std::string& name : basePart) EXPECT_EQ(name.find("enUS"), std::string::npos) << name;
    // 34 built-in rows and the game's patch archive with its eight numbered forms.
    EXPECT_EQ(basePart.size(), 34u + 9u);

    // Compared as a whole list, so an extra row or another order fails too.
    EXPECT_EQ(names("nxlk"), (std::vector<std::string>{"Nexlink\\Nexlink.QPK", "Nexlink\\Nexlink-patch.QPK"}));

    // The product has no deDE data, yet its names are listed: a name in this list does not mean
    // that the file exists.
    const std::vector<std::string> locale = names("deDE");
    EXPECT_TRUE(has(locale, "Mods\\Core.VT2Mod\\deDE.VT2Data"));
    EXPECT_TRUE(has(locale, "Versions\\Base16755\\Patch-deDE.VT2Archive"));
    EXPECT_TRUE(has(locale, "Versions\\Base16755\\Patch-deDE-2.VT2Archive"));
    for (const std::string& name : locale) EXPECT_NE(name.find("deDE"), std::string::npos) << name;

    // Without a base build "$" expands to nothing.
    fs::remove_all(product_ / "Versions");
    EXPECT_TRUE(has(names("base"), "Versions\\Base\\Patch.VT2Archive"));
}

// Every file of every part reaches its target; a second run copies nothing
// and changes no byte; the launcher hears of the end and the installer is
// asked to quit.
TEST_F(PatchCache, CopiesEveryPartAndASecondRunCopiesNothing)
{
    AllSources();
    const Cache::Outcome first = RunCache();
    // The order matters as well, because a failure ends the run and leaves the later parts undone.
    EXPECT_EQ(first.parts, (std::vector<std::string>{"base", "nxlk", "enUS"}));
    EXPECT_EQ(first.result.code, 0) << S(first.result.message);
    EXPECT_EQ(first.failedPart, "");
    // Nothing was in the targets yet, so each of the six files is both loaded and written.
    EXPECT_EQ(first.loads, 6u);
    EXPECT_EQ(first.written, 6u);
    EXPECT_TRUE(first.marker);
    EXPECT_TRUE(fs::is_regular_file(Marker()));
    // The marker carries its information in its name; the file itself is empty.
    EXPECT_EQ(fs::file_size(Marker()), 0u);
    EXPECT_EQ(ReadArchive(Target("base")), Numbered("", 3));
    EXPECT_EQ(ReadArchive(Target("nxlk")), (ArchiveContents{{"Nexlink\\n.txt", "online patch"}}));
    EXPECT_EQ(ReadArchive(Target("enUS")),
              (ArchiveContents{{"Data\\f0.txt", "locale patch"}, {"Sound\\voice.ogg", std::string(70000, 'v')}}));
    ExpectEndReported();
    EXPECT_EQ(bridge_.CountCalls("ShowProgressSheet"), 1u);
    std::vector<std::string> messages;
    for (const Testing::BridgeCall& call : bridge_.Calls())
        if (call.name == "SetProgressMessage") messages.push_back(call.texts.at(0));
    // The first message is the title used when the localisation defines none; after it comes one
    // message for each part, in the order of the run.
    EXPECT_EQ(messages, (std::vector<std::string>{"Magic progress notes!", "Patching 'base'", "Patching 'nxlk'",
                                                  "Patching 'enUS'"}));

    // Raw bytes are kept and not just contents, because a rewritten archive could hold equal files
    // and still differ on disk.
    std::vector<std::string> before;
    for (const char* part : {"base", "nxlk", "enUS"}) {
        std::ifstream in(Target(part), std::ios::binary);
        before.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Removed so that the marker reported next has to come from the second run.
    fs::remove(Marker());
    const Cache::Outcome second = RunCache();
    EXPECT_EQ(second.loads, 0u);
    EXPECT_TRUE(second.marker);
    std::size_t at = 0;
    for (const char* part : {"base", "nxlk", "enUS"}) {
        std::ifstream in(Target(part), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before[at++]) << part;
    }
}

// Only the files the target lacks are loaded; what it holds stays.
TEST_F(PatchCache, ATargetKeepsWhatItHoldsAndGetsWhatIsMissing)
{
    Product(product_, {"Base"}, false);
    // A part takes part in the run when its data is installed; with these two archives gone,
    // "base" is the one left.
    fs::remove(product_ / "Mods/Core.VT2Mod/enUS.VT2Data");
    fs::remove(product_ / "Nexlink/Nexlink.QPK");
    Source("base", Numbered("", 4));
    // The target already has f1 with text unlike the source's "file 1 of ". Of the four source
    // files three are missing, hence three loads, and "kept" must survive.
    Archive(product_, "Data/patch_base_17.qpk", {{"Data\\f1.txt", "kept"}});
    const Cache::Outcome outcome = RunCache();
    EXPECT_EQ(outcome.parts, (std::vector<std::string>{"base"}));
    EXPECT_EQ(outcome.loads, 3u);
    EXPECT_TRUE(outcome.marker);
    ArchiveContents expected = Numbered("", 4);
    expected["Data\\f1.txt"] = "kept";
    EXPECT_EQ(ReadArchive(Target("base")), expected);
}

// The title can come from the product's localisation.
TEST_F(PatchCache, TheProgressTitleComesFromTheLocalisationWhenItHasOne)
{
    // Defined ahead of the run, since the title is the first progress message it posts.
    Global::InstallerLocalization().Define("PatchCacheProgressTitle", "Updating the game");
    AllSources();
    RunCache();
    // Held in one variable so that begin and end belong to the same list.
    const std::vector<Testing::BridgeCall> calls = bridge_.Calls();
    const auto first = std::find_if(calls.begin(), calls.end(),
                                    [](const Testing::BridgeCall& call) { return call.name == "SetProgressMessage"; });
    ASSERT_NE(first, calls.end());
    EXPECT_EQ(first->texts.at(0), "Updating the game");
}

// Every way a part fails ends the run there, writes no marker and still
// tells the launcher.
TEST_F(PatchCache, AFailedPartLeavesNoMarker)
{
    // The arrange step is a plain function pointer, so its lambdas capture nothing and are handed
    // the fixture.
    struct Case {
        const char* name;
        void (*arrange)(PatchCache& test);
        const char* failedPart;
        int32_t code;
    };
    // The stop case has to stay last: the check after the loop reads the target that it leaves
    // behind.
    const Case cases[] = {
        {"missing source",
         [](PatchCache& t) {
             t.Source("base", Numbered("", 2));
             t.Source("nxlk", {{"n", "x"}});
         },
         "enUS", kResultError},
        {"damaged source",
         [](PatchCache& t) {
             t.AllSources();
             // Damaged after signing, so the bytes no longer match the signature. Base comes
             // earlier in the order and completes, which puts the failure at nxlk.
             DamageArchive(t.product_ / "Updates/upd-nxlk-17.qpk", "online patch");
         },
         "nxlk", kResultError},
        {"unsigned source",
         [](PatchCache& t) {
             t.AllSources();
             // Replaces the signed base source with one that has not been signed.
             t.Archive(t.product_, "Updates/upd-base-17.qpk", Under("base", Numbered("", 2)));
         },
         "base", kResultError},
        {"write fails",
         [](PatchCache& t) {
             t.AllSources();
             // Replaces the three-file source, so that the run writes to the base target often
             // enough to reach the fault set on the next line.
             t.Source("base", Numbered("", 150));
             Corvalde::Test::FaultLayer::FailNth(File::kOpWriteAt, 100, 8, "patch_base_17");
         },
         "base", kResultError},
        {"target not created",
         [](PatchCache& t) {
             t.AllSources();
             // From the first open on, so a retry fails too; base and nxlk have other names and go
             // through.
             Corvalde::Test::FaultLayer::FailFrom(File::kOpOpen, 1, 13, "patch_enUS_17");
         },
         "enUS", kResultError},
        {"stop",
         [](PatchCache& t) {
             t.AllSources();
             t.Source("base", Numbered("", 20));
             // Twenty files leave the fifth post inside base, so the stop falls in the middle of a
             // part and is reported as a cancel, not as an error.
             t.bridge_.stopAfter = 5;
         },
         "base", kResultCancel},
    };
    Corvalde::Test::FaultScope faults;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A target left by an earlier case would already hold the files, and the part would have
        // nothing to copy and so nothing to fail at.
        fs::remove_all(product_ / "Updates");
        fs::remove_all(product_ / "Data");
        launcher_.finished = 0;
        bridge_.posts = 0;
        bridge_.stopAfter = -1;
        InstallerEngine::Reset();
        GetInstallerEngine().stopFlag = false;
        Corvalde::Test::FaultLayer::Reset();
        c.arrange(*this);
        const Cache::Outcome outcome = RunCache();
        // Lifted before the checks, which open files themselves.
        Corvalde::Test::FaultLayer::Reset();
        EXPECT_EQ(outcome.failedPart, c.failedPart);
        EXPECT_EQ(outcome.result.code, c.code) << S(outcome.result.message);
        EXPECT_FALSE(outcome.marker);
        EXPECT_FALSE(fs::exists(Marker()));
        EXPECT_EQ(launcher_.finished, 1);
        // No part after the failed one was touched.
        if (std::string(c.failedPart) != "enUS") {
            EXPECT_FALSE(fs::exists(Target("enUS")));
        }
    }
    // The stop kept what was written so far.
    EXPECT_EQ(ReadArchive(Target("base")).size(), 5u);
}

// A failed signature check copies nothing of that source; with
// weaksignaturecheck the copy goes on and the run completes.
TEST_F(PatchCache, ADamagedSourceIsCopiedOnlyWithWeakSignatureCheck)
{
    AllSources();
    DamageArchive(product_ / "Updates/upd-base-17.qpk", "file 1");
    Cache::Outcome outcome = RunCache();
    EXPECT_EQ(outcome.failedPart, "base");
    // Base is the first part, so the zero for the whole run shows that the check comes before any
    // copying.
    EXPECT_EQ(outcome.loads, 0u);
    EXPECT_FALSE(fs::exists(Target("base")));
    EXPECT_FALSE(fs::exists(Marker()));

    // Same damaged source and no target from the first run, so the option alone accounts for the
    // different end.
    SetOption(kOptionWeakSignatureCheck, "1");
    outcome = RunCache();
    EXPECT_EQ(outcome.failedPart, "");
    EXPECT_TRUE(outcome.marker);
    // Counts the files without comparing their text, since the source of one was damaged on
    // purpose.
    EXPECT_EQ(ReadArchive(Target("base")).size(), 3u);
}

// A file that loads from some other archive is not the walk's: the part
// fails instead of copying other bytes or leaving the file out.
TEST_F(PatchCache, AFileFoundElsewhereFailsThePart)
{
    AllSources();
    Archive(Temp(), "other.qpk", {{"Data\\f1.txt", "not the patch"}});
    ArchiveHandle other = nullptr;
    // Stays open during the run, so that a lookup of Data\f1.txt by name can end in this archive
    // instead of the patch source.
    ASSERT_TRUE(QFileOpenArchive(Temp("other.qpk").c_str(), 10, 0, &other));
    const Cache::Outcome outcome = RunCache();
    // Closed before the target is read, so that the check below cannot pick up the same file from
    // here.
    QFileCloseArchive(other);
    EXPECT_EQ(outcome.failedPart, "base");
    EXPECT_FALSE(outcome.marker);
    const ArchiveContents written = ReadArchive(Target("base"));
    EXPECT_EQ(written.count("Data\\f1.txt"), 0u);
}

// Without the product nothing is opened or created and no marker is
// written; a product without installed parts gets its marker.
TEST_F(PatchCache, TheMarkerNeedsTheProduct)
{
    const fs::path empty = Temp("empty");
    fs::create_directories(empty);
    UseFolder(empty);
    Cache::Outcome outcome = RunCache();
    EXPECT_EQ(outcome.result.code, kResultError);
    EXPECT_TRUE(outcome.parts.empty());
    EXPECT_FALSE(outcome.marker);
    // Neither a Data folder nor a marker may be left behind in a directory that is not the
    // product.
    EXPECT_TRUE(fs::is_empty(empty));
    ExpectEndReported();

    const fs::path bare = Temp("bare");
    // The application folder without a data archive: no part to patch, which counts as success and
    // creates no Data folder.
    fs::create_directories(bare / "Vantor II.app/Contents");
    UseFolder(bare);
    outcome = RunCache();
    EXPECT_EQ(outcome.result.code, 0) << S(outcome.result.message);
    EXPECT_TRUE(outcome.parts.empty());
    EXPECT_TRUE(outcome.marker);
    EXPECT_TRUE(fs::exists(bare / "ash-update-17.applied"));
    EXPECT_FALSE(fs::exists(bare / "Data"));
}

// The marker's path is never cut, and a marker that cannot be made fails
// the run.
TEST_F(PatchCache, TheMarkerPathIsWholeAndItsFailureCounts)
{
    // Three names of 120 characters and two separators make 362 characters before the temporary
    // folder and the marker's name are added, while each single name stays short enough for common
    // file systems.
    const fs::path deep = Temp(std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(120, 'c'));
    Product(deep, {"Base"}, false);
    UseFolder(deep);
    Source("base", Numbered("", 2), deep);
    Cache::Outcome outcome = RunCache();
    EXPECT_TRUE(outcome.marker) << S(outcome.result.message);
    EXPECT_TRUE(fs::exists(deep / "ash-update-17.applied"));
    EXPECT_EQ(ReadArchive(Target("base", deep)).size(), 2u);

    UseFolder(product_);
    AllSources();
    // A folder in the marker's place keeps the file from being created. The parts all succeed, so
    // failedPart is empty while the result is still an error.
    fs::create_directories(Marker());
    outcome = RunCache();
    EXPECT_EQ(outcome.failedPart, "");
    EXPECT_FALSE(outcome.marker);
    EXPECT_EQ(outcome.result.code, kResultError);
    ExpectEndReported(2);
}

// No "-" in the value: the names end in -1.
TEST_F(PatchCache, APatternWithoutANumberWritesMinusOne)
{
    Product(product_, {"Base"}, false);
    fs::remove(product_ / "Mods/Core.VT2Mod/enUS.VT2Data");
    fs::remove(product_ / "Nexlink/Nexlink.QPK");
    // The star is replaced with nothing around it, giving updbase.qpk. Source cannot be used here
    // because its names end in -17, so the archive is signed by hand.
    Archive(product_, "Updates/updbase.qpk", Under("base", Numbered("", 2)));
    SignArchive(keyFolder_, product_ / "Updates/updbase.qpk");
    const Cache::Outcome outcome = RunCache("Updates\\upd*.qpk");
    EXPECT_TRUE(outcome.marker) << S(outcome.result.message);
    EXPECT_EQ(ReadArchive(product_ / "Data/patch_base_-1.qpk").size(), 2u);
    // The double dash is the name's own dash followed by the sign of -1.
    EXPECT_TRUE(fs::exists(product_ / "ash-update--1.applied"));
}

// Start-up's call. Without the product nothing starts and the installer
// quits at once (first: a start is once per process).
TEST_F(PatchCache, StartWithoutTheProductOnlyQuits)
{
    const fs::path empty = Temp("empty");
    fs::create_directories(empty);
    UseFolder(empty);
    // Start takes no argument; the pattern reaches it through this option.
    SetOption(kOptionOptOut, kPattern);
    // GoogleTest runs a suite's tests in the order they are defined unless told to shuffle, so
    // this test must stay above the one that really starts the cache.
    Cache::Start();
    bridge_.Pump();
    EXPECT_EQ(bridge_.CountCalls("StartDetachedThread"), 0u);
    EXPECT_EQ(bridge_.CountCalls("QuitInstaller"), 1u);
}

// With it the cache runs on a thread of its own, once, and the installer
// quits when it is done.
TEST_F(PatchCache, StartRunsTheCacheOnItsOwnThread)
{
    AllSources();
    SetOption(kOptionOptOut, kPattern);
    Cache::Start();
    bridge_.WaitForCall("StartDetachedThread");
    bridge_.PumpUntil(1);
    // The quit is requested at the end of the run, so once it has been counted the marker can be
    // checked.
    EXPECT_EQ(bridge_.CountCalls("QuitInstaller"), 1u);
    EXPECT_TRUE(fs::exists(Marker()));
    // A second start in the same process asks for no further thread, so the count stays at one.
    Cache::Start();
    EXPECT_EQ(bridge_.CountCalls("StartDetachedThread"), 1u);
}

}  // namespace
}  // namespace Corvalde::Installer
