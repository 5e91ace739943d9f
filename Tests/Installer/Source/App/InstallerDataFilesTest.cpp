/*
 * Tests how installer data files are found in archives, extracted and mapped back to names. A name
 * is expanded into candidates from the product definitions and the language, and the first
 * candidate present in the archive is taken. Single files go to a temporary folder that is created
 * on request, while a bulk extraction writes to a given target. The definitions, the symbols and
 * the temporary folder are process-wide, so the fixture clears them around each test and fixes the
 * language to German.
 */
#include "App/InstallerDataFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "App/Services.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/QPKArchive.h"
#include "Engine/StringUtilities.h"
#include "TempFolder.h"
#include "TestArchive.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::BuildTestArchive;
using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

class AppInstallerData : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Whether the variable existed is stored apart from its value, because an unset LANGUAGE
        // must be unset again and not left empty.
        const char* language = std::getenv("LANGUAGE");
        savedLanguage_ = language != nullptr ? language : "";
        hadLanguage_ = language != nullptr;
        // This is where the deDE folder in the expected candidates comes from.
        setenv("LANGUAGE", "de_DE", 1);
        Global::InstallerProductDefs().Clear();
        Global::InstallerProductData().Reset();
        DataFiles::ResetForTesting();
    }
    void TearDown() override
    {
        for (QPKArchive* archive : open_) archive->Close();
        DataFiles::ResetForTesting();
        Global::InstallerProductDefs().Clear();
        Global::InstallerProductData().Reset();
        Global::Symbols().Clear();
        if (hadLanguage_) setenv("LANGUAGE", savedLanguage_.c_str(), 1);
        else unsetenv("LANGUAGE");
    }
    void Open(QPKArchive& archive, const std::string& path)
    {
        ASSERT_EQ(archive.OpenFromFile(path.c_str(), 2000, 0).code, 0);
        open_.push_back(&archive);
    }

    TempFolder folder_;
    std::vector<QPKArchive*> open_;
    std::string savedLanguage_;
    bool hadLanguage_ = false;
};

TEST_F(AppInstallerData, SevenCandidatesFollowTheProductDefinitions)
{
    // ProductCode and LocCode add folders behind InstallCD, and the later candidates put Global in
    // the place of LocCode. A patchLocale adds one more candidate at the front, so the second case
    // has seven and the others six. The last candidate leaves out both LocCode and Unpack.
    const struct {
        const char* patchLocale;
        const char* productCode;
        const char* locCode;
        std::vector<std::string> candidates;
    } cases[] = {
        {nullptr, nullptr, nullptr,
         {"deDE\\InstallCD\\Unpack\\F.xml", "InstallCD\\Unpack\\English\\F.xml", "InstallCD\\Unpack\\F.xml",
          "InstallCD\\Global\\Unpack\\English\\F.xml", "InstallCD\\Global\\Unpack\\F.xml", "InstallCD\\F.xml"}},
        {"frFR", "VT2", "enGB",
         {"frFR\\InstallCD\\Unpack\\F.xml", "deDE\\InstallCD\\VT2\\enGB\\Unpack\\F.xml",
          "InstallCD\\VT2\\enGB\\Unpack\\English\\F.xml", "InstallCD\\VT2\\enGB\\Unpack\\F.xml",
          "InstallCD\\VT2\\Global\\Unpack\\English\\F.xml", "InstallCD\\VT2\\Global\\Unpack\\F.xml",
          "InstallCD\\VT2\\F.xml"}},
        {nullptr, "VT2", nullptr,
         {"deDE\\InstallCD\\VT2\\Unpack\\F.xml", "InstallCD\\VT2\\Unpack\\English\\F.xml",
          "InstallCD\\VT2\\Unpack\\F.xml", "InstallCD\\VT2\\Global\\Unpack\\English\\F.xml",
          "InstallCD\\VT2\\Global\\Unpack\\F.xml", "InstallCD\\VT2\\F.xml"}},
    };
    for (const auto& c : cases) {
        // Definitions left from the previous case would change the candidates of this one.
        Global::InstallerProductDefs().Clear();
        if (c.patchLocale != nullptr) Global::InstallerProductDefs().Define("patchLocale", c.patchLocale);
        if (c.productCode != nullptr) Global::InstallerProductDefs().Define("ProductCode", c.productCode);
        if (c.locCode != nullptr) Global::InstallerProductDefs().Define("LocCode", c.locCode);
        std::vector<std::string> got;
        for (const STL::String& candidate : DataFiles::InstallerDataCandidates("F.xml")) got.push_back(S(candidate));
        EXPECT_EQ(got, c.candidates) << (c.productCode ? c.productCode : "-");
    }
}

