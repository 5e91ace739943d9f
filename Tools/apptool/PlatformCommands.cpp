// apptool volumes list | find NAME PATH | root REF | on-ejectable PATH | eject-all | eject-device DEVICE
// apptool machine-id [--dump]
// apptool permissions check PATH RIGHTS CLASS
// apptool permissions ensure --install-folder FOLDER [--log-dir DIR]
// apptool shortcut [--loc FILE] TARGET SHORTCUT
// apptool notify (--front | --not-front) [--bundle BUNDLE] APP MESSAGE
// apptool hooks [--install-folder FOLDER]
//
// The application's platform functions, one call each, with key=value
// results. volumes list prints "REF NAME<TAB>ROOT" a disc; the volumes
// commands read the machine's mount table, or the fake root that
// CORVALDE_PLATFORM_ROOT names. machine-id --dump adds the machine record
// in hexadecimal. Log lines go to Installer.log in --log-dir (default
// beside the program), whose path is printed as log=.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "App/CompletionNotice.h"
#include "App/InstallerPaths.h"
#include "App/MachineIdentity.h"
#include "App/Permissions.h"
#include "App/Services.h"
#include "Corvalde/Sys/Log.h"
#include "Engine/ApplicationServices.h"
#include "Engine/EngineHooks.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/PlatformHooks.h"
#include "Engine/StringUtilities.h"
#include "Engine/SymbolTableParser.h"
#include "Platform/Bundle.h"
#include "Platform/DiskEject.h"
#include "Platform/Volumes.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
namespace Platform = Corvalde::Platform;

// Callback for EnumerateDiscVolumes that prints one disc. It returns false so that the walk goes
// on to the next disc. The root path is asked for during the walk, while the reference is current.
bool PrintVolume(Platform::VolumeReference reference, const char* name, void*)
{
    std::printf("%d %s\t%s\n", reference, name, Platform::GetVolumeRootPath(reference).c_str());
    return false;
}

// Each branch checks both the word and the exact argument count, so a known word with too few or
// too many arguments falls through to the usage text like an unknown one.
int VolumesGroup(const Arguments& args)
{
    const char* usage = "volumes list | find NAME PATH | root REF | on-ejectable PATH | eject-all | eject-device DEVICE";
    if (args.empty()) return Usage("%s", usage);
    const std::string& what = args[0];
    if (what == "list" && args.size() == 1) {
        Platform::EnumerateDiscVolumes(&PrintVolume, nullptr);
    } else if (what == "find" && args.size() == 3) {
        std::printf("root=%s\n", Installer::InstallerPaths::FindVolumeByName(args[1].c_str(), args[2].c_str()).c_str());
    } else if (what == "root" && args.size() == 2) {
        int64_t reference = 0;
        // A volume reference is a signed 16-bit number here, so the range is checked before the
        // cast; 65536 would otherwise become reference 0 and name a different volume.
        if (!ParseInt(args[1], reference) || reference < INT16_MIN || reference > INT16_MAX) return Usage("%s", usage);
        // A reference names a disc of the latest walk.
        Platform::EnumerateDiscVolumes([](Platform::VolumeReference, const char*, void*) { return false; }, nullptr);
        std::printf("root=%s\n", Platform::GetVolumeRootPath(static_cast<Platform::VolumeReference>(reference)).c_str());
    } else if (what == "on-ejectable" && args.size() == 2) {
        std::printf("%d\n", Platform::IsOnEjectableMedia(args[1].c_str()) ? 1 : 0);
    } else if (what == "eject-all" && args.size() == 1) {
        // Ejects the machine's discs for real. No result comes back, so the exit code says only
        // that the call was made.
        Platform::EjectAllDiscs();
    } else if (what == "eject-device" && args.size() == 2) {
        // The system bus's part of an eject, for one device path.
        const bool ejected = Platform::EjectDiskThroughSystemBus(args[1].c_str());
        // A refused eject shows as ejected=0 and the command still exits with kOk.
        std::printf("ejected=%d\n", ejected ? 1 : 0);
    } else {
        return Usage("%s", usage);
    }
    return kOk;
}

