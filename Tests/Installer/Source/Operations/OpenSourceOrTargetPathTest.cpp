// The source and target scopes: their attributes, the folder each location
// resolves to, the phases that set and clear the folders, and scopes that
// do not nest.
#include "Operations/OpenSourceOrTargetPath.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Engine/PlatformHooks.h"
#include "Operations/OpenBasePath.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

// Follows the source, target and base path scopes from single attributes up to whole parsed
// scripts. The attribute tests build operations through Make and read their location number, while
// the folder tests run a phase and read the folder it left in the shared InstallerState. Folder
// fields are filled with "stale" first, so a field that was not touched can be told from one that
// was set to empty. Hooks and registry entries are global too, so the fixtures undo them in
// TearDown.
template <class T>
std::unique_ptr<T> Make(InstallerResult& result, std::vector<const char*> pairs)
{
    // The attributes are one flat run of names and values ended by a null pointer. The vector is
    // taken by value, so the terminator goes into a copy and a table row can be used again for the
    // other scope.
    pairs.push_back(nullptr);
    FileOperation* out = nullptr;
    CreateWithAttributes<T>(result, &out, pairs.data());
    // Ownership is taken before the cast, so an operation of an unexpected type is deleted and the
    // caller gets null. When the cast succeeds, release() hands the object over, leaving a single
    // owner.
    std::unique_ptr<FileOperation> owned(out);
    T* made = dynamic_cast<T*>(out);
    if (made != nullptr) owned.release();
    return std::unique_ptr<T>(made);
}

// Each location hook answers with its own name, so a location that asks the
// wrong hook shows; the platform's other steps keep the stand-in's answers.
class NamedHooks : public StandInPlatformHooks {
public:
    // The answers also differ in how they end: no separator, a backslash, a slash, or nothing at
    // all. That lets the same hooks show when a separator is added.
    STL::String GetDesktopFolder() override { return "/hooks/desktop"; }
    STL::String GetMyDocumentsFolder() override { return "/hooks/documents\\"; }
    STL::String GetStartMenuFolder() override { return "/hooks/start_menu"; }
    STL::String GetStartMenuUserFolder() override { return "/hooks/start_menu_user"; }
    STL::String GetStartMenuUserRootFolder() override { return "/hooks/start_menu_user_root"; }
    STL::String GetAppDataUserFolder() override { return "/hooks/appdata_user/"; }
    STL::String GetAppDataCommonFolder() override { return ""; }
};

class OperationsPathScopes : public Testing::OperationsTest {
protected:
    void TearDown() override
    {
        // Hooks set by a test are locals of its body and are already destroyed when TearDown runs.
        // The pointer is dropped before the base class cleans up, so nothing there can call
        // through it.
        SetPlatformHooks(nullptr);
        OperationsTest::TearDown();
    }
};

TEST_F(OperationsPathScopes, AttributesSetTheLocation)
{
    struct Case {
        std::vector<const char*> pairs;
        // 0 means that no location was accepted; the keywords map to 1 through 10.
        int32_t location;
        int32_t code;
        const char* message;
    };
    // Errors do not stop the parse. In the last row "path" is refused with code 3, yet the
    // "location" after it is still read and gives 2, and the error stays in the result.
    const Case kCases[] = {
        {{}, 0, 0, ""},
        {{"location", "root"}, 1, 0, ""},
        {{"location", "user"}, 2, 0, ""},
        {{"location", "uninstall"}, 3, 0, ""},
        {{"location", "desktop"}, 4, 0, ""},
        {{"location", "start_menu"}, 5, 0, ""},
        {{"location", "start_menu_user"}, 6, 0, ""},
        {{"location", "start_menu_user_root"}, 7, 0, ""},
        {{"location", "my_documents_user"}, 8, 0, ""},
        {{"location", "appdata_user"}, 9, 0, ""},
        {{"location", "appdata_common"}, 10, 0, ""},
        {{"destination", "desktop"}, 4, 0, ""},
        {{"destination", "appdata_common"}, 10, 0, ""},
        // The later of the two synonyms wins.
        {{"location", "user", "destination", "desktop"}, 4, 0, ""},
        {{"destination", "desktop", "location", "root"}, 1, 0, ""},
        // Keywords match exactly and are never expanded; a refused one
        // leaves the location as it was.
        {{"location", "Desktop"}, 0, 3, "Unrecognized location \"Desktop\". (OpenSourceOrTargetPath::SetLocation)"},
        {{"location", "user", "destination", "home"},
         2,
         3,
         "Unrecognized location \"home\". (OpenSourceOrTargetPath::SetLocation)"},
        {{"location", "{Where}"}, 0, 3, "Unrecognized location \"{Where}\". (OpenSourceOrTargetPath::SetLocation)"},
        {{"location", " user"}, 0, 3, "Unrecognized location \" user\". (OpenSourceOrTargetPath::SetLocation)"},
        {{"location", ""}, 0, 3, "Unrecognized location \"\". (OpenSourceOrTargetPath::SetLocation)"},
        // Unknown and case-differing names.
        {{"Location", "user"}, 0, 3, "Unrecognized attribute \"Location\". (AttributeParser::Parse)"},
        {{"path", "x", "location", "user"}, 2, 3, "Unrecognized attribute \"path\". (AttributeParser::Parse)"},
    };
    // If keywords were expanded, {Where} would turn into the valid "user" and give location 2. The
    // row expects a refusal that still shows the braces.
    Global::Symbols().Set("Where", "user");
    for (const Case& item : kCases) {
        // Source and target scopes must give the same location, code and message for every row.
        for (int scope = 0; scope < 2; ++scope) {
            SCOPED_TRACE(testing::Message() << (scope == 0 ? "source " : "target ") << (&item - kCases));
            InstallerResult result{kResultCancel, "stale"};
            std::unique_ptr<OpenSourceOrTargetPath> made;
            if (scope == 0) made = Make<OpenSourcePath>(result, item.pairs);
            else made = Make<OpenTargetPath>(result, item.pairs);
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(made->location, item.location);
            EXPECT_EQ(result.code, item.code);
            EXPECT_EQ(S(result.message), item.message);
        }
    }
}

