/*
 * Runs the registry-style store against real preference files in a throwaway folder and checks
 * both what the calls return and the bytes left on disk. The fixture points two environment
 * variables at a fresh folder, so a test can save, flush and read the file back, or write a file
 * by hand and load from it. QRegFlush is the turning point on both paths: it writes pending values
 * and lets go of what is held in memory, so the next load reads the file again. Log lines collect
 * in one shared list, which tests clear just before the step whose messages they count.
 */
#include "QRegCompat/QRegCompat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/FileStack.h"
#include "Platform/AliasRecord.h"
#include "Platform/SpecialFolders.h"
#include "Support/FaultLayer.h"
#include "Support/TestFiles.h"

namespace fs = std::filesystem;
using Corvalde::Test::ReadAll;

namespace {

// Global because the sink is a lambda without captures and can reach no fixture member. SetUp
// empties it, so lines of an earlier test do not count in the next.
std::vector<std::string> g_log;

// Each test has its own preferences and shared folders, and sees the
// store's log lines.
class QRegStore : public ::testing::Test {
protected:
    // The old variables are saved before the first ASSERT: gtest runs TearDown even after a fatal
    // failure in SetUp, and TearDown indexes saved_ for each name.
    void SetUp() override
    {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // nullopt keeps "was not set" apart from "was set to an empty text", so that TearDown
            // can unset the one and restore the other.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and it holds the real folder name afterwards.
        std::string pattern = fs::temp_directory_path().string() + "/qreg.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        ::setenv("CORVALDE_SHARED_DIR", (root_ + "/shared").c_str(), 1);
        g_log.clear();
        QRegSetLogSink([](const char* line) { g_log.emplace_back(line); });
        // A fixed mask makes the permission checks independent of the shell that starts the tests:
        // 0666 becomes 0644 and 0777 becomes 0755.
        oldMask_ = ::umask(022);
    }
    // The flush comes first, while the variables still name the test folder. After the restore,
    // pending values would go to the real preferences of whoever runs the tests.
    void TearDown() override
    {
        QRegFlush();
        QRegSetLogSink(nullptr);
        Corvalde::Platform::SetSpecialFoldersForTesting(nullptr);
        ::umask(oldMask_);
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            if (saved_[i]) ::setenv(kVariables[i], saved_[i]->c_str(), 1);
            else ::unsetenv(kVariables[i]);
        }
        fs::remove_all(root_);
    }

    std::string UserFolder() const { return root_ + "/config/corvalde"; }
    std::string UserFile(const std::string& head) const { return UserFolder() + "/com.corvalde." + head + ".prefs"; }

    // Writes behind the store's back. The temporary stream closes at the end of its statement, so
    // the text is in the file before the next load looks for it.
    void WriteUserFile(const std::string& head, const std::string& text) const
    {
        fs::create_directories(UserFolder());
        std::ofstream(UserFile(head), std::ios::binary) << text;
    }

    // Folds a failed load into the text "<missing>", so one EXPECT_EQ covers both the result and
    // the content.
    static std::string LoadString(const char* key, const char* name, uint32_t flags = kQRegCurrentUser)
    {
        // Large enough for the 10000-byte value. The preset text would show up if a load reported
        // success without writing to the buffer.
        char buffer[16384] = "untouched";
        if (!QRegLoadString(key, name, flags, buffer, sizeof buffer)) return "<missing>";
        return buffer;
    }

    // Lists folders as well as files, which counts have to allow for. A folder that does not exist
    // gives an empty list, where the iterator alone would throw. The order is unspecified, so
    // callers compare a count or a single entry.
    static std::vector<std::string> FilesBelow(const std::string& folder)
    {
        std::vector<std::string> names;
        if (fs::exists(folder))
            for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
        return names;
    }

    // saved_ holds the old values in this same order; TearDown pairs the two by index.
    static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME", "CORVALDE_SHARED_DIR"};
    std::vector<std::optional<std::string>> saved_;
    std::string root_;
    mode_t oldMask_ = 022;
};

}  // namespace

