/*
 * Connects the installer to its launcher over a loopback channel and translates between engine
 * calls and channel messages. Outgoing calls fill a header and send it; hello and finished block
 * for the launcher's answer, while progress and text return once sent. Incoming requests arrive in
 * OnMessage and go straight to the engine. Connect must succeed before anything can usefully be
 * sent, and Close tears the channel down.
 */
#include "App/LauncherConnection.h"

#include <unistd.h>

#include <cstring>

#include "CommChannel/ClientChannel.h"
#include "Corvalde/Sys/Net.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/InstallerEngine.h"

namespace Corvalde::Installer {
namespace {

constexpr const char* kLoopbackHost = "127.0.0.1";
// A raw byte position in CommBuf, so a change to that struct's layout changes what SendText
// overwrites.
constexpr std::size_t kTextFlagOffset = 12;

bool IsAcceptingAnswer(const CommChannel::CommMessage& reply)
{
    return CommChannel::CodeOf(reply.header) == kLauncherAnswer && reply.header.parameters[0] == 0;
}

}  // namespace

ChannelLauncherConnection::ChannelLauncherConnection(uint16_t port) : port_(port)
{
    // Remembered so that Close calls Cleanup only for a Startup that succeeded, and only once.
    socketLayerStarted_ = Net::Startup();
}

ChannelLauncherConnection::~ChannelLauncherConnection() { Close(); }

bool ChannelLauncherConnection::Connect(int32_t clientId, void* context)
{
    // A channel is kept even when connecting or the hello fails, so another attempt is refused
    // until Close has run.
    if (channel_ != nullptr) return false;
    channel_ = new CommChannel::CClientChannel();
    // Set before connecting, so that a message arriving right after the connection is made finds
    // its handler.
    channel_->SetMessageHandler(&OnMessage, context);
    if (channel_->Connect(port_, kLoopbackHost, &thread_) != 0) return false;
    context_ = context;
    return SendAndWaitForAnswer(kLauncherHello, uint32_t(clientId), uint32_t(getpid()));
}

bool ChannelLauncherConnection::SendAndWaitForAnswer(uint32_t code, uint32_t first, uint32_t second)
{
    if (channel_ == nullptr) return false;
    CommChannel::CommBuf header{};
    header.code = code;
    header.parameters[0] = first;
    header.parameters[1] = second;
    CommChannel::CommMessage reply;
    // Passing a reply makes Send wait for the answer; a failed send and a refusal by the launcher
    // both come back as false.
    return channel_->Send(header, nullptr, nullptr, &reply) == 0 && IsAcceptingAnswer(reply);
}

bool ChannelLauncherConnection::SendFinished() { return SendAndWaitForAnswer(kLauncherFinished, 1, 0); }

bool ChannelLauncherConnection::SendProgress(uint32_t done, uint32_t total)
{
    if (channel_ == nullptr) return false;
    CommChannel::CommBuf header{};
    header.code = kLauncherProgress;
    header.parameters[0] = done;
    header.parameters[1] = total;
    if (channel_->Send(header, nullptr, nullptr, nullptr) == 0) return true;
    // The launcher has gone: the installation it watched stops.
    if (channel_->GetConnectedSocket() == Net::kNoSocket) InstallerEngine::Cancel();
    return false;
}

bool ChannelLauncherConnection::SendText(const char* text, uint32_t value, int32_t flag)
{
    if (channel_ == nullptr) return false;
    if (text == nullptr) text = "";
    const std::size_t length = std::strlen(text);
    // The text and its NUL must stay below the limit, not just reach it: with a limit of 100, the
    // longest text would be 98 characters.
    if (length + 1 >= CommChannel::kMaxDataSize) return false;
    CommChannel::CommBuf header{};
    header.code = kLauncherText;
    header.parameters[0] = value;
    // Only the low byte travels, so a flag of 257 arrives as 1.
    const uint8_t flagByte = uint8_t(flag);
    std::memcpy(reinterpret_cast<uint8_t*>(&header) + kTextFlagOffset, &flagByte, 1);
    header.nDataSize = uint32_t(length + 1);
    return channel_->Send(header, text, nullptr, nullptr) == 0;
}

int32_t ChannelLauncherConnection::OnMessage(const CommChannel::CommMessage& message, void* context)
{
    // The context serves here only as a check: without one, every request is refused with -1, as
    // unknown codes are.
    if (context == nullptr) return -1;
    switch (CommChannel::CodeOf(message.header)) {
        case kLauncherFinished:
            InstallerEngine::Cancel();
            return 0;
        case kLauncherToggle:
            InstallerEngine::ToggleShow();
            return 0;
        default:
            return -1;
    }
}

bool ChannelLauncherConnection::IsConnectionLost()
{
    return channel_ == nullptr || channel_->GetConnectedSocket() == Net::kNoSocket;
}

int64_t ChannelLauncherConnection::GetPeerUserId() const
{
    return channel_ != nullptr ? channel_->GetPeerUserId() : -1;
}

// Can be called again, as the destructor does after an explicit Close: the pointers are null and
// the flag is false by then, so nothing is released twice.
void ChannelLauncherConnection::Close()
{
    if (thread_ != nullptr) Thread::Release(thread_);
    thread_ = nullptr;
    // The channel's destructor stops its receive thread.
    delete channel_;
    channel_ = nullptr;
    context_ = nullptr;
    // Comes after the channel is deleted, since the channel's sockets depend on the socket layer.
    if (socketLayerStarted_) Net::Cleanup();
    socketLayerStarted_ = false;
}

std::unique_ptr<LauncherConnection> CreateChannelLauncherConnection(uint16_t port)
{
    return std::make_unique<ChannelLauncherConnection>(port);
}

}  // namespace Corvalde::Installer
