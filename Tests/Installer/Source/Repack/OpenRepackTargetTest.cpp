/*
 * Drives the start and end tags of a repack block through parsing, validation and the six later
 * phases, and checks what each step leaves in the shared installer state. Start tags are built
 * through the registered factory, as the parser builds them. In each phase the start tag puts a
 * target into the state and the end tag takes it out again, so the tests that loop over the phases
 * must keep the two in step. A target left behind would make the next start tag fail as nested.
 */
#include "Repack/OpenRepackTarget.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/FileListParser.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Repack/CloseRepackTarget.h"
#include "Repack/FileTarget.h"
#include "Repack/ForkTarget.h"
#include "Repack/QPKTarget.h"
#include "Repack/RegisterRepackOperations.h"
#include "RepackTargetFixture.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

class RepackScope : public Testing::RepackTargetFixture {
protected:
    RepackScope()
    {
        // The refusal of an overlong path takes its first sentence from this localized text, which
        // the path length test compares in full.
        Global::InstallerLocalization().Set("PathTooLong", "The path is too long.");
        // The registry is global, so it is emptied before the repack operations are added and
        // again in the destructor; tests then neither see nor leave entries of others.
        OperationRegistry::Reset();
        RegisterRepackOperations();
    }
    ~RepackScope() override
    {
        // Some tests run a start tag without its end tag, for instance the one that ends after
        // Execute, so a target can still be in the state here.
        GetInstallerState().ReleaseRepackTarget();
        OperationRegistry::Reset();
    }

    // The start tag as the parser makes it, with its parse result.
    std::unique_ptr<OpenRepackTarget> Make(InstallerResult& result, std::vector<const char*> pairs)
    {
        // The factory gets a flat list of names and values and finds its end by the null pointer.
        pairs.push_back(nullptr);
        const StartFactory* factory = OperationRegistry::FindStartFactory("OpenRepackTarget");
        EXPECT_NE(factory, nullptr);
        // This stays null when there is no factory. The cast then gives null as well, and the
        // caller's own check fails instead of the process.
        FileOperation* out = nullptr;
        if (factory != nullptr) (*factory)(result, &out, pairs.data());
        return std::unique_ptr<OpenRepackTarget>(dynamic_cast<OpenRepackTarget*>(out));
    }
    // For tests in which the attributes are not the point: a parse error is reported here with its
    // message, and the operation is returned all the same.
    std::unique_ptr<OpenRepackTarget> Make(std::vector<const char*> pairs)
    {
        InstallerResult result;
        std::unique_ptr<OpenRepackTarget> open = Make(result, std::move(pairs));
        EXPECT_EQ(result.code, 0) << S(result.message);
        return open;
    }
    static RepackTarget* Current() { return GetInstallerState().GetRepackTarget(); }
};

using Phase = InstallerResult (FileOperation::*)();
// The name goes into the failure text, since a member pointer can't be printed usefully.
struct NamedPhase {
    const char* name;
    Phase phase;
};
// Every phase that walks the script after validation.
const NamedPhase kPhases[] = {
    {"disk space", &FileOperation::CalculateDiskSpaceAndInstallDuration},
    {"conflict check", &FileOperation::ConflictCheck},
    {"preflight", &FileOperation::Preflight},
    {"preload", &FileOperation::Preload},
    {"execute", &FileOperation::Execute},
    {"postflight", &FileOperation::Postflight},
};

TEST_F(RepackScope, TypesMatchExactlyAndAnUnknownTypeKeepsTheEarlierOne)
{
    struct Case {
        std::vector<const char*> pairs;
        int32_t type;
        int32_t parseCode;
    };
    // The match is case-sensitive, so "QPK" is refused with code 3. With "fork" and then "zip" the
    // first value is stored, the second is refused, and the type stays fork. No type at all is no
    // parse error; that is left to validation.
    const Case kCases[] = {
        {{"type", "qpk"}, OpenRepackTarget::kTypeQPK, 0},
        {{"type", "file"}, OpenRepackTarget::kTypeFile, 0},
        {{"type", "fork"}, OpenRepackTarget::kTypeFork, 0},
        {{"type", "QPK"}, OpenRepackTarget::kTypeNotGiven, 3},
        {{"type", "fork", "type", "zip"}, OpenRepackTarget::kTypeFork, 3},
        {{"type", ""}, OpenRepackTarget::kTypeNotGiven, 3},
        {{"container", "Data\\Base.qpk"}, OpenRepackTarget::kTypeNotGiven, 0},
    };
    for (const Case& c : kCases) {
        InstallerResult result;
        std::unique_ptr<OpenRepackTarget> open = Make(result, c.pairs);
        // A refused attribute still yields an operation, which is what allows its type to be read
        // after the error.
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->type, c.type) << c.pairs[1];
        EXPECT_EQ(result.code, c.parseCode) << c.pairs[1];
    }
    InstallerResult result;
    Make(result, {"type", "zip"});
    EXPECT_EQ(S(result.message), "Unrecognized repack type \"zip\". Call support. (OpenRepackTarget::SetRepackType)");
}

