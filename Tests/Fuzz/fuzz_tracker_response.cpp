// A tracker's answer from outside: decoded, then handled by a client over a
// recording session, for a regular and for a started announce.
#include <cstddef>
#include <cstdint>
#include <string>

#include "RecordingTrackerHost.h"
#include "TrackerClient.h"

using namespace Corvalde::Downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TrackerResponse response;
    TrackerClient::ParseResponse(data, size, response);
    if (response.servers.size() > kMaxServerUrls) __builtin_trap();

    static const DownloadSettings settings;
    Testing::RecordingTrackerHost host;
    TrackerClient client;
    client.Init(host, settings);
    const std::string text(reinterpret_cast<const char*>(data), size);
    client.HandleResponse(kEventNone, text, 200);
    client.HandleResponse(kEventStarted, text, 200);
    return 0;
}
