#include "Engine/InstallerState.h"

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/Using.h"
#include "Engine/InstallerData.h"
#include "Engine/MessageFormat.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {

namespace {

bool IsChannel(int32_t channel)
{
    return channel >= 0 && channel < InstallerState::kChannelCount;
}

}  // namespace

InstallerState::~InstallerState()
{
    // No job may still run, and push onto the status queue, once the
    // members after the controller are gone.
    jobController.Abort();
    Reset();
}

InstallerResult InstallerState::ReleaseRepackTarget()
{
    if (repackTarget == nullptr) return InstallerResult{};
    // The pointer stays set during the call: an archive target finishes its
    // pending jobs first, and those still write through the current target.
    InstallerResult result = repackTarget->ReleaseTarget();
    repackTarget = nullptr;
    return result;
}

void InstallerState::SetCurrentDisc(std::string_view checkFile, std::string_view title, std::string_view name)
{
    discCheckFile.assign(checkFile.data(), checkFile.size());
    discTitle.assign(title.data(), title.size());
    discName.assign(name.data(), name.size());
}

void InstallerState::ClearCurrentDisc()
{
    discCheckFile.clear();
    discTitle.clear();
    discName.clear();
}

void InstallerState::PushArchive(int32_t channel, Quarry::Archive* archive)
{
    // The channel comes from a script attribute; the operation reports it.
    CORVALDE_ASSERT_MSG(IsChannel(channel), "archive channel outside 0-7");
    if (!IsChannel(channel)) return;
    if (channel == archiveViewChannel) archiveViewDirty = true;
    archiveStacks[static_cast<std::size_t>(channel)].push_back(ArchiveStackEntry{archive, archivePriority});
}

void InstallerState::PushCommonArchive(Quarry::Archive* archive)
{
    archiveViewDirty = true;
    commonArchives.push_back(ArchiveStackEntry{archive, kCommonArchivePriority});
}

bool InstallerState::FindLatestArchive(int32_t& channel, std::size_t& index)
{
    uint32_t best = 0;
    bool found = false;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const ArchiveStack& stack = archiveStacks[static_cast<std::size_t>(c)];
        if (stack.empty()) continue;
        // Strictly higher: the lower channel wins a tie, and priority 0 never.
        if (stack.back().priority > best) {
            best = stack.back().priority;
            channel = c;
            index = stack.size() - 1;
            found = true;
        }
    }
    return found;
}

ArchiveStackEntry* InstallerState::GetLatestArchiveEntry()
{
    int32_t channel = 0;
    std::size_t index = 0;
    if (!FindLatestArchive(channel, index)) return nullptr;
    return &archiveStacks[static_cast<std::size_t>(channel)][index];
}

const ArchiveView& InstallerState::GetArchiveView(int32_t channel)
{
    CORVALDE_ASSERT_MSG(IsChannel(channel), "archive channel outside 0-7");
    if (!IsChannel(channel)) {
        // Leaves the cache alone: a job may be reading it.
        static const ArchiveView empty;
        return empty;
    }
    if (!archiveViewDirty && channel == archiveViewChannel) return archiveView;
    archiveViewChannel = channel;
    archiveView.clear();
    for (ArchiveStackEntry& entry : archiveStacks[static_cast<std::size_t>(channel)]) archiveView.push_back(&entry);
    for (ArchiveStackEntry& entry : commonArchives) archiveView.push_back(&entry);
    archiveViewDirty = false;
    return archiveView;
}

InstallerResult InstallerState::CloseArchive(Quarry::Archive* archive)
{
    if (archive == nullptr) return InstallerResult{};
    // The name is gone once the archive is closed.
    const STL::String name = GetArchiveDisplayName(archive);
    if (QFileCloseArchive(archive)) return InstallerResult{};
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)",
                                                  QFileGetLastError(), name)};
}

InstallerResult InstallerState::PopArchive()
{
    int32_t channel = 0;
    std::size_t index = 0;
    if (!FindLatestArchive(channel, index))
        return InstallerResult{kResultError, STL::String("Archive stack is unbalanced. (InstallerState::PopArchive)")};
    ArchiveStack& stack = archiveStacks[static_cast<std::size_t>(channel)];
    const ArchiveStackEntry entry = stack[index];
    if (channel == archiveViewChannel) archiveViewDirty = true;
    stack.pop_back();
    return CloseArchive(entry.archive);
}

InstallerResult InstallerState::PopCommonArchives()
{
    while (!commonArchives.empty()) {
        const ArchiveStackEntry entry = commonArchives.back();
        archiveViewDirty = true;
        commonArchives.pop_back();
        InstallerResult closed = CloseArchive(entry.archive);
        if (IsFailure(closed)) return closed;
    }
    return InstallerResult{};
}

void InstallerState::ResetScriptState()
{
    std::size_t entries = 0;
    for (const ArchiveStack& stack : archiveStacks) entries += stack.size();
    // A failed close does not stop the reset.
    for (std::size_t i = 0; i < entries; ++i) PopArchive();
    if (repackTarget != nullptr) ReleaseRepackTarget();
    ClearCurrentDisc();
    sourcePath.clear();
    basePath.clear();
    targetPath.clear();
    archivePriority = kInitialArchivePriority;
    passNumber = 0;
}

void InstallerState::Reset()
{
    ResetScriptState();
    installFolder.clear();
    uninstallFolder.clear();
    shortcutSwitch = 1;
    uninstallEntries.clear();
    nonfatalDepth = 0;
    consumedDiskSpace = 0;
    // A failed close stops PopCommonArchives with its entry already gone;
    // the reset goes on with the rest.
    while (!commonArchives.empty()) PopCommonArchives();
}

void InstallerState::SetLaunchOnShutdownCommand(const char* command)
{
    if (command == nullptr) {
        launchOnShutdownCommand.clear();
        return;
    }
    launchOnShutdownCommand = ToPosixPath(STL::String(command));
}

InstallerState& GetInstallerState()
{
    // The file and archive modules outlive the state: its destruction closes
    // the archives still open and releases a target that is still set.
    static Using::GlobalUse fileModule{"Corvalde::File"};
    static Using::GlobalUse archiveModule{"Corvalde::Quarry"};
    static InstallerState state;
    return state;
}

namespace {
// Built before main, as every other global of the engine.
[[maybe_unused]] const InstallerState& gBuiltBeforeMain = GetInstallerState();
}  // namespace

}  // namespace Corvalde::Installer
