/*
 * Delivers a list of statuses and returns which button answers it. If the errors option names a
 * log file, the list is appended there and the default answer is returned without asking anyone;
 * otherwise the error sheet is shown and its answer returned. A mutex keeps the log blocks of
 * different threads apart, and an atomic flag tells other threads that a sheet is up.
 */
#include "Engine/StatusReport.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "Engine/InstallerOptions.h"
#include "Engine/LineWriter.h"
#include "Engine/MessageFormat.h"

namespace Corvalde::Installer {
namespace {

std::atomic<bool> errorSheetShowing{false};

// Each report seeks to the end of the log and writes its block there: two
// threads reporting at once would write over each other's block.
std::mutex logMutex;

}  // namespace

STL::String CurrentTimeText()
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills a local struct instead of the shared one that localtime returns, which another thread
    // could overwrite.
    if (localtime_r(&now, &local) == nullptr) return STL::String();
    // Day and month names are spelled out here: strftime's %a and %b follow
    // the process locale.
    char text[64];
    char clock[32];
    // %e pads a one-digit day with a space, so day 3 of March reads "Mar  3" with two spaces.
    std::strftime(clock, sizeof clock, "%e %H:%M:%S %Y", &local);
    std::snprintf(text, sizeof text, "%s %s %s", kDays[local.tm_wday % 7], kMonths[local.tm_mon % 12], clock);
    return STL::String(text);
}

const char* GetSeverityName(int32_t code)
{
    switch (code) {
        case kResultSuccess: return "SUCCESS";
        case kResultMessage: return "MESSAGE";
        case kResultWarning: return "WARNING";
        // The leading spaces bring the name to the width of SUCCESS, so the colons line up in the
        // log.
        case kResultError: return "  ERROR";
        case kResultCancel: return " CANCEL";
        default: return "";
    }
}

int32_t ShowStatusMessages(const StatusList& statuses, const char* heading, const char* firstButton,
                           const char* secondButton, int32_t defaultAnswer)
{
    const char* logPath = GetOption(kOptionErrors);
    if (logPath[0] != '\0') {
        std::lock_guard<std::mutex> lock(logMutex);
        LineWriter writer;
        // Creating covers a log that cannot be opened for appending, such as one that does not
        // exist yet. If both fail, the default answer is still returned and no sheet is shown.
        if (IsFailure(writer.OpenForAppend(logPath)) && IsFailure(writer.Create(logPath))) return defaultAnswer;
        // Write failures of the log lines are not reported.
        writer.WriteLine("");
        writer.WriteLine(FormatUIString("====  Message Log %s  ====", CurrentTimeText()));
        for (const InstallerStatus& status : statuses)
            writer.WriteLine(FormatUIString("%s: %s", GetSeverityName(status.code), status.message));
        // Answer 1 stands for the first button; any other default logs the second one's label, or
        // nothing when that is null.
        const char* button = defaultAnswer == 1 ? firstButton : secondButton;
        writer.WriteLine(FormatUIString("CLICKED: %s", button != nullptr ? button : ""));
        writer.Close();
        return defaultAnswer;
    }
    // A lone cancel without text or a second button leaves nothing to tell or ask, so it is
    // answered as if the first button was clicked. The log branch above comes first and still
    // records it.
    if (statuses.size() == 1 && statuses[0].code == kResultCancel && statuses[0].message.empty() &&
        secondButton == nullptr)
        return 1;
    if (errorSheetShowing.load()) CancelErrorDialog();
    errorSheetShowing.store(true);
    const int32_t answer = ShowErrorSheet(statuses, heading, firstButton, secondButton);
    errorSheetShowing.store(false);
    return answer;
}

int32_t ShowStatusMessage(const InstallerStatus& status, const char* heading, const char* firstButton,
                          const char* secondButton, int32_t defaultAnswer)
{
    // Wrapped in a list of one, so that single statuses follow the same log and sheet rules.
    StatusList list;
    list.push_back(status);
    return ShowStatusMessages(list, heading, firstButton, secondButton, defaultAnswer);
}

void CloseStatusMessages() { CancelErrorDialog(); }

bool IsErrorSheetShowing() { return errorSheetShowing.load(); }
void SetErrorSheetShowing(bool showing) { errorSheetShowing.store(showing); }

}  // namespace Corvalde::Installer
