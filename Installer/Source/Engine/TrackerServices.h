// What the install thread sends to the usage statistics of the
// peer-to-peer downloader. The downloader installs its implementation when
// it starts; until then nothing is sent.
#pragma once

#include <cstdint>

namespace Corvalde::Installer {

class TrackerServices {
public:
    virtual ~TrackerServices() = default;

    virtual void SendMessage(const char* text) = 0;
    virtual void SendStatus(int32_t stage, int32_t status, int32_t error) = 0;
    virtual void SetAppName(const char* code) = 0;
    virtual void SetLocale(const char* locale) = 0;
    virtual void SetVersion(const char* text) = 0;
};

// Sends nothing.
class StandInTrackerServices : public TrackerServices {
public:
    void SendMessage(const char*) override {}
    void SendStatus(int32_t, int32_t, int32_t) override {}
    void SetAppName(const char*) override {}
    void SetLocale(const char*) override {}
    void SetVersion(const char*) override {}
};

// Installs services (which must outlive their installation) and returns the
// previous ones. Null restores the stand-in.
TrackerServices* SetTrackerServices(TrackerServices* services);
TrackerServices& GetTrackerServices();

// The calls of engine code, forwarded to the installed services.
namespace Tracker {
void SendMessage(const char* text);
void SendStatus(int32_t stage, int32_t status, int32_t error);
void SetAppName(const char* code);
void SetLocale(const char* locale);
void SetVersion(const char* text);
}  // namespace Tracker

}  // namespace Corvalde::Installer
