// coretool time now | breakdown | make | tod | parse-tod TEXT
//
// breakdown reads one timestamp per line of standard input and prints the
// nine calendar fields (year month day hour minute second nanoseconds
// weekday day-of-year); make reads such lines (or their first seven fields)
// and prints the timestamps.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalde/Sys/Time.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Time = Corvalde::Time;

// Offers the clocks and calendar conversions on the command line. TimeGroup tests the argument
// count together with the command name, so surplus words end in the usage text. The single-value
// commands share PrintTimestamp, while breakdown and make work through standard input line by
// line; a bad line stops them after the earlier results have been printed.
int PrintTimestamp(Time::Timestamp t)
{
    std::printf("timestamp=%lld\n", static_cast<long long>(t));
    return kOk;
}

int BreakDownLines()
{
    std::string line;
    for (int number = 1; std::getline(std::cin, line); ++number) {
        int64_t t = 0;
        if (!ParseInt(line, t)) return BadInput("line %d: not a timestamp: %s", number, line.c_str());
        Time::Fields f;
        Time::BreakDown(t, f);
        std::printf("%d %d %d %d %d %d %d %d %d\n", f.year, f.month, f.day, f.hour, f.minute, f.second,
                    f.nanoseconds, f.weekday, f.dayOfYear);
    }
    return kOk;
}

int MakeLines()
{
    std::string line;
    for (int number = 1; std::getline(std::cin, line); ++number) {
        std::istringstream words(line);
        std::vector<int64_t> values;
        std::string word;
        int64_t v = 0;
        while (words >> word) {
            // This range check is what makes the narrowing to int32_t below lossless.
            if (!ParseInt(word, v) || v < INT32_MIN || v > INT32_MAX)
                return BadInput("line %d: not a field: %s", number, word.c_str());
            values.push_back(v);
        }
        // Nine fields are accepted so that the output of breakdown can be fed straight into make.
        if (values.size() != 7 && values.size() != 9)
            return BadInput("line %d: 7 or 9 fields expected, found %zu", number, values.size());
        Time::Fields f{};
        // The order must match the one breakdown prints, because values are assigned by position:
        // 2024 2 29 12 0 0 0 puts 29 into day. Weekday and day of year are not copied and stay 0,
        // so wrong ones in the input have no effect.
        int32_t* fields[] = {&f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second, &f.nanoseconds};
        for (std::size_t i = 0; i < 7; ++i) *fields[i] = static_cast<int32_t>(values[i]);
        std::printf("%lld\n", static_cast<long long>(Time::MakeTimestamp(f)));
    }
    return kOk;
}

int TimeGroup(const Arguments& args)
{
    const char* usage = "time now | breakdown < TIMESTAMPS | make < FIELDS | tod | parse-tod TEXT";
    const std::string command = args.empty() ? "" : args[0];
    if (command == "now" && args.size() == 1) return PrintTimestamp(Time::GetTimestamp());
    if (command == "breakdown" && args.size() == 1) return BreakDownLines();
    if (command == "make" && args.size() == 1) return MakeLines();
    if (command == "tod" && args.size() == 1) return PrintTimestamp(Time::GetTimeOfDay());
    if (command == "parse-tod" && args.size() == 2) return PrintTimestamp(Time::ParseTimeOfDay(args[1].c_str()));
    return Usage("%s", usage);
}

TOOL_GROUP("time", "clocks and calendar: now, breakdown, make, tod, parse-tod", TimeGroup);

}  // namespace
}  // namespace Toolframe
