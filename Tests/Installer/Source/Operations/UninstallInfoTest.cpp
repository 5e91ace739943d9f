/*
 * Tests UninstallInfo, which holds how an installed item is to be uninstalled and an optional
 * question for the user. It is taken from a script keyword, validated separately for folders and
 * files, and turned into XML attribute text. The three tests follow that path and use tables whose
 * rows are independent, since a new object is made for each.
 */
#include "Engine/UninstallInfo.h"

#include <string>

#include <gtest/gtest.h>

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Keywords are compared in full: a capital letter, a trailing space or an unexpanded symbol makes
// them unknown.
TEST(OperationsUninstallInfo, KeywordsMatchExactlyAndAnUnknownOneLeavesNormal)
{
    struct Case {
        const char* text;
        uint32_t type;
        bool ok;
    };
    const Case kCases[] = {
        {"normal", UninstallInfo::kNormal, true},   {"skip", UninstallInfo::kSkip, true},
        {"defer", UninstallInfo::kDefer, true},     {"recursive", UninstallInfo::kRecursive, true},
        {"Recursive", UninstallInfo::kNormal, false}, {"skip ", UninstallInfo::kNormal, false},
        {"", UninstallInfo::kNormal, false},        {"{Type}", UninstallInfo::kNormal, false},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.text);
        // Starts from a type other than normal, so a rejected keyword is seen to set the type back
        // to normal instead of leaving it alone.
        UninstallInfo info(UninstallInfo::kDefer);
        const InstallerResult result = info.SetUninstallType(item.text);
        EXPECT_EQ(info.type, item.type);
        if (item.ok) {
            EXPECT_EQ(result.code, kResultSuccess);
            continue;
        }
        EXPECT_EQ(result.code, kResultError);
        // The rejected text must appear in quotes in the message, which keeps a stray space such
        // as in "skip " visible.
        EXPECT_NE(S(result.message).find(std::string("Unrecognized uninstall type \"") + item.text + "\"."),
                  std::string::npos)
            << S(result.message);
        EXPECT_NE(S(result.message).find("(UninstallInfo::SetUninstallType)"), std::string::npos);
    }
    UninstallInfo info;
    // A null keyword is reported as an error, just like an unknown one.
    EXPECT_EQ(info.SetUninstallType(nullptr).code, kResultError);
}

// A question goes with the recursive type alone, and that type is for folders alone. So "Keep?" on
// a normal entry fails both validations, while on a recursive one it fails just for files, because
// of the type.
TEST(OperationsUninstallInfo, ValidationsForFoldersAndFiles)
{
    struct Case {
        uint32_t type;
        const char* message;
        const char* folderError;  // null: valid
        const char* fileError;
    };
    const Case kCases[] = {
        {UninstallInfo::kNormal, "", nullptr, nullptr},
        {UninstallInfo::kDefer, "", nullptr, nullptr},
        {UninstallInfo::kRecursive, "", nullptr, "You can only use recursive uninstallation on folders."},
        {UninstallInfo::kRecursive, "Keep?", nullptr, "You can only use recursive uninstallation on folders."},
        {UninstallInfo::kNormal, "Keep?", "(such as \"Keep?\") to a recursively uninstalled folder.",
         "(such as \"Keep?\") to a recursively uninstalled folder."},
        {UninstallInfo::kSkip, "Keep?", "(UninstallInfo::ValidateForFolder)", "(UninstallInfo::ValidateForFile)"},
    };
    for (const Case& item : kCases) {
        // The type is added to the trace because several rows share the same message.
        SCOPED_TRACE(std::to_string(item.type) + " " + item.message);
        UninstallInfo info(item.type);
        info.optionMessage = item.message;
        const InstallerResult folder = info.ValidateForFolder();
        const InstallerResult file = info.ValidateForFile();
        EXPECT_EQ(folder.code, item.folderError ? kResultError : kResultSuccess);
        EXPECT_EQ(file.code, item.fileError ? kResultError : kResultSuccess);
        // The expected text is a fragment, and a null one cannot be searched for, so valid rows
        // stop at the code check.
        if (item.folderError) {
            EXPECT_NE(S(folder.message).find(item.folderError), std::string::npos) << S(folder.message);
        }
        if (item.fileError) {
            EXPECT_NE(S(file.message).find(item.fileError), std::string::npos) << S(file.message);
        }
    }
}

// Normal is the default and prints nothing, even with a message set. Special characters in the
// message are escaped, while braces and percent signs stay as they are.
TEST(OperationsUninstallInfo, AttributeTextsEscapeTheMessage)
{
    struct Case {
        uint32_t type;
        const char* message;
        const char* text;
    };
    const Case kCases[] = {
        {UninstallInfo::kNormal, "", ""},
        {UninstallInfo::kNormal, "ignored", ""},
        {UninstallInfo::kSkip, "", "type=\"skip\""},
        {UninstallInfo::kDefer, "", "type=\"defer\""},
        {UninstallInfo::kRecursive, "", "type=\"recursive\""},
        {UninstallInfo::kRecursive, "Keep \"saves\" & <mods>?",
         "type=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; &lt;mods&gt;?\""},
        {UninstallInfo::kRecursive, "{Braces} 100%s", "type=\"recursive\" option_message=\"{Braces} 100%s\""},
    };
    for (const Case& item : kCases) {
        UninstallInfo info(item.type);
        info.optionMessage = item.message;
        EXPECT_EQ(S(info.GetXMLAttributes()), item.text);
    }
    // No length limit: an escaped message five times its length stays whole.
    UninstallInfo info(UninstallInfo::kRecursive);
    info.optionMessage = STL::String(std::string(2000, '&').c_str());
    // The message of 2000 ampersands takes 2000 * 5 = 10000 characters once escaped; the rest is
    // the attribute text with empty quotes.
    EXPECT_EQ(info.GetXMLAttributes().size(), std::string("type=\"recursive\" option_message=\"\"").size() + 10000);
}

}  // namespace
}  // namespace Corvalde::Installer
