// The streaming layer's manifests: which files are streamed, where they
// live on the servers, and which server serves each download.
//
// 1. Four text formats fill one container: the item manifest (the
//    installer's Installer.mfil), the flat file manifest, the source
//    manifest and the transport manifest. Each is read from a local file or
//    downloaded from an http(s) URL.
// 2. Every name a manifest gives for a local file must stay inside the base
//    directory; a manifest that arrived over the network may name only
//    network content; includes may not loop or nest deeper than 16 levels,
//    and one load reads at most 256 manifests.
// 3. Failures return false and push module-20 records on the thread's
//    error chain.
// 4. Items are created while loading and linked once. Afterwards only a
//    server's use count and active flag change, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvalde/Sys/Time.h"

namespace Corvalde::Streaming {

namespace Manifests {

class ManifestItem {
public:
    explicit ManifestItem(std::string itemName) : name(std::move(itemName)) {}
    // Names are compared whole, ignoring case; false for an unknown name.
    virtual bool SetAttribute(const char* attribute, const char* value);
    virtual ~ManifestItem();

    std::string name;
};

class TransportItem;

class FileItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* attribute, const char* value) override;

    std::string fileName;  // the `name` attribute: the last part of the file's URL
    uint64_t size = 0;     // 0 marks a folder
    std::string fileVersion;
    uint32_t flags = 0;
    std::string path;  // server path name; after linking, that server path's path
    std::string transportName;
    const TransportItem* transport = nullptr;  // set by linking
    std::vector<std::string> validServers;
    std::string localPath;  // absolute, with forward slashes
};

// A change of a server's weight at a time of day (a timestamp on
// 2000-01-01); the weight holds until the next change.
struct ScheduleChange {
    Time::Timestamp time;
    int32_t weight;
    bool operator==(const ScheduleChange&) const = default;
};
using DaySchedule = std::vector<ScheduleChange>;

class ServerItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* attribute, const char* value) override;

    std::string location;  // URL prefix ending in '/'
    std::vector<std::string> timeslotIds;
    int32_t maxRetry = 5;
    int32_t canDeactivate = 0;
    // Written by the background threads while others read.
    std::atomic<uint32_t> useCount{0};
    std::atomic<bool> active{true};
    DaySchedule schedule{{0, 100}};
};

class ServerPathItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* attribute, const char* value) override;
    std::string path;
};

class TimeslotItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* attribute, const char* value) override;
    Time::Timestamp startTime = 0;
    Time::Timestamp endTime = 0;
    int32_t usage = 0;
};

class TransportItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* attribute, const char* value) override;
    int32_t md5Size = 0;    // digest chunk size
    int32_t splitSize = 0;  // size of the server's part files, 0 = not split
};

class ParameterItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool SetAttribute(const char* attribute, const char* value) override;
    std::string value;
};

// Merges a time slot into a day schedule.
void MergeTimeslot(DaySchedule& schedule, const TimeslotItem& slot);
// The weight of the last change at or before the time; 0 before the first.
int32_t WeightAt(const DaySchedule& schedule, Time::Timestamp timeOfDay);

// Makes the server choice reproducible (tests and tools).
void SetServerChoiceSeed(uint64_t seed);

template <class Item>
using ItemMap = std::map<std::string, std::unique_ptr<Item>>;

class Container {
public:
    Container() = default;
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // The absolute folder that relative names resolve against and that
    // local paths must lie in. Set by Load.
    bool SetBaseDirectory(const char* folder);
    const std::string& BaseDirectory() const { return baseDirectory_; }

    // The absolute form of a name (relative names against the base
    // directory), '\' turned into '/'; empty when it cannot be had.
    std::string AbsolutePath(const std::string& name) const;
    // The file map's key: the absolute form with every ASCII letter
    // lower-cased.
    std::string NormalisedName(const std::string& name) const;
    // A name from a manifest for a local file: relative, no drive or root
    // prefix, no empty or ".." component, inside the base directory.
    // Fills absolute on success.
    bool IsContainedName(const std::string& name, std::string& absolute) const;