TEST_F(OperationsPathScopes, EachLocationAsksItsOwnFolder)
{
    NamedHooks hooks;
    SetPlatformHooks(&hooks);
    InstallerState& state = GetInstallerState();
    state.installFolder = "/games/gamma";
    state.uninstallFolder = "\\games\\uninstall\\";
    struct Case {
        int32_t location;
        const char* folder;
    };
    // A backslash is appended unless the folder already ends in a backslash or a slash:
    // "/hooks/desktop" gains one, while "/hooks/documents\" and "/hooks/appdata_user/" stay as
    // they are. An empty folder stays empty, as location 10 shows.
    const Case kCases[] = {
        {1, ""},  // root: the paths that follow stand as they are
        {2, "/games/gamma\\"},
        {3, "\\games\\uninstall\\"},
        {4, "/hooks/desktop\\"},
        {5, "/hooks/start_menu\\"},
        {6, "/hooks/start_menu_user\\"},
        {7, "/hooks/start_menu_user_root\\"},
        {8, "/hooks/documents\\"},
        {9, "/hooks/appdata_user/"},
        {10, ""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.location);
        OpenTargetPath target;
        OpenSourcePath source;
        target.location = source.location = item.location;
        // Both fields start stale and the target runs first, so the check on sourcePath proves
        // that a target scope writes only its own folder.
        state.targetPath = state.sourcePath = "stale";
        EXPECT_EQ(target.Execute().code, 0);
        EXPECT_EQ(S(state.targetPath), item.folder);
        EXPECT_EQ(S(state.sourcePath), "stale");
        EXPECT_EQ(source.Execute().code, 0);
        EXPECT_EQ(S(state.sourcePath), item.folder);
    }

    // Values outside the table set nothing.
    for (int32_t location : {0, 11, -1}) {
        SCOPED_TRACE(location);
        OpenTargetPath target;
        target.location = location;
        state.targetPath = "stale";
        // Preflight resolves the folder just as Execute does, so a bad location is refused here
        // too, before targetPath is written.
        const InstallerResult result = target.Preflight();
        EXPECT_EQ(result.code, 3);
        EXPECT_EQ(S(result.message), "Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
        EXPECT_EQ(S(state.targetPath), "stale");
    }
}

TEST_F(OperationsPathScopes, WithNoInstallFolderTheInstallFolderLocationsAreEmpty)
{
    // The stand-in hooks, before an install folder was chosen.
    GetInstallerState().installFolder.clear();
    // An empty folder must not gain a separator, since a lone backslash would name the root of a
    // drive instead of no folder.
    for (int32_t location : {2, 5, 6, 7, 9, 10}) {
        SCOPED_TRACE(location);
        OpenTargetPath target;
        target.location = location;
        GetInstallerState().targetPath = "stale";
        EXPECT_EQ(target.Validate().code, 0);
        EXPECT_EQ(S(GetInstallerState().targetPath), "");
    }
}

TEST_F(OperationsPathScopes, ValidateWantsALocationAndThenSetsTheFolder)
{
    InstallerResult parsed;
    // The parse refuses "nowhere" but still hands back an operation, whose location stays 0.
    // Validate then has to refuse it a second time, and must do so before it changes the folder.
    std::unique_ptr<OpenTargetPath> refused = Make<OpenTargetPath>(parsed, {"location", "nowhere"});
    ASSERT_NE(refused, nullptr);
    GetInstallerState().targetPath = "stale";
    InstallerResult result = refused->Validate();
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Location not specified. Call support. (OpenSourceOrTargetPath::Validate)");
    EXPECT_EQ(S(GetInstallerState().targetPath), "stale");

    // Ends in a slash already, so the folder expected below is this same text with nothing
    // appended.
    GetInstallerState().installFolder = "/games/gamma/";
    std::unique_ptr<OpenSourcePath> source = Make<OpenSourcePath>(parsed, {"destination", "user"});
    result = source->Validate();
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_EQ(S(GetInstallerState().sourcePath), "/games/gamma/");
}

// Which phases set and clear which folder: "set" the scope's folder, "clear"
// empty, "-" untouched.
enum Phase { kValidate, kDiskSpace, kConflictCheck, kPreflight, kPreload, kExecute, kPostflight, kPhaseCount };

// Turns a phase index into the matching call, so that a table can be run in a loop. Postflight is
// the default case, which gives every index a return value.
InstallerResult RunPhase(FileOperation& operation, int phase)
{
    switch (phase) {
        case kValidate: return operation.Validate();
        case kDiskSpace: return operation.CalculateDiskSpaceAndInstallDuration();
        case kConflictCheck: return operation.ConflictCheck();
        case kPreflight: return operation.Preflight();
        case kPreload: return operation.Preload();
        case kExecute: return operation.Execute();
        default: return operation.Postflight();
    }
}

TEST_F(OperationsPathScopes, PhaseSlots)
{
    InstallerState& state = GetInstallerState();
    state.installFolder = "/games/gamma";
    struct Case {
        const char* name;
        // A factory instead of an object, so each phase runs on a fresh operation and cannot
        // profit from what an earlier phase did.
        std::unique_ptr<FileOperation> (*make)();
        // Points to the InstallerState member this operation is allowed to change, so one loop can
        // check all three folders.
        STL::String InstallerState::*field;
        const char* set;
        const char* phases[kPhaseCount];
    };
    // Source and target scopes act in every phase except the disk space one, whereas the base
    // scope acts only in Preload and Execute. Each closing operation works in the same phases as
    // its opening one.
    const Case kCases[] = {
        {"OpenSourcePath",
         [] {
             auto made = std::make_unique<OpenSourcePath>();
             // A location is needed because Validate and the folder lookup both refuse an
             // operation without one.
             made->location = OpenSourceOrTargetPath::kLocationUser;
             return std::unique_ptr<FileOperation>(std::move(made));
         },
         &InstallerState::sourcePath,
         "/games/gamma\\",
         {"set", "-", "set", "set", "set", "set", "set"}},
        {"OpenTargetPath",
         [] {
             auto made = std::make_unique<OpenTargetPath>();
             made->location = OpenSourceOrTargetPath::kLocationUser;
             return std::unique_ptr<FileOperation>(std::move(made));
         },
         &InstallerState::targetPath,
         "/games/gamma\\",
         {"set", "-", "set", "set", "set", "set", "set"}},
        {"CloseSourcePath",
         [] { return std::unique_ptr<FileOperation>(std::make_unique<CloseSourcePath>()); },
         &InstallerState::sourcePath,
         "",
         {"clear", "-", "clear", "clear", "clear", "clear", "clear"}},
        {"CloseTargetPath",
         [] { return std::unique_ptr<FileOperation>(std::make_unique<CloseTargetPath>()); },
         &InstallerState::targetPath,
         "",
         {"clear", "-", "clear", "clear", "clear", "clear", "clear"}},
        {"OpenBasePath",
         [] {
             auto made = std::make_unique<OpenBasePath>();
             // Set directly, without attribute parsing. The base path is stored as given, so
             // "Data" gets no separator, unlike the install folder above.
             made->path = "Data";
             return std::unique_ptr<FileOperation>(std::move(made));
         },
         &InstallerState::basePath,
         "Data",
         {"-", "-", "-", "-", "set", "set", "-"}},
        {"CloseBasePath",
         [] { return std::unique_ptr<FileOperation>(std::make_unique<CloseBasePath>()); },
         &InstallerState::basePath,
         "",
         {"-", "-", "-", "-", "clear", "clear", "-"}},
    };
    STL::String InstallerState::*const kFields[] = {&InstallerState::sourcePath, &InstallerState::basePath,
                                                     &InstallerState::targetPath};
    for (const Case& item : kCases) {
        for (int phase = 0; phase < kPhaseCount; ++phase) {
            SCOPED_TRACE(testing::Message() << item.name << " phase " << phase);
            std::unique_ptr<FileOperation> operation = item.make();
            // All three folders are made stale again before each phase, so a value left by the
            // previous phase cannot pass for a new one.
            for (STL::String InstallerState::*field : kFields) state.*field = "stale";
            const InstallerResult result = RunPhase(*operation, phase);
            EXPECT_EQ(result.code, 0);
            EXPECT_EQ(S(result.message), "");
            // "set" and "clear" need no separate handling, because the closing rows carry an empty
            // string in item.set. Only "-" expects the stale value to survive.
            const std::string expected = std::string(item.phases[phase]) == "-" ? "stale" : item.set;
            EXPECT_EQ(S(state.*item.field), expected);
            // The other folders are never touched.
            for (STL::String InstallerState::*field : kFields) {
                if (field != item.field) {
                    EXPECT_EQ(S(state.*field), "stale");
                }
            }
            // Scopes add no install time or disk space, so both stay at zero even after the disk
            // space phase.
            EXPECT_EQ(operation->weight, 0.0f);
            EXPECT_EQ(operation->byteCount, 0u);
        }
    }
}

// Adds the script operations to the registry, so that scripts parse into real opening and closing
// operations. The base fixture is set up first and torn down last.
class OperationsPathScopesParsed : public OperationsPathScopes {
protected:
    void SetUp() override
    {
        OperationsPathScopes::SetUp();
        OperationRegistry::Reset();
        RegisterScriptOperations();
    }
    void TearDown() override
    {
        OperationRegistry::Reset();
        OperationsPathScopes::TearDown();
    }
    // The parser lives only for this call; the operations it creates stay in the caller's list.
    InstallerResult Parse(const std::string& script, OperationList& list)
    {
        FileListParser parser(list);
        return parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    }
};

// Closing a scope empties its folder instead of bringing back the enclosing one. After the inner
// desktop target closes, targetPath is "" although the outer user target is still open, and it is
// filled again only when the next target opens.
TEST_F(OperationsPathScopesParsed, ScopesDoNotNest)
{
    Global::Symbols().Set("Sub", "Art");
    OperationList list;
    const InstallerResult parsed = Parse(
        "<then><target location=\"user\"><source destination=\"root\"><base path=\"Data\\{Sub}\">"
        "<target location=\"desktop\"></target></base></source>"
        "<target destination=\"user\"/></target></then>",
        list);
    ASSERT_EQ(parsed.code, 0) << S(parsed.message);
    // Five scope elements give an opening and a closing operation each, the self-closed target
    // included, and "then" adds none. The loop below relies on this count, because kAfter has
    // exactly ten rows.
    ASSERT_EQ(list.operations.size(), 10u);

    NamedHooks hooks;
    SetPlatformHooks(&hooks);
    InstallerState& state = GetInstallerState();
    state.installFolder = "/games/gamma";
    // Shows that the first target leaves the source alone, and that the root source then really
    // sets it to empty.
    state.sourcePath = "stale";
    // Target, source and base after each operation's Execute.
    const char* kAfter[][3] = {
        {"/games/gamma\\", "stale", ""},  {"/games/gamma\\", "", ""},   {"/games/gamma\\", "", "Data\\Art"},
        {"/hooks/desktop\\", "", "Data\\Art"}, {"", "", "Data\\Art"},  {"", "", ""},
        {"", "", ""},                     {"/games/gamma\\", "", ""},   {"", "", ""},
        {"", "", ""},
    };
    for (std::size_t i = 0; i < list.operations.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list.operations[i]->Execute().code, 0);
        EXPECT_EQ(S(state.targetPath), kAfter[i][0]);
        EXPECT_EQ(S(state.sourcePath), kAfter[i][1]);
        EXPECT_EQ(S(state.basePath), kAfter[i][2]);
    }
}

TEST_F(OperationsPathScopesParsed, AnUnknownLocationIsAParseError)
{
    OperationList list;
    const InstallerResult parsed = Parse("<then><target location=\"Desktop\"></target></then>", list);
    EXPECT_EQ(parsed.code, 3);
    // The message is searched for, not compared whole, so the parser is free to put other text
    // around it.
    EXPECT_NE(S(parsed.message).find("Unrecognized location \"Desktop\". (OpenSourceOrTargetPath::SetLocation)"),
              std::string::npos)
        << S(parsed.message);
}

}  // namespace
}  // namespace Corvalde::Installer