int MachineIdGroup(const Arguments& args)
{
    Options options(args, 0, {}, {"--dump"});
    if (!options.ok() || !options.positional().empty()) return Usage("machine-id [--dump]");
    // Both buffers are arrays of the sizes the identity code declares, so the sizeof in the
    // printing below covers the whole array. Passing them on as pointers would break that.
    uint8_t record[Installer::kMachineRecordSize];
    uint8_t identity[Installer::kMachineIdentitySize];
    // Both steps must succeed before a line is printed, since a failed one may leave its buffer
    // without contents. The record is built even without --dump, so a machine that cannot supply
    // it fails in either mode.
    if (!Installer::BuildMachineRecord(record) || !Installer::GetMachineIdentity(identity)) return kFailed;
    std::printf("id=%s\n", LowerHex(identity, sizeof identity).c_str());
    if (options.Has("--dump")) std::printf("record=%s\n", LowerHex(record, sizeof record).c_str());
    return kOk;
}

// Log lines go beside the program unless --log-dir names a folder; the
// file's path is returned.
std::string UseLogFolder(const Options& options)
{
    // The option names a folder without its final slash, and the slash is added so that the file
    // name can follow: /tmp/logs becomes /tmp/logs/. This has to come before ExpandFileName, which
    // gives the path that results from the option.
    if (options.Has("--log-dir"))
        Corvalde::Log::SetChannelOption(0, Corvalde::Log::kDirectory, (options.Get("--log-dir") + "/").c_str());
    char path[4096];
    // The buffer is copied into the returned string before it goes out of scope. If the name
    // cannot be expanded the result is empty and the log= line ends after the equals sign.
    return Corvalde::Log::ExpandFileName(0, "Installer.log", path, sizeof path, false) ? path : "";
}

// Holds two forms behind one option parser. check asks about one path and changes no state of the
// engine; ensure sets up the log, the install folder and the services, runs the engine's check and
// then puts the services back.
int PermissionsGroup(const Arguments& args)
{
    const char* usage = "permissions check PATH RIGHTS CLASS | ensure --install-folder FOLDER [--log-dir DIR]";
    Options options(args, 0, {"--install-folder", "--log-dir"});
    const Arguments& positional = options.positional();
    if (!options.ok() || positional.empty()) return Usage("%s", usage);
    if (positional[0] == "check" && positional.size() == 4) {
        uint64_t rights = 0;
        uint64_t permissionClass = 0;
        // The limit for the class is written in octal: 0100 is 64, so 64 is accepted and 65 gives
        // the usage text. The rights are held to 32 bits because they are cast to that width
        // below.
        if (!ParseUnsigned(positional[2], rights) || !ParseUnsigned(positional[3], permissionClass) ||
            rights > 0xFFFFFFFFu || permissionClass > 0100)
            return Usage("%s", usage);
        std::printf("permitted=%d\n", Installer::CheckPosixPermissions(positional[1].c_str(), static_cast<uint32_t>(rights),
                                                                     static_cast<uint32_t>(permissionClass))
                                          ? 1
                                          : 0);
        return kOk;
    }
    // A check with the wrong number of arguments also arrives here, and gets the usage text
    // because its word is not ensure.
    if (positional[0] != "ensure" || positional.size() != 1 || !options.Has("--install-folder"))
        return Usage("%s", usage);
    // Comes before the permission check, so that the lines it logs go to the chosen folder.
    const std::string log = UseLogFolder(options);
    // EnsureInstallFolderPermissions takes no arguments and finds its folder in the shared
    // installer state, so the folder must be stored there first, in the installer's own path form.
    Installer::GetInstallerState().installFolder =
        Installer::ToInstallerPath(Corvalde::STL::String(options.Get("--install-folder").c_str()));
    // Returns the services that were in place before, which are set again as soon as the check is
    // done. A return added between the two calls would have to restore them as well.
    Installer::ApplicationServices* before = Installer::InstallApplicationServices();
    const Installer::InstallerResult result = Installer::EnsureInstallFolderPermissions();
    Installer::SetApplicationServices(before);
    // Writes out what the log still holds before its path is printed, so a script that reads log=
    // can open the file and find the lines.
    Corvalde::Log::Flush(0);
    std::printf("code=%d\nmessage=%s\nlog=%s\n", static_cast<int>(result.code), result.message.c_str(), log.c_str());
    return kOk;
}