TEST_F(RepackScope, ValidationWantsATypeAndAnUninstallTypeForFiles)
{
    struct Case {
        std::vector<const char*> pairs;
        const char* message;  // empty: validation passes
    };
    // An unknown type such as "zip" leaves the type not given, so validation reports it just like
    // a missing one. Recursive uninstallation is refused because the block writes a file and not a
    // folder.
    const Case kCases[] = {
        {{"type", "file"}, ""},
        {{"type", "qpk", "container", "a.qpk", "uninstall", "skip"}, ""},
        {{"container", "a.qpk"}, "Repack type left unspecified. Call support. (OpenRepackTarget::Validate)"},
        {{"type", "zip"}, "Repack type left unspecified. Call support. (OpenRepackTarget::Validate)"},
        {{"type", "fork", "uninstall", "recursive"},
         "You can only use recursive uninstallation on folders. Call support. (UninstallInfo::ValidateForFile)"},
    };
    for (const Case& c : kCases) {
        InstallerResult parsed;
        std::unique_ptr<OpenRepackTarget> open = Make(parsed, c.pairs);
        ASSERT_NE(open, nullptr);
        const InstallerResult result = open->Validate();
        EXPECT_EQ(result.code, c.message[0] == '\0' ? 0 : 3) << c.message;
        EXPECT_EQ(S(result.message), c.message);
        // Validation makes no target.
        EXPECT_EQ(Current(), nullptr);
    }
    // The end tag validates alone, with no start tag before it.
    CloseRepackTarget close;
    EXPECT_EQ(close.Validate().code, 0);
}

TEST_F(RepackScope, EveryPhaseAfterValidationMakesAFreshTargetOfTheTypeAndTheEndTagReleasesIt)
{
    InstallerState& state = GetInstallerState();
    struct Kind {
        const char* type;
        // A captureless lambda converts to this pointer, so each row can carry its own cast to the
        // expected class.
        bool (*isKind)(RepackTarget*);
    };
    const Kind kKinds[] = {
        {"file", [](RepackTarget* t) { return dynamic_cast<FileTarget*>(t) != nullptr; }},
        {"fork", [](RepackTarget* t) { return dynamic_cast<ForkTarget*>(t) != nullptr; }},
        {"qpk", [](RepackTarget* t) { return dynamic_cast<QPKTarget*>(t) != nullptr; }},
    };
    for (const Kind& kind : kKinds) {
        std::unique_ptr<OpenRepackTarget> open = Make({"type", kind.type, "container", "Data\\Base.qpk"});
        CloseRepackTarget close;
        for (const NamedPhase& phase : kPhases) {
            SCOPED_TRACE(std::string(kind.type) + ", " + phase.name);
            // Both values are set anew before each phase, because the disk-space phase clears
            // them. Starting from 1 and 99 shows whether a phase has reset them or left them
            // alone.
            open->weight = close.weight = 1.0f;
            open->byteCount = close.byteCount = 99;
            // The start tag runs first and the end tag runs the same phase below, so every pass of
            // the loop begins with no target. That is what makes each target a fresh one.
            const InstallerResult opened = (open.get()->*phase.phase)();
            EXPECT_EQ(opened.code, 0) << S(opened.message);
            ASSERT_NE(Current(), nullptr);
            EXPECT_TRUE(kind.isKind(Current()));
            // Only an archive keeps a write-cache backup.
            EXPECT_EQ(state.repackBackupPath.empty(), std::string(kind.type) != "qpk");
            const InstallerResult closed = (close.*phase.phase)();
            EXPECT_EQ(closed.code, 0) << S(closed.message);
            EXPECT_EQ(Current(), nullptr);
            EXPECT_TRUE(state.repackBackupPath.empty());
            const bool diskPhase = phase.phase == &FileOperation::CalculateDiskSpaceAndInstallDuration;
            // The repack elements inside carry the weight and the bytes.
            EXPECT_EQ(open->weight, diskPhase ? 0.0f : 1.0f);
            EXPECT_EQ(close.byteCount, diskPhase ? 0u : 99u);
        }
    }
}

