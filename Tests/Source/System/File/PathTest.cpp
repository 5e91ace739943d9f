/*
 * Checks the path helpers that find, join and split names inside plain C strings, with no file
 * touched. Most tests walk a table of inputs and expected results, then try null arguments and
 * in-place use separately. Both '/' and '\' count as separators throughout. The size limits
 * include the terminating NUL, and output buffers are filled with old text first so that a result
 * that was never written shows up. Refusals are checked through the return value, the emptied
 * buffer and the last error, which is reset to 0 beforehand.
 */
#include "Corvalde/Sys/Path.h"

#include "Corvalde/Sys/FileStack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace File = Corvalde::File;

TEST(Path, FindFileNameAfterEitherSeparator)
{
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"C:\\Games\\Data\\file.txt", "file.txt"},
        {"/usr/lib/x.so", "x.so"},
        {"a/b\\c", "c"},
        {"plain", "plain"},
        {"dir/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(File::FindFileNameConst(c.path), c.name) << c.path;
        // The result must point into the path itself, not at a copy. For "a/b\c" that is offset 5
        // - 1 = 4, and for "dir/" it is offset 4, the path's own NUL.
        EXPECT_EQ(File::FindFileNameConst(c.path), c.path + std::strlen(c.path) - std::strlen(c.name));
    }
    // A null path yields an empty string rather than null, so callers can read the result without
    // a check.
    EXPECT_STREQ(File::FindFileNameConst(nullptr), "");
    EXPECT_STREQ(File::FindFileName(nullptr), "");
    char writable[] = "x\\y";
    EXPECT_EQ(File::FindFileName(writable), writable + 2);
}

TEST(Path, FindExtensionOfTheFileNameOnly)
{
    struct Case {
        const char* path;
        const char* extension;
    };
    const Case cases[] = {
        {"archive.tar.gz", "gz"},
        {"dir.d/README", ""},      // the folder's "." is not the name's
        {"dir.d\\README", ""},
        {".profile", "profile"},   // a leading "." starts the extension
        {"/home/u/.cfg", "cfg"},
        {"name.", ""},
        {"noext", ""},
    };
    for (const Case& c : cases) {
        // Only the last "." of the file name counts: "archive.tar.gz" has 14 characters and its
        // extension "gz" starts at offset 12.
        EXPECT_STREQ(File::FindExtensionConst(c.path), c.extension) << c.path;
        // Always a pointer into the path itself, the NUL when there is none.
        EXPECT_EQ(File::FindExtensionConst(c.path), c.path + std::strlen(c.path) - std::strlen(c.extension));
    }
    EXPECT_STREQ(File::FindExtensionConst(nullptr), "");
    char writable[] = "a.b";
    EXPECT_EQ(File::FindExtension(writable), writable + 2);
}

TEST(Path, AddTrailingSeparator)
{
    struct Case {
        const char* path;
        std::size_t size;
        char separator;
        const char* result;
    };
    // A separator of '\0' lets the path choose: its first separator is used, or '/' when it has
    // none. The size caps the result with its NUL, so "abc" with size 2 keeps only index 0 for the
    // separator and index 1 for the NUL, giving "/".
    const Case cases[] = {
        {"", 8, '\0', "/"},
        {"", 8, '\\', "\\"},
        {"a\\b", 8, '\0', "a\\b\\"},        // the first separator in the path
        {"a/b\\c", 8, '\0', "a/b\\c/"},
        {"dir", 8, '\0', "dir/"},
        {"dir/", 8, '/', "dir/"},            // already there
        {"dir\\", 8, '/', "dir/"},           // the other one is replaced
        {"a/b\\", 8, '\0', "a/b/"},
        {"abcdefg", 8, '/', "abcdef/"},      // full buffer: the last character gives way
        {"abc", 2, '/', "/"},
        {"abc", 1, '/', "abc"},              // below 2: nothing
        {"abc", 0, '/', "abc"},
    };
    for (const Case& c : cases) {
        // The real storage is larger than every size passed in, so a path longer than its claimed
        // size, such as "abc" with size 1, can still be set up.
        char buffer[16];
        std::strcpy(buffer, c.path);
        File::AddTrailingSeparator(buffer, c.size, c.separator);
        EXPECT_STREQ(buffer, c.result) << c.path << " size " << c.size;
    }
    // Nothing is expected here beyond returning normally for a null buffer.
    File::AddTrailingSeparator(nullptr, 8, '/');
}

TEST(Path, JoinPathWritesEverySeparatorAsTheFirst)
{
    struct Case {
        const char* directory;
        const char* name;
        const char* result;
    };
    // The first separator in the directory decides the style of the whole result, the name's part
    // included; without one it is '/'. Separators where the two parts meet collapse into one, so
    // "/opt/game\" and "\/x" give "/opt/game/x".
    const Case cases[] = {
        {"C:\\Games", "Data/Sub/file", "C:\\Games\\Data\\Sub\\file"},
        {"/opt/game", "data\\x.bin", "/opt/game/data/x.bin"},
        {"/opt/game/", "/x", "/opt/game/x"},
        {"/opt/game\\", "\\/x", "/opt/game/x"},
        {"", "/\\name/y", "name/y"},         // empty directory: the name without its leading separators
        {nullptr, "name", "name"},
        {"dir", nullptr, "dir/"},
        {"dir", "", "dir/"},
        {"", "", ""},
        {"rel", "x", "rel/x"},
    };
    for (const Case& c : cases) {
        // The old text makes the case with two empty parts meaningful: an empty result has to be
        // written, not just left alone.
        char buffer[64] = "garbage";
        EXPECT_EQ(File::JoinPath(buffer, sizeof buffer, c.directory, c.name), buffer)
            << (c.directory ? c.directory : "(null)");
        EXPECT_STREQ(buffer, c.result);
    }
    EXPECT_EQ(File::JoinPath(nullptr, 64, "a", "b"), nullptr);

    // Joining onto the directory's own buffer.
    char inPlace[32] = "base\\dir";
    // Directory and destination are the same memory here, so the directory must not be cleared
    // before it is read. The '/' in "a/b" turns into '\' because the base uses that first.
    EXPECT_EQ(File::JoinPath(inPlace, sizeof inPlace, inPlace, "a/b"), inPlace);
    EXPECT_STREQ(inPlace, "base\\dir\\a\\b");
}