TEST_F(AppInstallerData, TheFirstCandidateInTheArchiveWins)
{
    Global::InstallerProductDefs().Define("patchLocale", "frFR");
    const std::string path = folder_.File("a.qpk");
    // The base L.xml is stored first, yet the Global one is found: the order of the candidates
    // decides, not the order in the archive.
    ASSERT_TRUE(BuildTestArchive(path, {{"InstallCD\\L.xml", "base"},
                                        {"InstallCD\\Global\\Unpack\\L.xml", "global"},
                                        {"frFR\\InstallCD\\Unpack\\P.xml", "patch"},
                                        {"InstallCD\\P.xml", "base"}}));
    QPKArchive archive;
    Open(archive, path);
    EXPECT_EQ(S(DataFiles::FindInstallerDataInArchive(archive.GetHandle(), "L.xml")),
              "InstallCD\\Global\\Unpack\\L.xml");
    EXPECT_EQ(S(DataFiles::FindInstallerDataInArchive(archive.GetHandle(), "P.xml")), "frFR\\InstallCD\\Unpack\\P.xml");
    // No candidate matches, which gives an empty name.
    EXPECT_EQ(S(DataFiles::FindInstallerDataInArchive(archive.GetHandle(), "None.xml")), "");
}

TEST_F(AppInstallerData, TheTemporaryFolderIsPrivateAndNew)
{
    const std::string folder = S(DataFiles::GetTempDataFolder());
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '\\');
    // The folder is reported in installer form, so it has to be converted before stat can find it.
    const std::string posix = S(ToPosixPath(STL::String(folder.c_str())));
    EXPECT_NE(posix.find("Corvalde Installer Temporary Data - "), std::string::npos);
    struct stat info{};
    ASSERT_EQ(stat(posix.c_str(), &info), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Asking again returns the same folder, so files extracted at different times end up together.
    EXPECT_EQ(S(DataFiles::GetTempDataFolder()), folder);
    DataFiles::DeleteTempDataFolder();
    EXPECT_FALSE(fs::exists(posix));
}

