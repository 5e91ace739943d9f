// The connection to the process that launched the installer: a loopback
// channel over which the installer reports progress and completion and
// receives cancel and toggle requests.
//
// The application supplies the real connection through the factory; until
// then the stand-in's Connect fails and its sends do nothing, so the engine
// runs as if no launching process were listening.
#pragma once

#include <cstdint>
#include <memory>

namespace Corvalde::Installer {

class LauncherConnection {
public:
    virtual ~LauncherConnection() = default;

    // Connects to the loopback port, says hello with clientId and waits
    // for the reply: true when it accepted. context is handed to the
    // handlers of incoming requests.
    virtual bool Connect(int32_t clientId, void* context) = 0;
    // Releases the channel; called before the connection is deleted.
    virtual void Close() = 0;
    // Waits for the reply: true when it accepted.
    virtual bool SendFinished() = 0;
    // Neither waits for a reply.
    virtual bool SendProgress(uint32_t first, uint32_t second) = 0;
    virtual bool SendText(const char* text, uint32_t value, int32_t flag) = 0;
};

// A connection whose Connect fails and whose sends do nothing.
class StandInLauncherConnection : public LauncherConnection {
public:
    explicit StandInLauncherConnection(uint16_t port) : port_(port) {}
    bool Connect(int32_t clientId, void* context) override;
    void Close() override {}
    bool SendFinished() override { return false; }
    bool SendProgress(uint32_t, uint32_t) override { return false; }
    bool SendText(const char*, uint32_t, int32_t) override { return false; }
    uint16_t GetPort() const { return port_; }

private:
    uint16_t port_;
};

using LauncherConnectionFactory = std::unique_ptr<LauncherConnection> (*)(uint16_t port);

// Installs the factory and returns the previous one; null restores the
// stand-in's.
LauncherConnectionFactory SetLauncherConnectionFactory(LauncherConnectionFactory factory);

// A new, unconnected connection for the loopback port; never null.
std::unique_ptr<LauncherConnection> CreateLauncherConnection(uint16_t port);

}  // namespace Corvalde::Installer
