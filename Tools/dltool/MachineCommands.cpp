// dltool machine: user=, host=, mac= (12 hexadecimal digits) and
// mac-source=platform|ethers|random.
// dltool free PATH: free= (bytes, after the root volume's reserve).
// dltool lock NAME [--hold SECONDS]: path= and owner=1 or owner=0 (with
// reason=held|refused); holds the lock that long, then releases it. Exit 1
// when it was not obtained.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "DownloadOwnership.h"
#include "DownloaderUtil.h"
#include "MachineFacts.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

int Machine(const Arguments& args)
{
    if (!args.empty()) return Usage("machine");
    uint8_t mac[DL::kMacAddressBufferSize];
    const DL::MacAddressSource source = DL::GetMacAddress(mac);
    std::printf("user=%s\nhost=%s\nmac=%s\nmac-source=%s\n", DL::GetUserName().c_str(), DL::GetHostName().c_str(),
                DL::HexText(mac, 6).c_str(), DL::MacAddressSourceName(source));
    return kOk;
}

int Free(const Arguments& args)
{
    if (args.size() != 1) return Usage("free PATH");
    std::printf("free=%" PRIu64 "\n", DL::GetFreeDiskSpace(args[0].c_str()));
    return kOk;
}

int Lock(const Arguments& args)
{
    Options options(args, 0, {"--hold"});
    uint64_t hold = 0;
    if (!options.ok() || options.positional().size() != 1 || !options.GetUnsigned("--hold", hold, 0))
        return Usage("lock NAME [--hold SECONDS]");
    const std::string& name = options.positional()[0];
    char path[4096];
    if (Corvalde::Platform::GetOwnerLockPath(name.c_str(), path, sizeof path)) std::printf("path=%s\n", path);

    Corvalde::Platform::OwnerLockFailure failure{};
    DL::DownloadOwnership* owner = Corvalde::Platform::AcquireOwnerLock(name.c_str(), &failure);
    if (owner == nullptr) {
        std::printf("owner=0\nreason=%s\n", failure == Corvalde::Platform::OwnerLockFailure::kHeld ? "held" : "refused");
        return kFailed;
    }
    std::printf("owner=1\n");
    std::fflush(stdout);
    for (uint64_t left = hold; left > 0; --left) sleep(1);
    DL::ReleaseDownloadOwnership(owner);
    return kOk;
}

TOOL_GROUP("machine", "the machine facts of the peer id", Machine);
TOOL_GROUP("free", "free disk space for a download path", Free);
TOOL_GROUP("lock", "the single-owner lock of a download", Lock);

}  // namespace
}  // namespace Toolframe