TEST_F(AppInstallerData, MapInstallerDataNameDropsFolderAndPrefix)
{
    InstallerDataIndex index;
    index.prefixes = {"InstallCD\\Global\\Unpack\\", "InstallCD\\Unpack\\"};
    index.names["Sound\\Click.ogg"] = 1;
    index.names["Page.html"] = 0;
    const std::string temp = S(DataFiles::GetTempDataFolder());
    const struct {
        std::string path;
        bool lookUp;
        const char* mapped;
    } cases[] = {
        {"Sound/Click.wav", false, "Sound\\Click.ogg"},
        {"Sound/Click.WAV", true, "InstallCD\\Unpack\\Sound\\Click.ogg"},
        {"x\\installcd\\unpack\\Page.html", false, "Page.html"},
        {"Page.html", true, "InstallCD\\Global\\Unpack\\Page.html"},
        {temp + "Notes\\a.txt", false, "Notes\\a.txt"},
        {"Other.txt", true, "Other.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(DataFiles::MapInstallerDataName(&index, c.path.c_str(), c.lookUp)), c.mapped) << c.path;
}

TEST_F(AppInstallerData, ExtractAllTakesThePrefixAndSkipsEscapingNames)
{
    const std::string path = folder_.File("a.qpk");
    ASSERT_TRUE(BuildTestArchive(path, {{"InstallCD\\Notes\\Notes.html", "<p>notes</p>"},
                                        {"InstallCD\\Notes\\img\\a.txt", "image"},
                                        {"installcd\\notes\\..\\..\\evil.txt", "evil"},
                                        {"Data\\other.txt", "other"}}));
    QPKArchive archive;
    Open(archive, path);
    const std::string target = folder_.File("out");
    fs::create_directories(target);
    const InstallerResult all = DataFiles::ExtractAllInstallerData(target.c_str(), "InstallCD\\Notes\\");
    // The code is 0 although one entry under the prefix has ".." components in its name.
    EXPECT_EQ(all.code, 0) << S(all.message);
    EXPECT_EQ(TempFolder::Read(target + "/Notes.html"), "<p>notes</p>");
    EXPECT_EQ(TempFolder::Read(target + "/img/a.txt"), "image");
    EXPECT_FALSE(fs::exists(folder_.File("evil.txt")));
    // Data\other.txt does not start with the prefix, so nothing of it is written.
    EXPECT_FALSE(fs::exists(target + "/Data"));
    // A second run finds every destination there and keeps it.
    std::ofstream(target + "/Notes.html") << "kept";
    // The prefix matches without regard to case, and an existing file is neither overwritten nor
    // treated as a failure.
    EXPECT_EQ(DataFiles::ExtractAllInstallerData(target.c_str(), "installcd\\notes\\").code, 0);
    EXPECT_EQ(TempFolder::Read(target + "/Notes.html"), "kept");
}

TEST_F(AppInstallerData, SingleExtractionsGoToTheTemporaryFolderAndFailuresAreNotRemembered)
{
    const std::string path = folder_.File("internal.qpk");
    ASSERT_TRUE(BuildTestArchive(path, {{"Readme.txt", "read me"}}));
    // Single extractions take their archive from this symbol.
    Global::Symbols().Define("InternalArchive", path.c_str());
    EXPECT_EQ(DataFiles::ExtractInstallerDataFile("Readme.txt", false, 3).code, 0);
    const std::string temp = S(ToPosixPath(DataFiles::GetTempDataFolder()));
    EXPECT_EQ(TempFolder::Read(temp + "Readme.txt"), "read me");
    // The name is not in the archive yet, so this fails. The failure must not be stored, or the
    // request after the rebuild would fail as well.
    EXPECT_EQ(DataFiles::ExtractInstallerDataFile("Later.txt", false, 3).code, 3);
    // The name arrives in the archive: the second request extracts it.
    fs::remove(path);
    ASSERT_TRUE(BuildTestArchive(path, {{"Readme.txt", "read me"}, {"Later.txt", "later"}}));
    EXPECT_EQ(DataFiles::ExtractInstallerDataFile("Later.txt", false, 3).code, 0);
    EXPECT_EQ(TempFolder::Read(temp + "Later.txt"), "later");
    InstallerResult status;
    // A file that was extracted resolves to its path in the temporary folder, with slashes. A name
    // that cannot be found is returned as it was given.
    EXPECT_EQ(S(DataFiles::ResolveInstallerDataPath("Later.txt", status, false)), temp + "Later.txt");
    EXPECT_EQ(S(DataFiles::ResolveInstallerDataPath("Missing.txt", status, false)), "Missing.txt");
}

TEST_F(AppInstallerData, AnOggBecomesAWavOfTheSameSound)
{
    // The test needs an encoder to make its input, so it is skipped where oggenc is missing.
    if (std::system("command -v oggenc >/dev/null 2>&1") != 0) GTEST_SKIP() << "oggenc is not installed";
    const std::string wav = folder_.File("tone.wav");
    // Writes 22050 frames at 22050 Hz, which is one second of 16-bit stereo with a sine on the
    // left and silence on the right, and encodes it as Ogg.
    const std::string make =
        "python3 -c \"import wave,math,struct,sys\n"
        "w=wave.open(sys.argv[1],'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(22050)\n"
        "w.writeframes(b''.join(struct.pack('<hh',int(8000*math.sin(i/9.0)),0) for i in range(22050)))\n"
        "w.close()\" '" + wav + "' && oggenc -Q -q 2 -o '" + folder_.File("tone.ogg") + "' '" + wav + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string path = folder_.File("internal.qpk");
    // The archive holds the .ogg alone, so the request for tone.wav below can succeed only by
    // decoding it.
    ASSERT_TRUE(BuildTestArchive(path, {{"Sound\\tone.ogg", TempFolder::Read(folder_.File("tone.ogg"))}}));
    Global::Symbols().Define("InternalArchive", path.c_str());
    ASSERT_EQ(DataFiles::ExtractInstallerDataFile("Sound\\tone.wav", false, 3).code, 0);
    const std::string out = S(ToPosixPath(DataFiles::GetTempDataFolder())) + "Sound/tone.wav";
    // Rate, channels and sample width must match exactly, while the length may differ by up to 64
    // frames from 22050.
    const std::string check = "python3 -c \"import wave,sys\n"
                              "w=wave.open(sys.argv[1]); sys.exit(0 if (w.getframerate(),w.getnchannels(),"
                              "w.getsampwidth())==(22050,2,2) and abs(w.getnframes()-22050)<=64 else 1)\" '" +
                              out + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
    // The .ogg must not stay in the temporary folder beside the decoded file.
    EXPECT_FALSE(fs::exists(S(ToPosixPath(DataFiles::GetTempDataFolder())) + "Sound/tone.ogg"));
}

}  // namespace
}  // namespace Corvalde::Installer
