// Starting the streaming layer, its statistics, and the calls that switch
// its background work.
//
// 1. The working directory is changed only for the length of the start-up
//    and restored on every failure after it was changed.
// 2. An invalid data directory is reported and the base directory chosen
//    before it is kept.
// 3. A storage file is refused (nothing defines its form), and so is an
//    instance tag that does not fit: a cut tag names other processes'
//    containers.
// 4. A failed start-up leaves the layer off the stack.
#include <cstdio>
#include <cstring>

#include "Corvalde/Sys/Error.h"
#include "Quarry/Archive.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

namespace {

constexpr uint32_t kPathBuffer = 1024;
constexpr std::size_t kInstanceTagLimit = 1023;

void Report(const char* text) { Error::Push(0, text, Error::kModuleStreaming); }

}  // namespace

bool StreamingLayer::DispatchPath(uint32_t code, const char* path, std::string* out, uint32_t* type)
{
    char text[kPathBuffer] = {};
    File::OperationBlock block{};
    block.code = code;
    block.path = path;
    block.outText = text;
    block.outSize = kPathBuffer;
    block.info = &block.infoStorage;
    if (!stack_.Dispatch(&block)) return false;
    if (out != nullptr) *out = text;
    if (type != nullptr) *type = block.info != nullptr ? block.info->type : 0;
    return true;
}

bool StreamingLayer::Initialize(const char* manifest, const char* storageFile, const char* instanceTag,
                                const char* dataDirectory, bool strict)
{
    (void)strict;  // accepted; nothing is stricter
    std::lock_guard<std::mutex> once(startMutex_);
    if (started_.load()) return true;
    std::string saved;
    if (!DispatchPath(File::kOpGetWorkingDirectory, nullptr, &saved, nullptr) || saved.empty()) {
        Report("InitializeStreaming - Failed to get working directory");
        return false;
    }
    std::string base = saved;
    std::string absolute;
    if (manifest != nullptr && !Manifests::IsURL(manifest)) {
        if (!DispatchPath(File::kOpMakeAbsolutePath, manifest, &absolute, nullptr) || absolute.empty()) {
            Report("InitializeStreaming - Failed to make absolute manifest path");
            return false;
        }
        const std::size_t slash = absolute.find_last_of('/');
        base = slash == 0 ? "/" : absolute.substr(0, slash);
    }
    if (dataDirectory != nullptr) {
        std::string data;
        uint32_t type = 0;
        if (DispatchPath(File::kOpMakeAbsolutePath, dataDirectory, &data, nullptr) && !data.empty() &&
            DispatchPath(File::kOpGetPathType, data.c_str(), nullptr, &type) && type == File::kPathDirectory) {
            base = data;
        } else {
            Report("InitializeStreaming - Invalid data path specified");
        }
    }
    if (instanceTag != nullptr && instanceTag[0] != '\0') {
        if (std::strlen(instanceTag) > kInstanceTagLimit) {
            Report("InitializeStreaming - Instance tag too long");
            return false;
        }
        SetInstanceTag(instanceTag);
    }
    if (!DispatchPath(File::kOpSetWorkingDirectory, base.c_str(), nullptr, nullptr)) {
        Report("InitializeStreaming - Failed to change working directory");
        return false;
    }
    auto restore = [&] { DispatchPath(File::kOpSetWorkingDirectory, saved.c_str(), nullptr, nullptr); };
    loadedManifests_.store(true);
    // A relative manifest name was made absolute against the old working
    // directory, not the base directory.
    if (!Manifests::Load(absolute.empty() ? manifest : absolute.c_str(), base.c_str())) {
        restore();
        Report("InitializeStreaming - Could not load manifest");
        return false;
    }
    if ((storageFile != nullptr && storageFile[0] != '\0') || !StartStorage()) {
        restore();
        Report("InitializeStreaming - Could not initialize storage");
        return false;
    }
    meter_.Reset();
    if (!StartBackground() || !Push()) {
        restore();
        Report("InitializeStreaming - Could not initialize storage");
        return false;
    }
    Quarry::SetReadRetry(false);
    started_.store(true);
    if (!DispatchPath(File::kOpSetWorkingDirectory, saved.c_str(), nullptr, nullptr)) {
        Report("InitializeStreaming - Failed to restore working directory");
        return false;
    }
    return true;
}

std::string StreamingLayer::Statistics()
{
    std::string text = "b," + std::to_string(meter_.Rate());
    for (const auto& [name, server] : manifests_.servers) {
        const uint32_t uses = server->useCount.load();
        if (uses == 0) continue;
        text += "," + name + "," + std::to_string(uses) + "," + (server->active.load() ? "1" : "0");
    }
    return text;
}

// The calls of the program, on the process-wide layer.

bool InitializeStreaming(const char* manifest, const char* storageFile, const char* instanceTag,
                         const char* dataDirectory, bool strict)
{
    return StreamingLayer::CreateGlobal().Initialize(manifest, storageFile, instanceTag, dataDirectory, strict);
}

bool IsStreamingInitialized()
{
    const StreamingLayer* layer = StreamingLayer::Global();
    return layer != nullptr && layer->Started();
}

std::string GetStreamingStatistics()
{
    StreamingLayer* layer = StreamingLayer::Global();
    return layer != nullptr ? layer->Statistics() : std::string("b,0");
}

void SetArchiveReadRetry(bool enabled) { Quarry::SetReadRetry(enabled); }

void SetStreamingBackgroundDownload(bool enable, bool resetMeter)
{
    if (StreamingLayer* layer = StreamingLayer::Global()) layer->SetBackgroundDownload(enable, resetMeter);
}

void SetStreamingRateLimit(uint32_t limit, uint32_t steps)
{
    if (StreamingLayer* layer = StreamingLayer::Global()) layer->SetRateLimit(limit, steps);
}

}  // namespace Corvalde::Streaming
