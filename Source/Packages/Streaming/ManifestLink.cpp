// Linking the items after loading, and the servers' day schedules.
//
// 1. A file takes its server path's path and its transport item; a server
//    merges its time slots, in order, into its day schedule.
// 2. A missing server path, time slot or (from format 2 on) transport fails
//    the link, as does a transport a file cannot be downloaded with:
//    md5size must be above 0 and splitsize 0 or a multiple of it, or the
//    part sizes would not describe the stored form and digest text would
//    arrive as data.
// 3. Linking goes on after a failure, so every item is linked as far as it
//    can be.
#include <algorithm>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Format.h"
#include "ManifestReport.h"
#include "Streaming/Manifests.h"

namespace Corvalde::Streaming::Manifests {

void Report(const char* text, const std::string& detail)
{
    if (detail.empty() && std::string(text).find("%s") == std::string::npos) {
        Error::Push(0, text, Error::kModuleStreaming);
        return;
    }
    std::string line = text;
    const std::size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, detail);
    Error::Push(0, line.c_str(), Error::kModuleStreaming);
}

void MakeFolder(const std::string& absolute)
{
    // An existing folder is no error; one that cannot be made shows when
    // the layer uses it.
    if (File::GetPathType(absolute.c_str()) == File::kPathDirectory) return;
    (void)File::CreateDirectory(absolute.c_str(), true);
}

namespace {

// Merges {time, weight} up to end (none when hasEnd is false).
void MergePoint(DaySchedule& schedule, Time::Timestamp time, int32_t weight, bool hasEnd, Time::Timestamp end)
{
    auto at = std::find_if(schedule.begin(), schedule.end(),
                           [time](const ScheduleChange& change) { return change.time >= time; });
    if (at == schedule.end()) {
        schedule.push_back({time, weight});
        if (hasEnd) schedule.push_back({end, 100});
        return;
    }
    at = schedule.insert(at, {time, weight});
    // Without an end the later points stay as they are.
    if (!hasEnd) return;
    auto moved = at + 1;
    moved->time = end;
    auto next = moved + 1;
    while (next != schedule.end() && next->time <= end) {
        moved->weight = next->weight;
        next = schedule.erase(next);
        moved = next - 1;
    }
}

bool UsableTransport(const TransportItem& transport)
{
    if (transport.md5Size <= 0 || transport.splitSize < 0) return false;
    return transport.splitSize % transport.md5Size == 0;
}

}  // namespace

void MergeTimeslot(DaySchedule& schedule, const TimeslotItem& slot)
{
    if (slot.startTime == slot.endTime) {
        schedule.clear();
        schedule.push_back({0, slot.usage});
    } else if (slot.startTime > slot.endTime) {
        MergePoint(schedule, 0, slot.usage, true, slot.endTime);
        MergePoint(schedule, slot.startTime, slot.usage, false, 0);
    } else {
        MergePoint(schedule, slot.startTime, slot.usage, true, slot.endTime);
    }
}

int32_t WeightAt(const DaySchedule& schedule, Time::Timestamp timeOfDay)
{
    int32_t weight = 0;
    for (const ScheduleChange& change : schedule) {
        if (change.time > timeOfDay) break;
        weight = change.weight;
    }
    return weight;
}

bool Container::LinkItems()
{
    bool result = true;
    for (auto& [key, file] : files) {
        if (file->size == 0) continue;
        if (!file->path.empty()) {
            const auto found = serverPaths.find(file->path);
            if (found != serverPaths.end())
                file->path = found->second->path;
            else
                result = false;
        }
        if (!file->transportName.empty()) {
            const auto found = transports.find(file->transportName);
            if (found != transports.end())
                file->transport = found->second.get();
            else if (format > 1)
                result = false;
        }
        if (file->transport != nullptr && !UsableTransport(*file->transport)) {
            Report("Manifests::LinkItems - bad transport for %s", file->name);
            result = false;
        }
    }
    for (auto& [key, file] : files) {
        if (file->size != 0) continue;
        std::string absolute;
        // The readers refuse names outside the base directory; this keeps
        // items added any other way to the same rule.
        if (IsContainedName(file->name, absolute))
            MakeFolder(absolute);
        else
            result = false;
    }
    for (auto& [name, server] : servers) {
        for (const std::string& id : server->timeslotIds) {
            const auto found = timeslots.find(id);
            if (found != timeslots.end())
                MergeTimeslot(server->schedule, *found->second);
            else
                result = false;
        }
    }
    return result;
}

}  // namespace Corvalde::Streaming::Manifests
