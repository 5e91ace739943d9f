// Mounted disc volumes: listing them by volume reference, the root folder
// of one, ejecting, and whether a path lies on ejectable media.
//
// A replaceable provider answers every call. Until one is installed the
// default provider reports no volume, nothing ejectable and ejects
// nothing; tests install the in-memory provider.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Corvalde::Platform {

using VolumeReference = int16_t;
// Answers true to end the walk.
using DiscVolumeCallback = bool (*)(VolumeReference reference, const char* name, void* userData);

class VolumeProvider {
public:
    virtual ~VolumeProvider() = default;
    // Every mounted disc, in the platform's order.
    virtual void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData) = 0;
    // The volume's root folder ending in "/"; empty when there is none.
    virtual std::string GetVolumeRootPath(VolumeReference reference) = 0;
    virtual bool EjectVolume(VolumeReference reference) = 0;
    virtual bool IsOnEjectableMedia(const char* path) = 0;
};

// Installs provider (which must outlive its installation) and returns the
// previous one; null restores the default provider.
VolumeProvider* SetVolumeProvider(VolumeProvider* provider);

void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData);
std::string GetVolumeRootPath(VolumeReference reference);
bool EjectVolume(VolumeReference reference);
bool IsOnEjectableMedia(const char* path);
// Ejects every listed disc in order, ignoring refusals.
void EjectAllDiscs();

// Volumes held in memory: each added volume gets the next reference
// (-1, -2, ...), as the platform numbers mounted volumes. Ejecting
// removes a volume from the list.
class InMemoryVolumeProvider : public VolumeProvider {
public:
    VolumeReference Add(const std::string& name, const std::string& root);
    void Clear();
    std::vector<std::string> EjectedNames() const;

    void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData) override;
    std::string GetVolumeRootPath(VolumeReference reference) override;
    bool EjectVolume(VolumeReference reference) override;
    // True for a path below the root of a listed volume.
    bool IsOnEjectableMedia(const char* path) override;

private:
    struct Volume {
        VolumeReference reference;
        std::string name;
        std::string root;  // ends in "/"
    };
    mutable std::mutex mutex_;
    std::vector<Volume> volumes_;
    std::vector<std::string> ejected_;
    VolumeReference next_ = -1;
};

}  // namespace Corvalde::Platform