TEST_F(QRegStore, ValuesRoundTripThroughTheirFile)
{
    // Each byte but 0, which would end a C string. Line feed and "%" are among them, the two that
    // matter to a format of lines with "%" escapes.
    std::string allBytes;
    for (int b = 1; b < 256; ++b) allBytes += static_cast<char>(b);
    std::string longText;
    while (longText.size() < 10000) longText += allBytes;
    // Forty rounds of 255 bytes give 10200, cut here to 10000.
    longText.resize(10000);

    ASSERT_TRUE(QRegSaveString("K", "Percent", kQRegCurrentUser, "a%b"));
    ASSERT_TRUE(QRegSaveString("K", "Long", kQRegCurrentUser, longText.c_str()));
    ASSERT_TRUE(QRegSaveString("K", "Empty", kQRegCurrentUser, ""));
    // The length is passed because the bytes start and end with 0; strlen would see an empty
    // string.
    ASSERT_TRUE(QRegSaveData("K", "D", kQRegCurrentUser, "\x00\x41\x00", 3));
    ASSERT_TRUE(QRegSaveData("K", "None", kQRegCurrentUser, nullptr, 0));
    ASSERT_TRUE(QRegSaveValue("K", "N", kQRegCurrentUser, -5));
    ASSERT_TRUE(QRegSaveValue("K", "Min", kQRegCurrentUser, INT32_MIN));
    QRegFlush();

    const std::string file = ReadAll(UserFile("K"));
    // The first character gives the type: "$" a string, "@" data, "#" a number. A "%" in a string
    // is doubled, so a%b is stored as a%%b.
    EXPECT_NE(file.find("$Current User\\K\\Percent\na%%b\n"), std::string::npos) << file.substr(0, 200);
    // Data is written as hex digits between two "%" signs: the bytes 00 41 00 become %004100%.
    EXPECT_NE(file.find("@Current User\\K\\D\n%004100%\n"), std::string::npos);
    EXPECT_NE(file.find("#Current User\\K\\N\n-5\n"), std::string::npos);
    // Records come in the order of their paths.
    EXPECT_EQ(file.rfind("@Current User\\K\\D\n", 0), 0u);

    // The flush has emptied the memory, so from here on the values come out of the file and the
    // decoding is tested too.
    EXPECT_EQ(LoadString("K", "Percent"), "a%b");
    EXPECT_EQ(LoadString("K", "Long"), longText);
    EXPECT_EQ(LoadString("K", "Empty"), "");
    int32_t number = 0;
    EXPECT_TRUE(QRegLoadValue("K", "N", kQRegCurrentUser, &number));
    EXPECT_EQ(number, -5);
    EXPECT_TRUE(QRegLoadValue("K", "Min", kQRegCurrentUser, &number));
    EXPECT_EQ(number, INT32_MIN);
    uint8_t data[8] = {};
    // A value no load would give here, so the count of 3 must have been written by the call.
    uint32_t count = 99;
    EXPECT_TRUE(QRegLoadData("K", "D", kQRegCurrentUser, data, sizeof data, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(data, "\x00\x41\x00", 3), 0);
    // Empty data is a value that exists: the load succeeds with a count of 0, unlike a missing
    // name, which fails.
    EXPECT_TRUE(QRegLoadData("K", "None", kQRegCurrentUser, nullptr, 0, &count));
    EXPECT_EQ(count, 0u);

    // Written with 0666 under the mask; the folder with 0777 under it.
    struct stat st;
    ASSERT_EQ(::stat(UserFile("K").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(UserFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(QRegStore, LoadsCopyAsAskedAndOtherTypesLeaveOutputsAlone)
{
    ASSERT_TRUE(QRegSaveData("K", "D", kQRegCurrentUser, "abcdef", 6));
    ASSERT_TRUE(QRegSaveString("K", "S", kQRegCurrentUser, "abcdef"));
    ASSERT_TRUE(QRegSaveValue("K", "N", kQRegCurrentUser, 7));

    char buffer[8] = "xxxxxxx";
    uint32_t count = 0;
    // Without a buffer the count is the full size, here 6, so a caller can ask first and allocate
    // afterwards.
    EXPECT_TRUE(QRegLoadData("K", "D", kQRegCurrentUser, nullptr, 0, &count));
    EXPECT_EQ(count, 6u);
    // A short buffer is filled and the call still succeeds, with the count of bytes copied: 4 of
    // 6. The fifth character is still "x", which shows that data gets no terminator.
    EXPECT_TRUE(QRegLoadData("K", "D", kQRegCurrentUser, buffer, 4, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 5), "abcdx");
    // Strings do get one, inside the given size: 4 bytes hold "abc" and the ending 0.
    EXPECT_TRUE(QRegLoadString("K", "S", kQRegCurrentUser, buffer, 4));
    EXPECT_STREQ(buffer, "abc");

    // Known contents in all three outputs, so that the failing loads below can be shown to leave
    // them as they were.
    std::strcpy(buffer, "keep");
    count = 42;
    int32_t number = 42;
    EXPECT_FALSE(QRegLoadString("K", "N", kQRegCurrentUser, buffer, sizeof buffer));
    EXPECT_FALSE(QRegLoadData("K", "S", kQRegCurrentUser, buffer, sizeof buffer, &count));
    EXPECT_FALSE(QRegLoadValue("K", "D", kQRegCurrentUser, &number));
    EXPECT_FALSE(QRegLoadValue("K", "Missing", kQRegCurrentUser, &number));
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(number, 42);

    // Saving another type replaces the value.
    ASSERT_TRUE(QRegSaveValue("K", "S", kQRegCurrentUser, 1));
    // A path holds one value whatever its type, so the string is gone and not merely hidden behind
    // the number.
    EXPECT_FALSE(QRegLoadString("K", "S", kQRegCurrentUser, buffer, sizeof buffer));
    EXPECT_TRUE(QRegLoadValue("K", "S", kQRegCurrentUser, &number));
    EXPECT_EQ(number, 1);
}

TEST_F(QRegStore, KeysMatchIgnoringCaseAndLiveInTheFileOfTheirHead)
{
    ASSERT_TRUE(QRegSaveString("Game", "Path", kQRegCurrentUser, "one"));
    // Same path in other letters: this replaces "one" instead of adding a second record.
    ASSERT_TRUE(QRegSaveString("GAME", "path", kQRegCurrentUser, "two"));
    ASSERT_TRUE(QRegSaveString("Game\\Sub\\Deep", "V", kQRegCurrentUser, "three"));
    ASSERT_TRUE(QRegSaveString("Other", "V", kQRegCurrentUser, "four"));
    EXPECT_EQ(LoadString("game", "PATH"), "two");
    QRegFlush();

    // Four saves, two files: the part of the key before the first backslash, its head, picks the
    // file, so Game\Sub\Deep shares the file of Game.
    EXPECT_EQ(FilesBelow(UserFolder()).size(), 2u);
    // The file bears the head as first spelled, "Game", although the later save said "GAME".
    const std::string game = ReadAll(UserFile("Game"));
    EXPECT_NE(game.find("$Current User\\Game\\Sub\\Deep\\V\nthree\n"), std::string::npos) << game;
    EXPECT_EQ(game.find("one"), std::string::npos);
    EXPECT_EQ(LoadString("GAME\\SUB\\DEEP", "v"), "three");

    // A file whose name differs in case is read and then replaced, not
    // joined by a second file.
    QRegFlush();
    // Leaves the folder with one file at the end, so the list compared below can show that no
    // second one was made.
    fs::remove(UserFile("Game"));
    WriteUserFile("other", "$Current User\\Other\\V\nfive\n");
    fs::remove(UserFile("Other"));
    EXPECT_EQ(LoadString("OTHER", "v"), "five");
    ASSERT_TRUE(QRegSaveString("OTHER", "W", kQRegCurrentUser, "six"));
    QRegFlush();
    EXPECT_EQ(FilesBelow(UserFolder()), std::vector<std::string>{UserFile("other")});
    EXPECT_EQ(LoadString("Other", "W"), "six");
}

// A delete works on what is in memory. Its true result says that the name was acceptable, not that
// a value was there.
TEST_F(QRegStore, DeletesChangeOnlyWhatWasLoaded)
{
    ASSERT_TRUE(QRegSaveValue("K", "A", kQRegCurrentUser, 1));
    ASSERT_TRUE(QRegSaveValue("K", "B", kQRegCurrentUser, 2));
    QRegFlush();
    // The flush above let go of both values, so the deletes that follow find nothing loaded to
    // remove.
    const std::string before = ReadAll(UserFile("K"));

    // Never loaded in this run: the file keeps both values.
    EXPECT_TRUE(QRegDeleteValue("K", "A", kQRegCurrentUser));
    EXPECT_TRUE(QRegDeleteValue("K", "B", kQRegCurrentUser));
    QRegFlush();
    EXPECT_EQ(ReadAll(UserFile("K")), before);

    // Loaded, then every value deleted: the file goes.
    int32_t number = 0;
    // Loading A brings in the whole file. That is why deleting B, which was not asked for by name,
    // now takes effect as well.
    EXPECT_TRUE(QRegLoadValue("K", "A", kQRegCurrentUser, &number));
    EXPECT_TRUE(QRegDeleteValue("K", "A", kQRegCurrentUser));
    EXPECT_FALSE(QRegLoadValue("K", "A", kQRegCurrentUser, &number));
    EXPECT_TRUE(QRegDeleteValue("K", "B", kQRegCurrentUser));
    QRegFlush();
    EXPECT_FALSE(fs::exists(UserFile("K")));
}

TEST_F(QRegStore, DeleteKeyTakesTheKeyAndItsSubKeysOnly)
{
    // K\a\Deeper lies below K\A under another spelling, while K\AB merely begins with the same
    // letters. A plain prefix comparison would delete both.
    for (const char* key : {"K\\A", "K\\a\\Deeper", "K\\AB", "K"})
        ASSERT_TRUE(QRegSaveValue(key, "V", kQRegCurrentUser, 1)) << key;
    // An empty key is refused rather than taken to mean the whole root.
    EXPECT_FALSE(QRegDeleteKey("", kQRegCurrentUser));
    EXPECT_TRUE(QRegDeleteKey("k\\a", kQRegCurrentUser));
    int32_t number = 0;
    EXPECT_FALSE(QRegLoadValue("K\\A", "V", kQRegCurrentUser, &number));
    EXPECT_FALSE(QRegLoadValue("K\\A\\Deeper", "V", kQRegCurrentUser, &number));
    EXPECT_TRUE(QRegLoadValue("K\\AB", "V", kQRegCurrentUser, &number));
    EXPECT_TRUE(QRegLoadValue("K", "V", kQRegCurrentUser, &number));
    // Another root is another key.
    ASSERT_TRUE(QRegSaveValue("K\\A", "V", kQRegLocalMachine, 1));
    // No such key is left under the user root, yet the call succeeds; the machine value of the
    // same path has to survive it.
    EXPECT_TRUE(QRegDeleteKey("K\\A", kQRegCurrentUser));
    EXPECT_TRUE(QRegLoadValue("K\\A", "V", kQRegLocalMachine, &number));
}

TEST_F(QRegStore, RefusesNamesThatWouldLeaveTheFolderOrNotFit)
{
    // "Current User\" + key + "\" + name fills the 1024-byte buffer at 1023.
    const std::string fitting(1023 - 14 - 1, 'k');
    // With the shorter key the sum is 13 + 1008 + 1 + 1 = 1023, which leaves one byte for the
    // terminator. One more "k" makes 1024 and is refused.
    const std::string tooLong(1023 - 14, 'k');
    EXPECT_FALSE(QRegSaveValue(tooLong.c_str(), "N", kQRegCurrentUser, 1));
    // The value path fits, the file path of that head does not.
    const std::string longHead = std::string(990, 'h');
    // The value path takes 13 + 990 + 2 = 1005 bytes. The file path adds 36 fixed characters and
    // the test folder to the 990, which passes 1023.
    EXPECT_FALSE(QRegSaveValue(longHead.c_str(), "N", kQRegCurrentUser, 1));
    // Also 1008 bytes long, but its head is the single letter k, so the file name stays short and
    // the save is accepted.
    const std::string keyInHead = "k\\" + std::string(1023 - 14 - 1 - 2, 'x');
    EXPECT_TRUE(QRegSaveValue(keyInHead.c_str(), "N", kQRegCurrentUser, 1));

    int32_t number = 0;
    char buffer[8];
    // The head becomes part of a file name, so a "/" in it would point into another folder. The
    // last key shows that the check looks at the head even when a sub key follows.
    for (const char* key : {"", "../escape", "a/b", "a/b\\c"}) {
        EXPECT_FALSE(QRegSaveValue(key, "N", kQRegCurrentUser, 1)) << key;
        EXPECT_FALSE(QRegSaveString(key, "N", kQRegCurrentUser, "x")) << key;
        EXPECT_FALSE(QRegSaveData(key, "N", kQRegCurrentUser, "x", 1)) << key;
        EXPECT_FALSE(QRegLoadValue(key, "N", kQRegCurrentUser, &number)) << key;
        EXPECT_FALSE(QRegLoadString(key, "N", kQRegCurrentUser, buffer, sizeof buffer)) << key;
        EXPECT_FALSE(QRegLoadData(key, "N", kQRegCurrentUser, nullptr, 0, nullptr)) << key;
        EXPECT_FALSE(QRegDeleteKey(key, kQRegCurrentUser)) << key;
    }
    EXPECT_FALSE(QRegDeleteValue("a/b", "N", kQRegCurrentUser));
    EXPECT_FALSE(QRegDeleteValue(tooLong.c_str(), "N", kQRegCurrentUser));
    // Nothing is stored here and the delete still succeeds, even though a save under a shorter
    // head of 990 bytes was refused: the value path fits, and that is enough for a delete.
    EXPECT_TRUE(QRegDeleteValue(fitting.c_str(), "N", kQRegCurrentUser));
    EXPECT_FALSE(QRegSaveValue("K", "", kQRegCurrentUser, 1));
    EXPECT_FALSE(QRegSaveString("K", "N", kQRegCurrentUser, nullptr));
    // A "/" after the head stays in the head's file.
    EXPECT_TRUE(QRegSaveValue("k\\a/b", "N", kQRegCurrentUser, 1));
    QRegFlush();
    EXPECT_EQ(FilesBelow(root_ + "/config").size(), 2u);  // the folder and k's file
    EXPECT_TRUE(fs::exists(UserFile("k")));
}

// A value path is one line of its file: a line feed in a key or name would
// split the record, and the value line of a string could then define a
// record of its own.
TEST_F(QRegStore, RefusesLineFeedsInKeysAndNames)
{
    // The value is shaped like a record header. Had the name been accepted, the reader could have
    // taken this line for the start of a value named Evil.
    EXPECT_FALSE(QRegSaveString("K", "A\nX", kQRegCurrentUser, "$Current User\\K\\Evil"));
    EXPECT_FALSE(QRegSaveValue("K\nX", "N", kQRegCurrentUser, 1));
    char buffer[8];
    EXPECT_FALSE(QRegLoadString("K", "A\nX", kQRegCurrentUser, buffer, sizeof buffer));
    EXPECT_FALSE(QRegDeleteValue("K", "A\n", kQRegCurrentUser));
    EXPECT_FALSE(QRegDeleteKey("K\n", kQRegCurrentUser));
    ASSERT_TRUE(QRegSaveString("K", "B", kQRegCurrentUser, "kept"));
    QRegFlush();
    EXPECT_EQ(LoadString("K", "B"), "kept");
    EXPECT_EQ(LoadString("K", "Evil"), "<missing>");
    // Comparing the whole file shows that the refused calls left no trace, not even a partial
    // line.
    EXPECT_EQ(ReadAll(UserFile("K")), "$Current User\\K\\B\nkept\n");
}

TEST_F(QRegStore, MachineRootsLiveInTheSharedFolderAndNothingIsOpenToOthers)
{
    ASSERT_TRUE(QRegSaveValue("K", "N", kQRegLocalMachine, 1));
    ASSERT_TRUE(QRegSaveValue("K", "N", kQRegNexlink, 2));
    // With both flags set the Nexlink root wins: the value lands in the Nexlink folder and its
    // path starts with "Nexlink".
    ASSERT_TRUE(QRegSaveValue("L", "N", kQRegNexlink | kQRegLocalMachine, 3));
    QRegFlush();
    EXPECT_EQ(ReadAll(root_ + "/shared/Corvalde/com.corvalde.K.prefs"), "#Local Machine\\K\\N\n1\n");
    EXPECT_EQ(ReadAll(root_ + "/shared/Nexlink/com.corvalde.K.prefs"), "#Nexlink\\K\\N\n2\n");
    EXPECT_EQ(ReadAll(root_ + "/shared/Nexlink/com.corvalde.L.prefs"), "#Nexlink\\L\\N\n3\n");
    // Covers folders as well as files. The bit tested is write permission for others.
    for (const std::string& path : FilesBelow(root_ + "/shared")) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0002, 0u) << path;
    }
    // The request to open the folders to everyone is skipped, once a flush.
    EXPECT_EQ(std::count_if(g_log.begin(), g_log.end(),
                            [](const std::string& l) { return l.find("writable by everyone") != std::string::npos; }),
              1);
    // The same key and name hold 1 under one root and 2 under another, and nothing under the user
    // root, so roots do not fall back to each other.
    int32_t number = 0;
    EXPECT_TRUE(QRegLoadValue("K", "N", kQRegNexlink, &number));
    EXPECT_EQ(number, 2);
    EXPECT_FALSE(QRegLoadValue("K", "N", kQRegCurrentUser, &number));
}

TEST_F(QRegStore, RootWithoutAFolderIsRefusedAndItsGroupsAreNotWritten)
{
    static std::string shared;
    // Assigned apart from its declaration, because a static initializer runs once and a repeated
    // test has a new folder.
    shared = root_ + "/shared";
    // Static, as its address is handed over and TearDown still flushes with this source in place,
    // after the test body has returned.
    static const Corvalde::Platform::SpecialFolderSource noPreferences{
        [](Corvalde::Platform::SpecialFolder folder, bool, char* out, std::size_t size) {
            // Reports no folder for the other kinds, and none when path and terminator do not fit,
            // which keeps the strcpy below within bounds.
            if (folder != Corvalde::Platform::SpecialFolder::MachineShared || shared.size() + 1 > size) return false;
            fs::create_directories(shared);
            std::strcpy(out, shared.c_str());
            return true;
        }};
    // A machine file that also holds a value of the user root.
    fs::create_directories(shared + "/Corvalde");
    std::ofstream(shared + "/Corvalde/com.corvalde.K.prefs") << "#Current User\\K\\U\n1\n#Local Machine\\K\\M\n2\n";
    Corvalde::Platform::SetSpecialFoldersForTesting(&noPreferences);

    EXPECT_FALSE(QRegSaveValue("K", "N", kQRegCurrentUser, 1));
    int32_t number = 0;
    EXPECT_FALSE(QRegLoadValue("K", "N", kQRegCurrentUser, &number));
    // Reading this value loads the whole file, so the user record U is in memory too when the
    // flush comes.
    EXPECT_TRUE(QRegLoadValue("K", "M", kQRegLocalMachine, &number));
    g_log.clear();
    QRegFlush();
    // U has no folder to go to, so the rewrite leaves it out and keeps the machine record.
    EXPECT_EQ(ReadAll(shared + "/Corvalde/com.corvalde.K.prefs"), "#Local Machine\\K\\M\n2\n");
    EXPECT_FALSE(g_log.empty());
    EXPECT_FALSE(fs::exists(root_ + "/config"));
    // This is the path that would result from joining an empty folder name with the file name.
    EXPECT_FALSE(fs::exists("/com.corvalde.K.prefs"));
}

TEST_F(QRegStore, AFileReadTwiceIsNotAndItsOwnRecordsWin)
{
    // The second record of A carries a value line that looks like a record.
    WriteUserFile("K",
                  "$Current User\\K\\A\none\n"
                  "$Current User\\K\\A\n$Current User\\K\\B\n"
                  "two\n"
                  "#Current User\\K\\N\n12x\n"
                  "#Current User\\K\\M\n-7\n"
                  "$" + std::string(20000, 'p') + "\n$Current User\\K\\C\nlost\n");
    // The first record of a path wins; "two" does not replace "one".
    EXPECT_EQ(LoadString("K", "A"), "one");
    // Records are read as pairs of lines, so the line that looks like a header for B is used up as
    // the value of the second A.
    EXPECT_EQ(LoadString("K", "B"), "<missing>");
    int32_t number = 0;
    // A number must fill its line: "12x" is not read as 12.
    EXPECT_FALSE(QRegLoadValue("K", "N", kQRegCurrentUser, &number));
    EXPECT_TRUE(QRegLoadValue("K", "M", kQRegCurrentUser, &number));
    EXPECT_EQ(number, -7);
    // The line of 20001 characters ends what can be read from this file, so the record after it is
    // lost.
    EXPECT_EQ(LoadString("K", "C"), "<missing>");
    // Five loads have passed, two of them for names not found, and there is one message: a miss
    // does not make the store read the file again.
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find(UserFile("K")), std::string::npos) << g_log[0];

    // A value saved before the file is read keeps its own record.
    QRegFlush();
    WriteUserFile("K", "$Current User\\K\\A\nfile\n$Current User\\K\\B\nfile\n");
    ASSERT_TRUE(QRegSaveString("K", "A", kQRegCurrentUser, "mine"));
    // This load reads the file and merges it: A keeps the unsaved "mine", and B, unknown so far,
    // is taken over.
    EXPECT_EQ(LoadString("K", "A"), "mine");
    EXPECT_EQ(LoadString("K", "B"), "file");
}

TEST_F(QRegStore, FailedFlushKeepsTheOldFile)
{
    namespace File = Corvalde::File;
    using Corvalde::Test::FaultLayer;
    const struct {
        const char* what;
        void (*arm)();
    } faults[] = {
        {"first write fails", [] { FaultLayer::FailNth(File::kOpWrite, 1); }},
        {"later write fails", [] { FaultLayer::FailNth(File::kOpWrite, 2); }},
        {"short write", [] { FaultLayer::ShortTransfer(File::kOpWrite, 1, 10); }},
        {"sync fails", [] { FaultLayer::FailNth(File::kOpFlush, 1); }},
        {"new file cannot be made", [] { FaultLayer::FailFrom(File::kOpOpen, 1, 4, ".temp"); }},
    };
    // Big enough for more than one write.
    const std::string big(200000, 'b');
    ASSERT_TRUE(QRegSaveString("K", "A", kQRegCurrentUser, "old"));
    ASSERT_TRUE(QRegSaveString("K", "Big", kQRegCurrentUser, big.c_str()));
    QRegFlush();
    const std::string before = ReadAll(UserFile("K"));
    Corvalde::Test::FaultScope scope;
    for (const auto& fault : faults) {
        // The fault is armed after the save and reset right after the flush, so it strikes the
        // flush alone and not the checks that read the file.
        ASSERT_TRUE(QRegSaveString("K", "A", kQRegCurrentUser, "new")) << fault.what;
        fault.arm();
        g_log.clear();
        QRegFlush();
        FaultLayer::Reset();
        ASSERT_EQ(g_log.size(), 1u) << fault.what;
        EXPECT_NE(g_log[0].find("keeps its old values"), std::string::npos) << g_log[0];
        EXPECT_EQ(ReadAll(UserFile("K")), before) << fault.what;
        // No half-written new file may stay beside the old one.
        EXPECT_EQ(FilesBelow(UserFolder()), std::vector<std::string>{UserFile("K")}) << fault.what;
        // The failed flush gave up "new" as well, so the load goes back to the file. A caller has
        // to save again to retry, as the end of this test does.
        EXPECT_EQ(LoadString("K", "A"), "old") << fault.what;
        QRegFlush();
    }
    // And without a fault the new value lands.
    ASSERT_TRUE(QRegSaveString("K", "A", kQRegCurrentUser, "new"));
    QRegFlush();
    EXPECT_EQ(LoadString("K", "A"), "new");
}

TEST_F(QRegStore, AliasPathResolvesToWhatExists)
{
    const std::string target = root_ + "/Game Folder";
    fs::create_directories(target);
    uint8_t record[512];
    const std::size_t size = Corvalde::Platform::MakeAliasRecord("Disk", target.c_str(), record, sizeof record);
    ASSERT_GT(size, 0u);
    ASSERT_TRUE(QRegSaveData("Game", "Install", kQRegLocalMachine, record, static_cast<uint32_t>(size)));
    // The same record with its last byte cut off, to be refused when it is resolved.
    ASSERT_TRUE(QRegSaveData("Game", "Broken", kQRegLocalMachine, record, static_cast<uint32_t>(size - 1)));
    ASSERT_TRUE(QRegSaveString("Game", "Text", kQRegLocalMachine, "/tmp"));
    QRegFlush();

    char path[1024] = "x";
    EXPECT_TRUE(QRegLoadAliasPath("Game", "Install", kQRegLocalMachine, path, sizeof path));
    EXPECT_EQ(path, target);
    // Too small for the target path. Unlike the plain loads, a failure here empties the buffer, so
    // the "x" is gone.
    char small[8] = "x";
    EXPECT_FALSE(QRegLoadAliasPath("Game", "Install", kQRegLocalMachine, small, sizeof small));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(QRegLoadAliasPath("Game", "Broken", kQRegLocalMachine, path, sizeof path));
    // The text names a folder, but it is stored as a string, and alias paths are taken from data
    // values.
    EXPECT_FALSE(QRegLoadAliasPath("Game", "Text", kQRegLocalMachine, path, sizeof path));
    // The record itself is unchanged; with its folder removed it no longer resolves.
    fs::remove(target);
    EXPECT_FALSE(QRegLoadAliasPath("Game", "Install", kQRegLocalMachine, path, sizeof path));
    EXPECT_STREQ(path, "");
}

TEST_F(QRegStore, ThreadsShareTheStore)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Threads 0 and 2 share key T0, 1 and 3 share T1, so two threads work on each file.
            // Names start with the thread number, so no thread overwrites another's value and each
            // must read back its own i.
            const std::string key = "T" + std::to_string(t % 2);
            for (int i = 0; i < 200; ++i) {
                const std::string name = std::to_string(t) + "." + std::to_string(i);
                QRegSaveValue(key.c_str(), name.c_str(), kQRegCurrentUser, i);
                int32_t number = -1;
                QRegLoadValue(key.c_str(), name.c_str(), kQRegCurrentUser, &number);
                EXPECT_EQ(number, i);
                // Each thread flushes at 0, 50, 100 and 150. One may fall between another thread's
                // save and load, which then has to find the value in the file.
                if (i % 50 == 0) QRegFlush();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    QRegFlush();
    int32_t number = -1;
    // The last value of thread 3, whose key is T1 because 3 % 2 is 1.
    EXPECT_TRUE(QRegLoadValue("T1", "3.199", kQRegCurrentUser, &number));
    EXPECT_EQ(number, 199);
}