TEST_F(RepackScope, TheContainerIsJoinedToTheTargetFolderInSlashForm)
{
    InstallerState& state = GetInstallerState();
    struct Case {
        const char* target;
        const char* container;
        const char* path;
    };
    // The first two rows cover a separator on the folder only and on the container only; both must
    // give a single slash at the join. An empty folder adds no leading slash, so the path stays
    // relative.
    const Case kCases[] = {
        {"\\Applications\\Game\\", "Data\\Base.qpk", "/Applications/Game/Data/Base.qpk"},
        {"\\Applications\\Game", "\\Data\\Base.qpk", "/Applications/Game/Data/Base.qpk"},
        {"/Applications/Game/", "Data/Base.qpk", "/Applications/Game/Data/Base.qpk"},
        // The disk-space phase has no target folder yet.
        {"", "Data\\Base.qpk", "Data/Base.qpk"},
    };
    const STL::String kept = state.targetPath;
    for (const Case& c : kCases) {
        std::unique_ptr<OpenRepackTarget> open = Make({"type", "qpk", "container", c.container});
        // The folder is changed after the operation was made, so the path has to be built from the
        // state at the time of the call and not at parse time.
        state.targetPath = c.target;
        STL::String path;
        EXPECT_TRUE(open->GetContainerPath(path));
        EXPECT_EQ(S(path), c.path);
    }
    // The state outlives this test, so the folder it had is put back.
    state.targetPath = kept;

    // The archive's write-cache backup lies beside its working file.
    std::unique_ptr<OpenRepackTarget> open = Make({"type", "qpk", "container", "Data\\Base.qpk"});
    // No end tag follows, because the backup path is read below and closing would clear it; the
    // fixture's destructor releases the target.
    ASSERT_EQ(open->Execute().code, 0);
    STL::String container;
    ASSERT_TRUE(open->GetContainerPath(container));
    EXPECT_EQ(S(state.repackBackupPath),
              S(ToPosixPath(GetConflictManager().GetWorkingPath(1, container.c_str()))) + ".writeCacheBackup");
}

TEST_F(RepackScope, AContainerPathThatDoesNotFitIsRefusedAndNoTargetIsMade)
{
    InstallerState& state = GetInstallerState();
    const STL::String kept = state.targetPath;
    // Three characters once joined. With 1021 more from the first container the path has exactly
    // 1024 and fits; with 1022 it has 1025 and is refused.
    state.targetPath = "\\G\\";
    // "/G/" and the container, up to the 1024 characters a path may have.
    const std::string fits(1024 - 3, 'a');
    const std::string over(1024 - 2, 'a');
    std::unique_ptr<OpenRepackTarget> longest = Make({"type", "qpk", "container", fits.c_str()});
    STL::String path;
    EXPECT_TRUE(longest->GetContainerPath(path));
    EXPECT_EQ(path.size(), 1024u);
    // Longer than the limit by itself, whatever the folder is.
    const std::string huge(5000, 'b');
    for (const std::string& container : {over, huge}) {
        std::unique_ptr<OpenRepackTarget> open = Make({"type", "qpk", "container", container.c_str()});
        EXPECT_FALSE(open->GetContainerPath(path));
        // The length is checked again in each phase, and a refusal must leave neither a target nor
        // a backup path behind.
        for (const NamedPhase& phase : kPhases) {
            const InstallerResult result = (open.get()->*phase.phase)();
            EXPECT_EQ(result.code, 3) << phase.name;
            EXPECT_EQ(S(result.message), "The path is too long. Call support. (OpenRepackTarget::InternalExecute)");
            EXPECT_EQ(Current(), nullptr) << phase.name;
            EXPECT_TRUE(state.repackBackupPath.empty());
        }
    }
    state.targetPath = kept;
}

