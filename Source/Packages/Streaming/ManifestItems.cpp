// The six item classes and their attributes, and making items by tag.
//
// 1. Attribute names are compared whole, ignoring case; an unknown one is
//    refused, which lets the item manifest begin the next item.
// 2. Numbers read as atoi and atoll read them: text that is no number is 0.
// 3. A file item is stored under the normalised name of its path, with its
//    local path made absolute at once.
#include <cstdlib>

#include "Corvalde/Sys/String.h"
#include "Streaming/Manifests.h"

namespace Corvalde::Streaming::Manifests {

namespace {

bool Is(const char* attribute, const char* name)
{
    return String::EqualNoCase(attribute, name);
}

}  // namespace

// The base class knows no attributes, so an item class without its own override refuses each one.
bool ManifestItem::SetAttribute(const char*, const char*)
{
    return false;
}

ManifestItem::~ManifestItem() = default;

// A repeated attribute overwrites the earlier value, except validserver, which adds to a list. The
// name attribute fills fileName and leaves the key in the file map alone. path and transportitem
// hold the names of other items until LinkItems looks them up, and a file whose size stays 0 is
// made as a folder there.
bool FileItem::SetAttribute(const char* attribute, const char* value)
{
    if (Is(attribute, "name"))
        fileName = value;
    else if (Is(attribute, "size"))
        size = uint64_t(std::atoll(value));
    else if (Is(attribute, "fileversion"))
        fileVersion = value;
    else if (Is(attribute, "flags"))
        flags = uint32_t(std::atoi(value));
    else if (Is(attribute, "path"))
        path = value;
    else if (Is(attribute, "transportitem"))
        transportName = value;
    else if (Is(attribute, "validserver"))
        validServers.emplace_back(value);
    else
        return false;
    return true;
}

// The time slot ids keep the order they arrive in, because LinkItems merges them into the schedule
// in that order.
bool ServerItem::SetAttribute(const char* attribute, const char* value)
{
    if (Is(attribute, "location"))
        location = value;
    else if (Is(attribute, "timeslotid"))
        timeslotIds.emplace_back(value);
    else if (Is(attribute, "maxretry"))
        maxRetry = std::atoi(value);
    else if (Is(attribute, "candeactivate"))
        canDeactivate = std::atoi(value);
    else
        return false;
    return true;
}

bool ServerPathItem::SetAttribute(const char* attribute, const char* value)
{
    if (!Is(attribute, "path")) return false;
    path = value;
    return true;
}

// The two times are not compared here. MergeTimeslot takes equal times as the whole day and a
// start after the end as a slot that runs past midnight.
bool TimeslotItem::SetAttribute(const char* attribute, const char* value)
{
    if (Is(attribute, "starttime"))
        startTime = Time::ParseTimeOfDay(value);
    else if (Is(attribute, "endtime"))
        endTime = Time::ParseTimeOfDay(value);
    else if (Is(attribute, "usage"))
        usage = std::atoi(value);
    else
        return false;
    return true;
}

// Values are stored unchecked; LinkItems refuses an unusable pair once a file uses it. With
// md5size 4096, a splitsize of 8192 passes, while 10000 leaves a remainder of 1808 and fails.
bool TransportItem::SetAttribute(const char* attribute, const char* value)
{
    if (Is(attribute, "md5size"))
        md5Size = std::atoi(value);
    else if (Is(attribute, "splitsize"))
        splitSize = std::atoi(value);
    else
        return false;
    return true;
}

bool ParameterItem::SetAttribute(const char* attribute, const char* value)
{
    if (!Is(attribute, "value")) return false;
    // The argument hides the member of the same name, hence the explicit this.
    this->value = value;
    return true;
}

namespace {

// An item already under the key is replaced and destroyed, so pointers to it must not be used
// afterwards. The map owns the new item; the caller gets a plain pointer to fill in its
// attributes.
template <class Item>
Item* Store(ItemMap<Item>& map, const std::string& key, const std::string& itemName)
{
    auto item = std::make_unique<Item>(itemName);
    // Taken before the move, which leaves item null.
    Item* raw = item.get();
    map[key] = std::move(item);
    return raw;
}

template <class Item>
Item* Held(ItemMap<Item>& map, const std::string& key)
{
    // find, unlike the index operator, adds no empty entry for an unknown key.
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second.get();
}

}  // namespace

ManifestItem* Container::FindItem(const char* tag, const std::string& itemName)
{
    // Files are looked up by normalised name, so Data\A.bin and data/a.bin reach the same item.
    if (Is(tag, "file")) return Held(files, NormalisedName(itemName));
    if (Is(tag, "server")) return Held(servers, itemName);
    if (Is(tag, "serverpath")) return Held(serverPaths, itemName);
    if (Is(tag, "timeslot")) return Held(timeslots, itemName);
    if (Is(tag, "transport")) return Held(transports, itemName);
    if (Is(tag, "parameter")) return Held(parameters, itemName);
    return nullptr;
}

ManifestItem* Container::CreateItem(const char* tag, const std::string& itemName)
{
    if (Is(tag, "file")) {
        const std::string key = NormalisedName(itemName);
        // The key is empty when the name is empty or has no absolute form; storing such files
        // would put them all under one entry.
        if (key.empty()) return nullptr;
        FileItem* file = Store(files, key, itemName);
        // Unlike the key, the local path keeps its letter case. Both use the base directory of
        // this moment, so it has to be set before items are created.
        file->localPath = AbsolutePath(itemName);
        return file;
    }
    if (Is(tag, "server")) return Store(servers, itemName, itemName);
    if (Is(tag, "serverpath")) return Store(serverPaths, itemName, itemName);
    if (Is(tag, "timeslot")) return Store(timeslots, itemName, itemName);
    if (Is(tag, "transport")) return Store(transports, itemName, itemName);
    if (Is(tag, "parameter")) return Store(parameters, itemName, itemName);
    return nullptr;
}

void Container::AddServer(const std::string& itemName, std::unique_ptr<ServerItem> item)
{
    servers[itemName] = std::move(item);
}

void Container::SetParameter(const std::string& itemName, const std::string& value)
{
    // A first use creates an empty pointer, filled on the next line. An existing item is changed
    // in place, so pointers to it stay good.
    std::unique_ptr<ParameterItem>& item = parameters[itemName];
    if (!item) item = std::make_unique<ParameterItem>(itemName);
    item->value = value;
}

// LinkItems copies the path into the files, so a change made after linking does not reach them.
void Container::SetServerPath(const std::string& itemName, const std::string& path)
{
    std::unique_ptr<ServerPathItem>& item = serverPaths[itemName];
    if (!item) item = std::make_unique<ServerPathItem>(itemName);
    item->path = path;
}

void Container::AddTransport(const std::string& itemName, int32_t md5Size, int32_t splitSize)
{
    auto item = std::make_unique<TransportItem>(itemName);
    item->md5Size = md5Size;
    item->splitSize = splitSize;
    transports[itemName] = std::move(item);
}

// The key must already be normalised, since FindFile searches by that form. Server path and
// transport are matched by the file's own name, and only if they were added before the file.
void Container::AddFile(const std::string& key, std::unique_ptr<FileItem> item)
{
    // This stores the server path's name, which LinkItems later replaces with its path.
    if (serverPaths.count(item->name) != 0) item->path = item->name;
    const auto transport = transports.find(item->name);
    if (transport != transports.end()) item->transport = transport->second.get();
    files[key] = std::move(item);
}

const FileItem* Container::FindFile(const std::string& fileName) const
{
    const auto found = files.find(NormalisedName(fileName));
    return found == files.end() ? nullptr : found->second.get();
}

// Null means either an unknown file or a file with no transport linked.
const TransportItem* Container::FindFileTransport(const std::string& fileName) const
{
    const FileItem* file = FindFile(fileName);
    return file == nullptr ? nullptr : file->transport;
}

// A missing parameter and one with an empty value give the same answer.
std::string Container::GetParameter(const std::string& itemName) const
{
    const auto found = parameters.find(itemName);
    return found == parameters.end() ? std::string() : found->second->value;
}

Container& Get()
{
    // Kept for the process: the file stack's shutdown destroys its items
    // after static objects made later than the core's are gone.
    static Container* instance = new Container;
    return *instance;
}

// Empties the container but keeps it usable, with its base directory unchanged. Item pointers
// handed out earlier are dead after this. Files go before transports, so no file outlives the
// transport it points to.
void Destroy()
{
    Container& container = Get();
    container.files.clear();
    container.servers.clear();
    container.timeslots.clear();
    container.serverPaths.clear();
    container.parameters.clear();
    container.transports.clear();
    container.format = 0;
    container.reading.clear();
    container.readCount = 0;
}

}  // namespace Corvalde::Streaming::Manifests
