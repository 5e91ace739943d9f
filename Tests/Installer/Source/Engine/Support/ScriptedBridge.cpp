#include "ScriptedBridge.h"

namespace Corvalde::Installer::Testing {
namespace {

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string("<null>"); }

}  // namespace

ScriptedBridge::ScriptedBridge() : mainThread_(std::this_thread::get_id()) {}

ScriptedBridge::~ScriptedBridge()
{
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void ScriptedBridge::Record(BridgeCall call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
}

void ScriptedBridge::QueueAnswer(int32_t answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(answer);
}

void ScriptedBridge::QueueDiscAnswer(const std::string& root)
{
    std::lock_guard<std::mutex> lock(mutex_);
    discAnswers_.push_back(root);
}

void ScriptedBridge::HoldProgressOK(bool hold)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdOK_ = hold;
    releasedOK_ = false;
}

void ScriptedBridge::ReleaseProgressOK()
{
    std::lock_guard<std::mutex> lock(mutex_);
    releasedOK_ = true;
    changed_.notify_all();
}

int ScriptedBridge::Pump()
{
    int ran = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
        Queued next = queue_.front();
        queue_.pop_front();
        lock.unlock();
        next.function(next.argument);
        lock.lock();
        ++ran;
        ++pumped_;
        if (next.done != nullptr) *next.done = true;
        changed_.notify_all();
    }
    return ran;
}

void ScriptedBridge::PumpUntil(int count)
{
    for (;;) {
        Pump();
        std::unique_lock<std::mutex> lock(mutex_);
        if (pumped_ >= count) return;
        changed_.wait(lock, [this] { return !queue_.empty(); });
    }
}

void ScriptedBridge::WaitForCall(const std::string& name, std::size_t count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        std::size_t seen = 0;
        for (const BridgeCall& call : calls_) seen += call.name == name ? 1 : 0;
        return seen >= count;
    });
}

std::vector<BridgeCall> ScriptedBridge::Calls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::size_t ScriptedBridge::CountCalls(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t seen = 0;
    for (const BridgeCall& call : calls_) seen += call.name == name ? 1 : 0;
    return seen;
}

std::size_t ScriptedBridge::GetProgressPosts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return progressPosts_;
}

void ScriptedBridge::RunOnMainThread(BridgeFunction function, void* argument, bool wait)
{
    Record(BridgeCall{"RunOnMainThread", {}, {wait ? 1.0 : 0.0}, {}});
    if (function == nullptr) return;
    if (wait && std::this_thread::get_id() == mainThread_) {
        function(argument);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bool done = false;
    queue_.push_back(Queued{function, argument, wait ? &done : nullptr});
    changed_.notify_all();
    if (wait) changed_.wait(lock, [&done] { return done; });
}

bool ScriptedBridge::StartDetachedThread(BridgeFunction function, void* argument)
{
    Record(BridgeCall{"StartDetachedThread", {}, {}, {}});
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(function, argument);
    return true;
}

void ScriptedBridge::ShowProgressSheet(const char* notesPage)
{
    Record(BridgeCall{"ShowProgressSheet", {Text(notesPage)}, {}, {}});
}
void ScriptedBridge::HideProgressSheet() { Record(BridgeCall{"HideProgressSheet", {}, {}, {}}); }
void ScriptedBridge::SetProgressMessage(const char* text, const char* format, int32_t flag)
{
    Record(BridgeCall{"SetProgressMessage", {Text(text), Text(format)}, {double(flag)}, {}});
}
void ScriptedBridge::PostProgressValue(float fraction, int32_t number, const char* text)
{
    Record(BridgeCall{"PostProgressValue", {Text(text)}, {double(fraction), double(number)}, {}});
    std::lock_guard<std::mutex> lock(mutex_);
    ++progressPosts_;
}
void ScriptedBridge::DisableProgressStop() { Record(BridgeCall{"DisableProgressStop", {}, {}, {}}); }
void ScriptedBridge::WaitForProgressOK()
{
    Record(BridgeCall{"WaitForProgressOK", {}, {}, {}});
    std::unique_lock<std::mutex> lock(mutex_);
    if (holdOK_) changed_.wait(lock, [this] { return releasedOK_; });
}
void ScriptedBridge::ToggleMainWindow() { Record(BridgeCall{"ToggleMainWindow", {}, {}, {}}); }
int32_t ScriptedBridge::ShowErrorSheet(const StatusList& statuses, const char* heading, const char* firstButton,
                                       const char* secondButton)
{
    Record(BridgeCall{"ShowErrorSheet",
                      {Text(heading), Text(firstButton), Text(secondButton)},
                      {},
                      std::vector<InstallerStatus>(statuses.begin(), statuses.end())});
    std::lock_guard<std::mutex> lock(mutex_);
    if (answers_.empty()) return 1;
    const int32_t answer = answers_.front();
    answers_.pop_front();
    return answer;
}
void ScriptedBridge::CancelErrorDialog() { Record(BridgeCall{"CancelErrorDialog", {}, {}, {}}); }
void ScriptedBridge::PostCompletionNotice(const char* applicationName, const char* message)
{
    Record(BridgeCall{"PostCompletionNotice", {Text(applicationName), Text(message)}, {}, {}});
}
void ScriptedBridge::QuitInstaller() { Record(BridgeCall{"QuitInstaller", {}, {}, {}}); }
void ScriptedBridge::RestartComputer(const char* message)
{
    Record(BridgeCall{"RestartComputer", {Text(message)}, {}, {}});
}
InstallerResult ScriptedBridge::PlaySound(const char* name, int32_t first, int32_t second)
{
    Record(BridgeCall{"PlaySound", {Text(name)}, {double(first), double(second)}, {}});
    return InstallerResult{};
}
STL::String ScriptedBridge::RequestDisc(const char* volumeName, const char* relativePath, const char* displayName)
{
    Record(BridgeCall{"RequestDisc", {Text(volumeName), Text(relativePath), Text(displayName)}, {}, {}});
    std::lock_guard<std::mutex> lock(mutex_);
    if (discAnswers_.empty()) return STL::String();
    const STL::String root(discAnswers_.front().c_str());
    discAnswers_.pop_front();
    return root;
}

}  // namespace Corvalde::Installer::Testing
