#include "Engine/LauncherConnection.h"

#include <atomic>

namespace Corvalde::Installer {

namespace {

std::unique_ptr<LauncherConnection> CreateStandIn(uint16_t port)
{
    return std::make_unique<StandInLauncherConnection>(port);
}

std::atomic<LauncherConnectionFactory> installedFactory{nullptr};

}  // namespace

bool StandInLauncherConnection::Connect(int32_t, void*) { return false; }

LauncherConnectionFactory SetLauncherConnectionFactory(LauncherConnectionFactory factory)
{
    LauncherConnectionFactory previous = installedFactory.exchange(factory);
    return previous != nullptr ? previous : &CreateStandIn;
}

std::unique_ptr<LauncherConnection> CreateLauncherConnection(uint16_t port)
{
    LauncherConnectionFactory factory = installedFactory.load();
    std::unique_ptr<LauncherConnection> connection = factory != nullptr ? factory(port) : nullptr;
    // A factory that could not build one still leaves the engine a
    // connection that fails to connect.
    return connection != nullptr ? std::move(connection) : CreateStandIn(port);
}

}  // namespace Corvalde::Installer
