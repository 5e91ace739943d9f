// The installer's end of the connection to the process that launched it in
// hidden mode: a client channel to 127.0.0.1 on the hidden port.
//
// 1. Connect says hello (0x8001, client id and our process id) and waits
//    for the answer (0x7001): true only when its status word is 0.
// 2. Progress (0x8003: done, total) and texts (0x8004: value, flag byte,
//    the text and its NUL as payload) ask for no reply. A progress send
//    that fails after the launcher has gone cancels the installation.
// 3. SendFinished (0x8002 with 1) waits for the answer like hello.
// 4. From the launcher: 0x8002 cancels the installation, 0x8005 shows or
//    hides the window. A request of the launcher that asks for a reply
//    gets none.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/LauncherConnection.h"

namespace Corvalde::CommChannel {
class CClientChannel;
struct CommMessage;
}  // namespace Corvalde::CommChannel
namespace Corvalde::Thread {
struct ThreadRecord;
}

namespace Corvalde::Installer {

constexpr uint32_t kLauncherHello = 0x8001;
constexpr uint32_t kLauncherAnswer = 0x7001;
constexpr uint32_t kLauncherFinished = 0x8002;  // from the launcher: cancel
constexpr uint32_t kLauncherProgress = 0x8003;
constexpr uint32_t kLauncherText = 0x8004;
constexpr uint32_t kLauncherToggle = 0x8005;

class ChannelLauncherConnection final : public LauncherConnection {
public:
    // Starts the socket layer; no channel yet.
    explicit ChannelLauncherConnection(uint16_t port);
    ~ChannelLauncherConnection() override;

    bool Connect(int32_t clientId, void* context) override;
    void Close() override;
    bool SendFinished() override;
    bool SendProgress(uint32_t done, uint32_t total) override;
    bool SendText(const char* text, uint32_t value, int32_t flag) override;

    // The channel's message handler; runs on its receive thread.
    static int32_t OnMessage(const CommChannel::CommMessage& message, void* context);

    // True once the channel has lost its connection (or never had one).
    bool IsConnectionLost();
    // The owner the peer check found at the other end; -1 when none.
    int64_t GetPeerUserId() const;

private:
    bool SendAndWaitForAnswer(uint32_t code, uint32_t first, uint32_t second);

    Thread::ThreadRecord* thread_ = nullptr;
    CommChannel::CClientChannel* channel_ = nullptr;
    uint16_t port_;
    void* context_ = nullptr;
    bool socketLayerStarted_ = false;
};

// The factory the application installs for the engine.
std::unique_ptr<LauncherConnection> CreateChannelLauncherConnection(uint16_t port);

}  // namespace Corvalde::Installer