int ShortcutGroup(const Arguments& args)
{
    Options options(args, 0, {"--loc"});
    if (!options.ok() || options.positional().size() != 2) return Usage("shortcut [--loc FILE] TARGET SHORTCUT");
    // Loaded before the shortcut is made, so that a message about the shortcut can use the
    // localized texts. A bad file is reported through BadInput and no shortcut is tried.
    if (options.Has("--loc")) {
        Installer::SymbolTableParser parser(Installer::Global::InstallerLocalization(), "localization", true);
        const Installer::InstallerResult loaded = parser.LoadXMLFromFile(options.Get("--loc").c_str());
        if (Installer::IsFailure(loaded)) return BadInput("%s: %s", options.Get("--loc").c_str(), loaded.message.c_str());
    }
    // The engine's shortcut function reaches the application through the installed services, so
    // they are put in place for this one call and the earlier ones are restored afterwards.
    Installer::ApplicationServices* before = Installer::InstallApplicationServices();
    const Installer::InstallerStatus status = Installer::InstallerCreateShortcut(
        options.positional()[0].c_str(), options.positional()[1].c_str(), "");
    Installer::SetApplicationServices(before);
    std::printf("code=%d\nmessage=%s\n", static_cast<int>(status.code), status.message.c_str());
    return kOk;
}

int NotifyGroup(const Arguments& args)
{
    const char* usage = "notify (--front | --not-front) [--bundle BUNDLE] APP MESSAGE";
    Options options(args, 0, {"--bundle"}, {"--front", "--not-front"});
    // The two flags must differ: giving both or neither makes the values equal and ends in the
    // usage text, so the place in front is always stated by the caller.
    if (!options.ok() || options.positional().size() != 2 || options.Has("--front") == options.Has("--not-front"))
        return Usage("%s", usage);
    // Set before the notice is posted, since the bundle is looked up through the environment. The
    // path is made absolute so that it does not depend on the working directory, and the final 1
    // replaces a value inherited from the shell.
    if (options.Has("--bundle")) ::setenv(Platform::kBundlePathVariable, AbsolutePath(options.Get("--bundle")).c_str(), 1);
    // A front end whose place in front is the option's.
    class FixedFrontEnd : public Installer::NullFrontEnd {
    public:
        explicit FixedFrontEnd(bool front) : front_(front) {}
        bool IsInFront() const override { return front_; }

    private:
        bool front_;
    } frontEnd(options.Has("--front"));
    // The front end only answers whether it is in front; the decision to ask for attention or to
    // post is made inside PostCompletionNotice, and the two outcomes are printed separately.
    const Installer::CompletionNoticeOutcome outcome =
        Installer::PostCompletionNotice(frontEnd, options.positional()[0].c_str(), options.positional()[1].c_str());
    std::printf("attention=%d posted=%d\n", outcome.attention ? 1 : 0, outcome.posted ? 1 : 0);
    return kOk;
}

int HooksGroup(const Arguments& args)
{
    Options options(args, 0, {"--install-folder"});
    if (!options.ok() || !options.positional().empty()) return Usage("hooks [--install-folder FOLDER]");
    // The state is shared by the whole process, so the folder is stored before the first hook is
    // asked.
    Installer::GetInstallerState().installFolder = options.Get("--install-folder").c_str();
    std::printf("desktop=%s\n", Installer::GetDesktopFolder().c_str());
    std::printf("my_documents=%s\n", Installer::GetMyDocumentsFolder().c_str());
    std::printf("start_menu=%s\n", Installer::GetStartMenuFolder().c_str());
    std::printf("start_menu_user=%s\n", Installer::GetStartMenuUserFolder().c_str());
    std::printf("start_menu_user_root=%s\n", Installer::GetStartMenuUserRootFolder().c_str());
    std::printf("appdata_user=%s\n", Installer::GetAppDataUserFolder().c_str());
    std::printf("appdata_common=%s\n", Installer::GetAppDataCommonFolder().c_str());
    std::printf("admin=%d\n", Installer::IsUserAdmin() ? 1 : 0);
    std::printf("mode_query=%d\n", Installer::AlwaysFalseModeQuery() ? 1 : 0);
    std::printf("pid=%u\n", Installer::GetInstallerProcessId());
    return kOk;
}

// The word here is what follows apptool on the command line, and the function receives the
// arguments after it: for volumes list, args[0] is list.
TOOL_GROUP("volumes", "list, find and eject disc volumes", VolumesGroup);
TOOL_GROUP("machine-id", "print the machine identity", MachineIdGroup);
TOOL_GROUP("permissions", "check POSIX permissions, check the install folder", PermissionsGroup);
TOOL_GROUP("shortcut", "create a shortcut as a script does", ShortcutGroup);
TOOL_GROUP("notify", "post the completion notice", NotifyGroup);
TOOL_GROUP("hooks", "print the engine's platform hooks", HooksGroup);

}  // namespace
}  // namespace Toolframe