    // A new item with its defaults, stored under name (a file under the
    // normalised name, its local path made absolute); null for an unknown
    // tag.
    ManifestItem* CreateItem(const char* tag, const std::string& itemName);
    // The item stored for tag and name (the key CreateItem uses), or null.
    ManifestItem* FindItem(const char* tag, const std::string& itemName);
    void AddServer(const std::string& itemName, std::unique_ptr<ServerItem> item);
    void SetParameter(const std::string& itemName, const std::string& value);
    void SetServerPath(const std::string& itemName, const std::string& path);
    void AddTransport(const std::string& itemName, int32_t md5Size, int32_t splitSize);
    // Also takes a server path and a transport named by the file's name
    // when they exist.
    void AddFile(const std::string& key, std::unique_ptr<FileItem> item);

    const FileItem* FindFile(const std::string& fileName) const;
    const TransportItem* FindFileTransport(const std::string& fileName) const;
    std::string GetParameter(const std::string& itemName) const;

    // True when nothing was missing; links every item as far as it can.
    bool LinkItems();

    // The chosen server's location, or empty text. The first form uses the
    // current UTC time of day.
    std::string ChooseServer(const std::vector<std::string>& allowed);
    std::string ChooseServerAt(const std::vector<std::string>& allowed, Time::Timestamp timeOfDay);
    // Server location + server path + the file's `name`; empty when the file
    // is unknown or no server can serve it.
    std::string GetFileURL(const std::string& fileName);
    std::string GetFileURLAt(const std::string& fileName, Time::Timestamp timeOfDay);
    void DeactivateServer(const std::string& url, const std::string& fileName);
    int32_t GetServerRetryCount(const std::string& url, const std::string& fileName) const;

    int32_t format = 0;
    ItemMap<ServerItem> servers;
    ItemMap<TimeslotItem> timeslots;
    ItemMap<ServerPathItem> serverPaths;
    ItemMap<ParameterItem> parameters;
    ItemMap<TransportItem> transports;
    ItemMap<FileItem> files;

    // What is being read, for the include checks: one entry per level.
    struct Reading {
        std::string name;  // a normalised path or a URL as written
        bool remote;
    };
    std::vector<Reading> reading;
    // Manifests read since the top-level load began.
    uint32_t readCount = 0;

private:
    std::string baseDirectory_;
};

// The process-wide container, made on first use.
Container& Get();
// Clears the process-wide container's maps.
void Destroy();

// Splits an "http://", "https://" or "file://" URL into the location (up to
// the first '/' after the scheme, plus '/') and the path behind the run of
// '/' there.
bool SplitURL(const std::string& text, std::string& location, std::string& path);
bool IsURL(const std::string& name);

// Reads an item manifest from a path into the process-wide container.
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
// Reads the top-level item manifest (a path or an http(s) URL; null loads
// nothing) with its includes, then links the items.
bool Load(const char* name, const char* baseDirectory);
// Load without the link step, for callers that report it apart.
bool ReadTopLevel(const char* name, const char* baseDirectory);

// Reads a whole file through the file stack, with one zero byte appended.
bool LoadFile(const std::string& path, std::string& out);
// A manifest body over http(s): five attempts; on failure code is the last
// completion code.
bool DownloadManifest(const std::string& url, std::string& body, int32_t& code);
// Replaces DownloadManifest for the readers (tests and fuzzing, which must
// not reach the network); null restores it.
using ManifestDownloader = bool (*)(const std::string& url, std::string& body, int32_t& code);
void SetManifestDownloaderForTesting(ManifestDownloader downloader);

}  // namespace Manifests

namespace ManifestInfo {
bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length);
}

namespace FileManifest {
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length);
}  // namespace FileManifest

namespace SourceManifest {
bool Initialize(const char* name);
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length);
}  // namespace SourceManifest

namespace Transport {
bool Initialize(const char* name);
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length);
}  // namespace Transport

}  // namespace Corvalde::Streaming
