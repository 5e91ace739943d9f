#include "Platform/Volumes.h"

#include <atomic>
#include <cstring>

namespace Corvalde::Platform {
namespace {

class NoVolumes : public VolumeProvider {
public:
    void EnumerateDiscVolumes(DiscVolumeCallback, void*) override {}
    std::string GetVolumeRootPath(VolumeReference) override { return std::string(); }
    bool EjectVolume(VolumeReference) override { return false; }
    bool IsOnEjectableMedia(const char*) override { return false; }
};

NoVolumes gNoVolumes;
std::atomic<VolumeProvider*> gProvider{nullptr};

VolumeProvider& Provider()
{
    VolumeProvider* provider = gProvider.load();
    return provider != nullptr ? *provider : gNoVolumes;
}

bool CollectVolumeRef(VolumeReference reference, const char*, void* userData)
{
    static_cast<std::vector<VolumeReference>*>(userData)->push_back(reference);
    return false;
}

}  // namespace

VolumeProvider* SetVolumeProvider(VolumeProvider* provider) { return gProvider.exchange(provider); }

void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData)
{
    if (callback != nullptr) Provider().EnumerateDiscVolumes(callback, userData);
}
std::string GetVolumeRootPath(VolumeReference reference) { return Provider().GetVolumeRootPath(reference); }
bool EjectVolume(VolumeReference reference) { return Provider().EjectVolume(reference); }
bool IsOnEjectableMedia(const char* path) { return path != nullptr && Provider().IsOnEjectableMedia(path); }

void EjectAllDiscs()
{
    std::vector<VolumeReference> references;
    EnumerateDiscVolumes(&CollectVolumeRef, &references);
    for (VolumeReference reference : references) (void)EjectVolume(reference);
}

VolumeReference InMemoryVolumeProvider::Add(const std::string& name, const std::string& root)
{
    std::lock_guard lock(mutex_);
    std::string folder = root;
    if (folder.empty() || folder.back() != '/') folder += '/';
    volumes_.push_back(Volume{next_, name, folder});
    return next_--;
}

void InMemoryVolumeProvider::Clear()
{
    std::lock_guard lock(mutex_);
    volumes_.clear();
    ejected_.clear();
    next_ = -1;
}

std::vector<std::string> InMemoryVolumeProvider::EjectedNames() const
{
    std::lock_guard lock(mutex_);
    return ejected_;
}

void InMemoryVolumeProvider::EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData)
{
    std::vector<Volume> copy;
    {
        std::lock_guard lock(mutex_);
        copy = volumes_;
    }
    // Called without the lock, so that a callback may ask for roots.
    for (const Volume& volume : copy)
        if (callback(volume.reference, volume.name.c_str(), userData)) return;
}

std::string InMemoryVolumeProvider::GetVolumeRootPath(VolumeReference reference)
{
    std::lock_guard lock(mutex_);
    for (const Volume& volume : volumes_)
        if (volume.reference == reference) return volume.root;
    return std::string();
}

bool InMemoryVolumeProvider::EjectVolume(VolumeReference reference)
{
    std::lock_guard lock(mutex_);
    for (auto it = volumes_.begin(); it != volumes_.end(); ++it) {
        if (it->reference != reference) continue;
        ejected_.push_back(it->name);
        volumes_.erase(it);
        return true;
    }
    return false;
}

bool InMemoryVolumeProvider::IsOnEjectableMedia(const char* path)
{
    std::lock_guard lock(mutex_);
    for (const Volume& volume : volumes_)
        if (std::strncmp(path, volume.root.c_str(), volume.root.size()) == 0 ||
            std::string(path) + "/" == volume.root)
            return true;
    return false;
}

}  // namespace Corvalde::Platform
