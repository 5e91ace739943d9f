// The addresses at which this machine reaches itself, so that the
// connection manager never dials its own listening port.
//
// 1. The set holds every IPv4 address of the machine's interfaces, the
//    address the host name resolves to (127.0.1.1 on a stock Debian
//    machine) and, by rule, all of 127.0.0.0/8.
// 2. Refresh rebuilds it; the manager does so at set-up and on each
//    reopen, as interfaces come and go while a download is paused.
// 3. Addresses are host-order 32-bit values.
#pragma once

#include <cstdint>
#include <set>

namespace Corvalde::Downloader {

class LocalAddresses {
public:
    void Refresh();
    bool Contains(uint32_t address) const;
    // Without the loopback range, which Contains answers by rule.
    const std::set<uint32_t>& Listed() const { return addresses_; }

private:
    std::set<uint32_t> addresses_;
};

}  // namespace Corvalde::Downloader
