/*
 * Asks for the user's attention and then posts a desktop notice, giving up quietly at the first
 * step that does not apply and reporting how far it got.
 */
#include "App/CompletionNotice.h"

#include <sys/stat.h>

#include <climits>

#include "Corvalde/Sys/Process.h"
#include "Engine/StringUtilities.h"
#include "Platform/DesktopNotify.h"

namespace Corvalde::Installer {

STL::String GetCompletionNoticeIcon()
{
    char bundle[PATH_MAX];
    if (!Process::GetBundlePath(bundle, sizeof bundle)) return STL::String();
    STL::String icon(bundle);
    icon += "/Contents/Resources/Icon.png";
    // Exactly as named: the URI must reach the file without our file layer's
    // case folding.
    struct stat status;
    // A missing file and a directory of that name both give an empty icon, and the notice is still
    // posted without one.
    if (::stat(icon.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return STL::String();
    return STL::String("file://") + EscapeURL(icon);
}

CompletionNoticeOutcome PostCompletionNotice(FrontEnd& frontEnd, const char* appName, const char* message)
{
    CompletionNoticeOutcome outcome;
    if (frontEnd.IsInFront()) return outcome;
    frontEnd.RequestAttention();
    // Recorded before the service is checked, so the caller learns of the attention request even
    // when no notice can follow.
    outcome.attention = true;
    if (!Platform::IsNotificationServiceRunning()) return outcome;
    const STL::String icon = GetCompletionNoticeIcon();
    // The name serves twice in the notice; null becomes an empty string, as it does for the
    // message.
    const char* name = appName != nullptr ? appName : "";
    const Platform::DesktopNotice notice{name, icon.c_str(), name, message != nullptr ? message : "",
                                         "transfer.complete"};
    outcome.posted = Platform::PostDesktopNotice(notice);
    return outcome;
}

}  // namespace Corvalde::Installer
