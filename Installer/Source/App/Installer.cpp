/*
 * Runs the application's start, window commands and shutdown between the front end and the engine.
 * Load publishes the object and opens the skin, and DidFinishLaunching starts the engine entry on
 * its own thread. Quit asks the quit hook first and then goes on to Terminate, which ends the
 * front end's loop unless the engine is busy. The entry and the hooks are process-wide and set
 * through static setters, so the entry must be set before DidFinishLaunching runs. Window commands
 * do nothing without a ui_.
 */
#include "App/Installer.h"

#include <strings.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "App/CommandLine.h"
#include "App/UiModel.h"
#include "SkinHandling/SkinResMng.h"
#include "Engine/InstallerEngine.h"
#include "Engine/StringUtilities.h"
#include "Platform/PropertyList.h"

namespace Corvalde::Installer {
namespace {

std::atomic<Installer*> gInstaller{nullptr};
std::atomic<ThreadFunction> gEngineEntry{nullptr};
std::atomic<TerminateHook> gTerminateHook{nullptr};
std::atomic<Installer::QuitHook> gQuitHook{nullptr};

void RaiseOpenFileLimit()
{
    rlimit limit{};
    // Raises the soft limit to the hard one, which needs no privileges. A failure is ignored and
    // leaves the old limit in force.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Installer::Installer(FrontEnd& frontEnd) : frontEnd_(frontEnd) {}

Installer::~Installer()
{
    Installer* self = this;
    // Clears the pointer only while it still names this object, so a newer Installer stays
    // published. The exchange needs a local copy because it overwrites self when it fails.
    gInstaller.compare_exchange_strong(self, nullptr);
}

void Installer::ClassInitialize() { ClassInitialize(Process::GetArguments()); }

void Installer::ClassInitialize(const Process::ArgumentList& arguments)
{
    // Builds a C-style argument array: the closing null is not in the count, and the pointers are
    // borrowed from arguments.
    std::vector<const char*> vector;
    vector.reserve(arguments.size() + 1);
    for (const STL::String& argument : arguments) vector.push_back(argument.c_str());
    vector.push_back(nullptr);
    ParseCommandLine(static_cast<int>(arguments.size()), vector.data());
}

Installer* Installer::Get() { return gInstaller.load(); }

void Installer::SetEngineEntry(ThreadFunction entry) { gEngineEntry.store(entry); }

void Installer::SetTerminateHook(TerminateHook hook) { gTerminateHook.store(hook); }

void Installer::SetQuitHook(QuitHook hook) { gQuitHook.store(hook); }

bool Installer::Load()
{
    gInstaller.store(this);
    RaiseOpenFileLimit();
    // Without a ui_ no skin is needed, and Load cannot fail.
    if (ui_ != nullptr) {
        Skin::SkinResMng& skin = Skin::SkinResMng::Instance();
        // The archive name is set before Open, which is given only the folder.
        skin.SetArchiveName("SkinUpdater.qpk");
        char bundle[1024];
        std::string resources;
        if (Process::GetBundlePath(bundle, sizeof bundle)) resources = std::string(bundle) + "/Contents/Resources";
        if (resources.empty() || resources.size() >= 1024 || !skin.Open(resources.c_str())) {
            std::fprintf(stderr, "Cannot open the skin archive %s/SkinUpdater.qpk\n",
                         resources.empty() ? "(no bundle)" : resources.c_str());
            return false;
        }
        ui_->ExpandMenuTitles(GetBundleName().c_str());
    }
    // In the background nothing comes forward until a window is asked for.
    if (IsForegroundRequested()) frontEnd_.BringToFront();
    return true;
}

bool Installer::Reopen(bool)
{
    std::fprintf(stderr, "applicationShouldHandleReopen\n");
    ShowMainWindow(true);
    return true;
}

void Installer::ShowMainWindow(bool show)
{
    if (ui_ != nullptr) ui_->ShowMainWindow(show);
}

void Installer::ShowToggle()
{
    if (ui_ != nullptr) ui_->ShowToggle();
}

void Installer::MiniaturizeWindow()
{
    if (ui_ != nullptr) ui_->MiniaturizeWindow();
}

void Installer::ClickedErrorSheetButton1()
{
    if (ui_ != nullptr) ui_->ClickedErrorSheetButton1();
}

bool Installer::OpenFile(const char* path)
{
    SetPathOption(path);
    return true;
}

void Installer::DidFinishLaunching()
{
    const ThreadFunction entry = gEngineEntry.load();
    // The thread is detached, so nothing here can join it; ShouldTerminate asks the engine whether
    // it is busy instead.
    if (entry != nullptr) StartDetachedThread(entry, nullptr);
}

bool Installer::ShouldTerminate()
{
    if (InstallerEngine::IsBusy()) {
        frontEnd_.Beep();
        return false;
    }
    return true;
}

void Installer::WillTerminate()
{
    const TerminateHook hook = gTerminateHook.load();
    // The hook supplies the exit code, 0 without one. The busy check is not repeated here, so
    // Terminate makes it first.
    frontEnd_.Loop().Quit(hook != nullptr ? hook() : 0);
}

void Installer::Quit()
{
    const QuitHook hook = gQuitHook.load();
    // A hook that returns true has dealt with the request, and the application keeps running.
    // Calling Terminate directly passes the hook by.
    if (hook != nullptr && hook()) return;
    Terminate();
}

void Installer::Terminate()
{
    if (ShouldTerminate()) WillTerminate();
}

bool Installer::ValidateMenuItem() const { return !InstallerEngine::IsBusy(); }

void Installer::WakeUp() { frontEnd_.Activate(); }

void Installer::HandleSignal(int)
{
    // Like the progress window's close box: a commit is never cut between
    // two of its moves.
    if (InstallerEngine::IsBusy()) {
        // Only asks the engine to stop. This signal does not end the application; a later one does
        // so through Quit once the engine is idle.
        InstallerEngine::RequestStop();
        return;
    }
    Quit();
}

STL::String ExpandMenuTitle(const char* title, const char* bundleName)
{
    if (title == nullptr) return STL::String();
    if (std::strchr(title, '*') == nullptr) return STL::String(title);
    // The bundle name takes the place of the star: "About *" with "Suite" gives "About Suite". A
    // title without a star was returned unchanged above.
    STL::String result = GetToken(title, '*', 0);
    result += bundleName != nullptr ? bundleName : "";
    result += GetToken(title, '*', 1);
    return result;
}

STL::String GetBundleName()
{
    char bundle[4096];
    if (!Process::GetBundlePath(bundle, sizeof bundle)) return STL::String();
    // Trailing slashes are removed so that the last path component, the fallback name, is not
    // empty.
    std::string path(bundle);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string name;
    if (Platform::ReadStringValue(path + "/Contents/Info.plist", "CFBundleName", name) && !name.empty())
        return STL::String(name.c_str());
    const std::size_t slash = path.find_last_of('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Used when the property list gives no name: "/Applications/Suite.app/" yields "Suite.app" and
    // then "Suite". The length test keeps a folder called just ".app" from ending up with an empty
    // name.
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".app") == 0) name.resize(name.size() - 4);
    return STL::String(name.c_str());
}

}  // namespace Corvalde::Installer