TEST(Path, JoinPathThatDoesNotFitGivesNothing)
{
    // "abc/defg" needs 9 bytes with its NUL.
    char buffer[16];
    EXPECT_EQ(File::JoinPath(buffer, 9, "abc", "defg"), buffer);
    EXPECT_STREQ(buffer, "abc/defg");
    // Size 8 is one byte short, 4 holds just "abc" and its NUL, and 1 holds the NUL alone. All
    // three must leave an empty string, not a shortened path.
    for (std::size_t size : {8u, 4u, 1u}) {
        std::strcpy(buffer, "garbage");
        // Resetting the error first proves that the 8 below comes from this call.
        File::SetLastError(0);
        EXPECT_EQ(File::JoinPath(buffer, size, "abc", "defg"), nullptr) << size;
        EXPECT_STREQ(buffer, "") << size;
        EXPECT_EQ(File::GetLastError(), 8u);
    }
    std::strcpy(buffer, "keep");
    EXPECT_EQ(File::JoinPath(buffer, 0, "abc", "defg"), nullptr);
    EXPECT_STREQ(buffer, "keep");  // size 0: nothing may be written

    // A directory that already ends in a separator needs no extra byte.
    EXPECT_EQ(File::JoinPath(buffer, 9, "abc/", "defg"), buffer);
    EXPECT_STREQ(buffer, "abc/defg");
    // Nor does one whose trailing separator is replaced.
    EXPECT_EQ(File::JoinPath(buffer, 9, "abc\\", "/defg"), buffer);
    // The leading '/' of the name is dropped, so the count is again 3 + 1 + 4 characters and the
    // NUL, exactly 9.
    EXPECT_STREQ(buffer, "abc\\defg");
}

TEST(Path, SplitPath)
{
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    };
    // The directory keeps its trailing separator, so directory plus name gives the path back.
    // Unlike joining, splitting leaves mixed separators as they are.
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b/", "c.txt"},
        {"C:\\x\\y", "C:\\x\\", "y"},
        {"a/b\\c", "a/b\\", "c"},
        {"dir/", "dir/", ""},   // ends in a separator: all directory
        {"name", "", "name"},
        {"/", "/", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        char directory[32] = "garbage";
        char name[32] = "garbage";
        EXPECT_TRUE(File::SplitPath(c.path, directory, sizeof directory, name, sizeof name)) << c.path;
        EXPECT_STREQ(directory, c.directory) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }

    char directory[8] = "garbage";
    char name[8] = "garbage";
    // A null path splits like an empty one: the call succeeds and both parts are emptied.
    EXPECT_TRUE(File::SplitPath(nullptr, directory, sizeof directory, name, sizeof name));
    EXPECT_STREQ(directory, "");
    EXPECT_STREQ(name, "");

    // Either part alone.
    std::strcpy(name, "garbage");
    // A null part with size 0 means the caller does not want it, and this is no failure for lack
    // of room.
    EXPECT_TRUE(File::SplitPath("/d/n", nullptr, 0, name, sizeof name));
    EXPECT_STREQ(name, "n");
    std::strcpy(directory, "garbage");
    EXPECT_TRUE(File::SplitPath("/d/n", directory, sizeof directory, nullptr, 0));
    EXPECT_STREQ(directory, "/d/");

    // Splitting over the path's own buffer.
    char path[32] = "some\\dir\\file";
    char own[32];
    // The directory part overwrites the path being split, so the name must still come out right.
    // "some\dir\file" keeps its first 9 characters.
    EXPECT_TRUE(File::SplitPath(path, path, sizeof path, own, sizeof own));
    EXPECT_STREQ(path, "some\\dir\\");
    EXPECT_STREQ(own, "file");
}

TEST(Path, SplitPathRefusesPartsThatDoNotFit)
{
    // "/abc/" needs 6 bytes, "name" 5.
    struct Case {
        std::size_t directorySize, nameSize;
        bool ok;
        const char* directory;
        const char* name;
    };
    // Each part is judged by its own size. With 5 and 5 the directory lacks one byte and is
    // emptied, yet the name is still delivered while the call reports failure.
    const Case cases[] = {
        {6, 5, true, "/abc/", "name"},
        {5, 5, false, "", "name"},
        {6, 4, false, "/abc/", ""},
        {1, 1, false, "", ""},
    };
    for (const Case& c : cases) {
        char directory[8] = "garbage";
        char name[8] = "garbage";
        File::SetLastError(0);
        EXPECT_EQ(File::SplitPath("/abc/name", directory, c.directorySize, name, c.nameSize), c.ok)
            << c.directorySize << "," << c.nameSize;
        EXPECT_EQ(File::GetLastError(), c.ok ? 0u : 8u);
        EXPECT_STREQ(directory, c.directory);
        EXPECT_STREQ(name, c.name);
    }
}
