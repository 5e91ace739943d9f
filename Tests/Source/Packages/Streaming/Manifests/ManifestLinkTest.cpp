// Linking after loading, and merging time slots into day schedules.
#include "ManifestTestSupport.h"

namespace Corvalde::Streaming::Manifests {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of
// ScheduleChange. The division turns the time into whole minutes: 18:00 prints as 1080min, and any
// part of a minute is dropped.
inline void PrintTo(const ScheduleChange& change, std::ostream* out)
{
    *out << "{" << change.time / 60000000000LL << "min, " << change.weight << "}";
}
}  // namespace Corvalde::Streaming::Manifests

namespace StreamingTest {
namespace {

using StreamingManifestLink = ManifestTest;

namespace Time = Corvalde::Time;
using Manifests::DaySchedule;
using Manifests::ScheduleChange;

Time::Timestamp At(const char* text)
{
    return Time::ParseTimeOfDay(text);
}

// Goes straight to the item reader without Load, so the tests set the container up as they need
// and call LinkItems themselves.
bool ReadItems(const std::string& buffer)
{
    return Corvalde::Streaming::ManifestInfo::ReadDirectFileFromBuffer(buffer.data(), uint32_t(buffer.size()));
}

TEST_F(StreamingManifestLink, ReportsEveryMissingItemAndLinksTheRest)
{
    // File 1 names an unknown server path, file 2 an unknown transport, and file 3 has both. The
    // server names one unknown time slot before a known one, so linking has to go on past each
    // gap.
    ASSERT_TRUE(ReadItems("version=2\n"
                          "serverpath=sp\npath=streams/\n"
                          "transport=t\nmd5size=16\nsplitsize=32\n"
                          "timeslot=late\nstarttime=20:00\nendtime=21:00\nusage=7\n"
                          "file=Data/1.qpk\nsize=5\npath=nope\ntransportitem=t\n"
                          "file=Data/2.qpk\nsize=5\npath=sp\ntransportitem=none\n"
                          "file=Data/3.qpk\nsize=5\npath=sp\ntransportitem=t\n"
                          "server=a\ntimeslotid=missing\ntimeslotid=late\n"));
    EXPECT_FALSE(Container().LinkItems());
    // Missing items show only in the return value and leave no error record.
    EXPECT_TRUE(Errors().empty());
    const Manifests::FileItem* one = Container().FindFile("Data/1.qpk");
    // Linking replaces the server path's name with its path, as "sp" becomes "streams/" for file
    // 2. A name that is not found stays as it was.
    EXPECT_EQ(one->path, "nope");
    // The failed server path does not keep the transport of the same file from being linked.
    EXPECT_NE(one->transport, nullptr);
    EXPECT_EQ(Container().FindFile("Data/2.qpk")->path, "streams/");
    EXPECT_EQ(Container().FindFileTransport("Data/2.qpk"), nullptr);
    EXPECT_EQ(Container().FindFileTransport("Data/3.qpk"), Container().transports.at("t").get());
    // The day starts at 100, "late" sets 7 from 20:00, and 21:00 brings back the 100 that was in
    // force before. The unknown slot adds nothing.
    EXPECT_EQ(Container().servers.at("a")->schedule,
              (DaySchedule{{0, 100}, {At("20:00"), 7}, {At("21:00"), 100}}));
}

TEST_F(StreamingManifestLink, MissingTransportByFormat)
{
    for (const int format : {1, 2}) {
        SCOPED_TRACE(format);
        Manifests::Destroy();
        ASSERT_TRUE(ReadItems("file=Data/a.qpk\nsize=1\ntransportitem=gone\n"));
        // The buffer has no version line, so the format is set by hand before LinkItems consults
        // it. Format 1 accepts a missing transport and format 2 does not.
        Container().format = format;
        EXPECT_EQ(Container().LinkItems(), format == 1);
        EXPECT_EQ(Container().FindFileTransport("Data/a.qpk"), nullptr);
    }
    // A folder needs neither, and linking makes it.
    Manifests::Destroy();
    // The item has no size line and is linked as a folder, so its unknown path and transport do
    // not count as missing.
    ASSERT_TRUE(ReadItems("version=2\nfile=Data/Dir/Sub\npath=nope\ntransportitem=gone\n"));
    EXPECT_TRUE(Container().LinkItems());
    EXPECT_TRUE(std::filesystem::is_directory(base / "Data/Dir/Sub"));
    // Linking again finds the folder already there, which is not a failure.
    EXPECT_TRUE(Container().LinkItems());
}

TEST_F(StreamingManifestLink, BadTransport)
{
    // As the cases show, md5Size must be positive and splitSize either zero or a positive multiple
    // of it: 48 is three times 16 and passes, while 40 is two and a half times 16 and fails.
    const struct {
        int32_t md5Size, splitSize;
        bool ok;
    } cases[] = {{65536, 0, true}, {16, 48, true}, {0, 0, false}, {-16, 0, false}, {16, 40, false}, {16, -16, false}};
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.md5Size << "/" << test.splitSize);
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        // A flat file line takes the transport that bears its own name, so this one is linked to
        // the file read below.
        Container().AddTransport("Data/c.qpk", test.md5Size, test.splitSize);
        const std::string buffer = "Data/c.qpk;10;\n";
        ASSERT_TRUE(Corvalde::Streaming::FileManifest::ReadDirectFileFromBuffer(buffer.data(), uint32_t(buffer.size())));
        // Flat file lines refer to this server path by default. With it defined, the transport is
        // the one thing left that can make linking fail.
        Container().SetServerPath("old-version1-base", "");
        EXPECT_EQ(Container().LinkItems(), test.ok);
        if (test.ok)
            EXPECT_TRUE(Errors().empty());
        else
            EXPECT_EQ(Errors(), std::vector<std::string>{"Manifests::LinkItems - bad transport for Data/c.qpk"});
    }
}

