// Where a neighbouring subsystem installs its implementation of one engine
// service interface. Until it does, and again after it installs null, the
// calls go to the stand-in.
#pragma once

#include <atomic>

namespace Corvalde::Installer {

template <typename Interface>
class ServiceSlot {
public:
    // standIn builds the stand-in on first use, so that static initialisers
    // elsewhere may call the service.
    using StandIn = Interface& (*)();
    explicit constexpr ServiceSlot(StandIn standIn) : standIn_(standIn) {}

    // Returns the implementation installed before (the stand-in when none).
    Interface* Set(Interface* implementation)
    {
        Interface* previous = installed_.exchange(implementation);
        return previous != nullptr ? previous : &standIn_();
    }
    Interface& Get()
    {
        Interface* implementation = installed_.load();
        return implementation != nullptr ? *implementation : standIn_();
    }

private:
    StandIn standIn_;
    std::atomic<Interface*> installed_{nullptr};
};

}  // namespace Corvalde::Installer
