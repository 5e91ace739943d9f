/*
 * Drives the "TestItem" operation against a repack target held in the global installer state. The
 * fixture registers the operation and builds items from attribute lists through the registry's
 * factory. One test covers the refusals; the other takes five items through ConflictCheck,
 * CreateAllObjects and Execute, releases the target, commits and reads the installed files back.
 * The items find the target through GetInstallerState(), so it has to be set before the first
 * ConflictCheck.
 */
#include "TestItem.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/FileOperation.h"
#include "Engine/OperationRegistry.h"
#include "Platform/FinderInfo.h"
#include "RepackTargetFixture.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;
using Testing::TempFolder;

class RepackTargetTestItem : public Testing::RepackTargetFixture {
protected:
    RepackTargetTestItem() { Testing::RegisterTestItem(); }
    // The target sits in global state, so a test that stops early at an ASSERT would otherwise
    // hand it on to the next test.
    ~RepackTargetTestItem() override { GetInstallerState().ReleaseRepackTarget(); }

    std::unique_ptr<FileOperation> Make(InstallerResult& result, std::vector<const char*> pairs)
    {
        // The factory gets a flat name, value, name, value array without a count, so the null
        // marks its end. The list is taken by value, which leaves the caller's copy unchanged.
        pairs.push_back(nullptr);
        const StartFactory* factory = OperationRegistry::FindStartFactory("TestItem");
        EXPECT_NE(factory, nullptr);
        FileOperation* out = nullptr;
        (*factory)(result, &out, pairs.data());
        return std::unique_ptr<FileOperation>(out);
    }
    std::unique_ptr<FileOperation> Make(std::vector<const char*> pairs)
    {
        InstallerResult result;
        std::unique_ptr<FileOperation> item = Make(result, std::move(pairs));
        EXPECT_EQ(result.code, 0) << S(result.message);
        EXPECT_EQ(item->Validate().code, 0);
        return item;
    }
};

TEST_F(RepackTargetTestItem, RefusesBadAttributesAndWorksOnlyWithATarget)
{
    // These pass the factory and fail only in Validate: no "to", both "text" and "data", and
    // neither of the two.
    const std::vector<std::vector<const char*>> kRefused = {
        {"text", "x"}, {"to", "a", "text", "x", "data", "y"}, {"to", "a"}};
    for (const auto& pairs : kRefused) {
        InstallerResult result;
        std::unique_ptr<FileOperation> item = Make(result, pairs);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(item->Validate().code, kResultError);
    }
    // An unreadable number and an unknown attribute are refused earlier, by the factory itself.
    const std::vector<std::vector<const char*>> kBadValues = {
        {"to", "a", "text", "x", "chunk", "many"}, {"to", "a", "text", "x", "colour", "red"}};
    for (const auto& pairs : kBadValues) {
        InstallerResult result;
        Make(result, pairs);
        EXPECT_EQ(result.code, kResultError);
    }

    std::unique_ptr<FileOperation> item = Make({"to", "a", "text", "x"});
    EXPECT_EQ(item->GetJobSyncFlags(), kJobSyncBefore);
    // No target is set here, so each of the four steps has to fail by itself and name the missing
    // target in its message.
    for (InstallerResult result : {item->ConflictCheck(), item->Preflight(), item->Execute(), item->Postflight()}) {
        EXPECT_EQ(result.code, kResultError);
        EXPECT_NE(S(result.message).find("current repack target"), std::string::npos);
    }
}

TEST_F(RepackTargetTestItem, WritesThroughTheCurrentTarget)
{
    // The literal holds a NUL, so its length is passed explicitly. The escapes are octal: \10 and
    // \11 are 8 and 9, which gives the ten bytes 0 to 9.
    const std::string data = folder.Write("source.bin", std::string("\0\1\2\3\4\5\6\7\10\11", 10));
    std::vector<std::unique_ptr<FileOperation>> items;
    // The text has 21 characters, so a chunk of 3 divides it into exactly seven writes' worth of
    // data.
    items.push_back(Make({"to", "Docs\\ReadMe.txt", "text", "seven chunks of three", "chunk", "3"}));
    // This item's own options win over the TEXTttxt that the target is made with below.
    items.push_back(Make({"to", "bin", "data", data.c_str(), "options", "type_and_creator/APPLGAME"}));
    items.push_back(Make({"to", "empty", "text", ""}));
    items.push_back(Make({"to", "cut", "text", "short", "size", "0x100", "flags", "0x400"}));
    items.push_back(Make({"to", "dropped", "text", "never kept", "abort", "1"}));
    GetInstallerState().SetRepackTarget(MakeTarget("type_and_creator/TEXTttxt"));
    for (const auto& item : items) ASSERT_EQ(item->ConflictCheck().code, 0);
    ResultList results;
    ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
    for (const auto& item : items) {
        InstallerResult result = item->Execute();
        EXPECT_EQ(result.code, 0) << S(result.message);
    }
    // Space is counted in 4096-byte blocks, not in file lengths: 12288 bytes for the five items.
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, 3u * 4096u);
    EXPECT_EQ(GetInstallerState().ReleaseRepackTarget().code, 0);
    Commit();

    EXPECT_EQ(TempFolder::Read(Installed("Docs/ReadMe.txt")), "seven chunks of three");
    EXPECT_EQ(TempFolder::Read(Installed("bin")), TempFolder::Read(data));
    EXPECT_EQ(TempFolder::Read(Installed("cut")), "short");
    EXPECT_EQ(TempFolder::Read(Installed("dropped")), "");
    const char* const kTypes[][2] = {{"Docs/ReadMe.txt", "TEXTttxt"}, {"bin", "APPLGAME"}};
    for (const auto& type : kTypes) {
        Platform::FinderInfoRecord record{};
        ASSERT_TRUE(Platform::ReadFinderInfo(Installed(type[0]).c_str(), record));
        // The record starts with the four-character type followed by the four-character creator,
        // so APPLGAME is type APPL and creator GAME.
        EXPECT_EQ(std::string(record.begin(), record.begin() + 8), type[1]) << type[0];
    }
}

}  // namespace
}  // namespace Corvalde::Installer
