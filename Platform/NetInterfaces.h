// The machine's network interfaces as the kernel lists them below
// /sys/class/net, and the primary Ethernet address taken from them.
//
// The folder is read below a root, "/" by default, so that tests can point
// the reader at a fake tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Platform {

// Hardware type of Ethernet in the kernel's numbering; Wi-Fi reports it too.
constexpr uint16_t kArpTypeEthernet = 1;

struct NetInterface {
    std::string name;
    int32_t index = 0;  // the kernel's ifindex
    uint16_t type = 0;  // hardware type
    std::vector<uint8_t> address;  // empty when the kernel gives none
};

// Every interface that has a readable ifindex and type, by ascending ifindex.
std::vector<NetInterface> ListNetInterfaces();

// The address of the first interface other than "lo" of type Ethernet whose
// address is six bytes and not all zero, "first" meaning the lowest ifindex.
// False, with out cleared, when there is none.
bool GetPrimaryEthernetAddress(uint8_t out[6]);

// Folder under which /sys/class/net is read; null restores "/". The text
// must outlive its installation.
void SetNetInterfacesRootForTesting(const char* root);

}  // namespace Corvalde::Platform