TEST(StreamingManifestSchedule, MergesSlots)
{
    struct Slot {
        const char *start, *end;
        int32_t usage;
    };
    // A schedule is a list of change points in time order, each weight holding until the next
    // point. A slot from 22:00 to 6:00 with usage 50 therefore gives 50 from the start of the day,
    // 100 from 6:00 and 50 again from 22:00.
    const struct {
        const char* what;
        std::vector<Slot> slots;
        DaySchedule expected;
    } cases[] = {
        {"no slots", {}, {{0, 100}}},
        {"18:00 to 23:00 with usage 0", {{"18:00", "23:00", 0}}, {{0, 100}, {At("18:00"), 0}, {At("23:00"), 100}}},
        {"22:00 to 6:00 wraps midnight", {{"22:00", "6:00", 50}}, {{0, 50}, {At("6:00"), 100}, {At("22:00"), 50}}},
        {"start equal to end is the whole day", {{"18:00", "23:00", 0}, {"7:00", "7:00", 70}}, {{0, 70}}},
        // The second half of a wrapping slot goes in before the change point
        // at or after its start, and the later points stay.
        {"a wrapping slot over an existing point",
         {{"18:00", "23:00", 0}, {"22:00", "2:00", 50}},
         {{0, 50}, {At("2:00"), 100}, {At("18:00"), 0}, {At("22:00"), 50}, {At("23:00"), 100}}},
        {"a slot that swallows later points takes their weight",
         {{"10:00", "11:00", 0}, {"12:00", "13:00", 0}, {"9:00", "12:30", 60}},
         {{0, 100}, {At("9:00"), 60}, {At("12:30"), 0}, {At("13:00"), 100}}},
        {"night and day slots", {{"22:00", "6:00", 100}, {"6:00", "22:00", 0}},
         {{0, 100}, {At("6:00"), 0}, {At("22:00"), 100}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        DaySchedule schedule{{0, 100}};
        // The order of merging matters, as a later slot overrides earlier ones. When 9:00 to 12:30
        // comes last, the points at 10:00, 11:00 and 12:00 disappear, and 12:30 gets the 0 that
        // had been in force since 12:00.
        for (const Slot& slot : test.slots) {
            Manifests::TimeslotItem item("slot");
            item.startTime = At(slot.start);
            item.endTime = At(slot.end);
            item.usage = slot.usage;
            Manifests::MergeTimeslot(schedule, item);
        }
        EXPECT_EQ(schedule, test.expected);
    }
    const DaySchedule evening{{0, 100}, {At("18:00"), 0}, {At("23:00"), 100}};
    // A change applies from its own minute on, so 17:59 still has 100 and 18:00 has 0. The last
    // point holds to the end of the day.
    const std::pair<const char*, int32_t> weights[] = {
        {"0:00", 100}, {"17:59", 100}, {"18:00", 0}, {"22:59", 0}, {"23:00", 100}, {"23:59", 100}};
    for (const auto& [time, weight] : weights) EXPECT_EQ(Manifests::WeightAt(evening, At(time)), weight) << time;
}

}  // namespace
}  // namespace StreamingTest