TEST_F(RepackScope, ANestedBlockIsRefusedAndTheCurrentTargetStaysForItsOwnEndTag)
{
    std::unique_ptr<OpenRepackTarget> outer = Make({"type", "qpk", "container", "Base.qpk"});
    // The inner block has another type than the outer one, so a wrongly replaced target would show
    // in the cast to QPKTarget below.
    std::unique_ptr<OpenRepackTarget> inner = Make({"type", "file"});
    CloseRepackTarget close;
    for (const NamedPhase& phase : kPhases) {
        ASSERT_EQ((outer.get()->*phase.phase)().code, 0) << phase.name;
        RepackTarget* current = Current();
        // This is a copy, to prove that the refused inner tag has not touched the outer archive's
        // backup path.
        const STL::String backup = GetInstallerState().repackBackupPath;
        const InstallerResult nested = (inner.get()->*phase.phase)();
        EXPECT_EQ(nested.code, 3) << phase.name;
        EXPECT_EQ(S(nested.message),
                  "Nested repack_into blocks are not allowed. Call support. (OpenRepackTarget::InternalExecute)");
        EXPECT_EQ(Current(), current);
        EXPECT_TRUE(dynamic_cast<QPKTarget*>(Current()) != nullptr);
        EXPECT_EQ(S(GetInstallerState().repackBackupPath), S(backup));
        // The end tag closes the outer block, so that the next phase can open it again.
        EXPECT_EQ((close.*phase.phase)().code, 0);
        EXPECT_EQ(Current(), nullptr);
    }
}

TEST_F(RepackScope, AnEndTagWithoutATargetSucceeds)
{
    CloseRepackTarget close;
    // A leftover path without a target: the end tag has to clear it even though there is nothing
    // to release. The first phase meets it; the others run with it already empty.
    GetInstallerState().repackBackupPath = "/x/Base.qpk.writeCacheBackup";
    for (const NamedPhase& phase : kPhases) {
        EXPECT_EQ((close.*phase.phase)().code, 0) << phase.name;
        EXPECT_EQ(Current(), nullptr);
        EXPECT_TRUE(GetInstallerState().repackBackupPath.empty());
    }
}

TEST_F(RepackScope, TheConflictCheckRegistersOnlyAnArchiveContainer)
{
    ConflictManager& manager = GetConflictManager();
    std::unique_ptr<OpenRepackTarget> archive = Make({"type", "qpk", "container", "Data\\Base.qpk"});
    ASSERT_EQ(archive->ConflictCheck().code, 0);
    STL::String container;
    ASSERT_TRUE(archive->GetContainerPath(container));
    // The archive's container is known to the conflict manager after pass 1, with object type 1.
    // The plain file below gives 0, so its container was not registered.
    EXPECT_EQ(manager.GetObjectTypeAfterPass(1, container.c_str()), 1u);
    // Released by hand because no end tag runs here; otherwise the second start tag would be
    // refused as a nested block.
    EXPECT_EQ(GetInstallerState().ReleaseRepackTarget().code, 0);

    std::unique_ptr<OpenRepackTarget> file = Make({"type", "file", "container", "Data\\Other.qpk"});
    ASSERT_EQ(file->ConflictCheck().code, 0);
    ASSERT_TRUE(file->GetContainerPath(container));
    EXPECT_EQ(manager.GetObjectTypeAfterPass(1, container.c_str()), 0u);
}

TEST_F(RepackScope, TheParserMakesBothClassesWithTheirFields)
{
    OperationList list;
    // The symbols are global. They are reset before Name is set and cleared at the end, so the
    // value does not reach other tests.
    Global::Symbols().Reset();
    Global::Symbols().Set("Name", "Base");
    // The symbol stands once in the container and once in the options, and must be replaced by
    // "Base" in both.
    const std::string script =
        "<then><repack_into type=\"qpk\" container=\"Data\\{Name}.qpk\" conflict=\"replace\" uninstall=\"skip\" "
        "options=\"delete_marker/{Name}\"></repack_into></then>";
    FileListParser parser(list);
    const InstallerResult parsed = parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    ASSERT_EQ(parsed.code, 0) << S(parsed.message);
    // One operation for the start tag and one for the end tag, in that order; the surrounding then
    // element adds none.
    ASSERT_EQ(list.operations.size(), 2u);
    auto* open = dynamic_cast<OpenRepackTarget*>(list.operations[0]);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->type, OpenRepackTarget::kTypeQPK);
    EXPECT_EQ(S(open->container), "Data\\Base.qpk");
    EXPECT_EQ(open->conflict.mode, ConflictResolution::kReplace);
    EXPECT_EQ(open->uninstall.type, UninstallInfo::kSkip);
    EXPECT_EQ(S(open->options), "delete_marker/Base");
    EXPECT_NE(dynamic_cast<CloseRepackTarget*>(list.operations[1]), nullptr);
    // Both tags ask for a job sync before they run, so the flag is checked on each of them.
    EXPECT_EQ(open->GetJobSyncFlags(), static_cast<uint32_t>(kJobSyncBefore));
    EXPECT_EQ(list.operations[1]->GetJobSyncFlags(), static_cast<uint32_t>(kJobSyncBefore));
    Global::Symbols().Clear();
}

}  // namespace
}  // namespace Corvalde::Installer
