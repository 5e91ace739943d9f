/*
 * Decides whether a failed read is tried again. NextAttempt picks the step by attempt number and
 * goes through the virtual services, whose default versions call the engine, the HTML log and
 * CheckInstallerDataMedia. That check looks up the data disc's volume and asks the user for it
 * only when it is not found.
 */
#include "Repack/MediaRetry.h"

#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {
constexpr uint32_t kAttemptWithoutStopCheck = 50;
}  // namespace

bool CheckInstallerDataMedia(bool notStreaming, bool& reopen)
{
    // The streaming layer retries on its own.
    if (!notStreaming) return false;
    const InstallerProductData& product = Global::InstallerProductData();
    if (!product.Contains("MacOS_InstallerData")) return false;
    // "display name:volume name:path on that volume".
    const STL::String description = product.Expand("{MacOS_InstallerData}");
    const STL::String displayName = GetToken(description.c_str(), ':', 0);
    const STL::String volumeName = GetToken(description.c_str(), ':', 1);
    const STL::String path = GetToken(description.c_str(), ':', 2);
    // The disc is there, so the medium itself failed: asking again would
    // not help.
    if (!FindVolumeByName(volumeName.c_str(), path.c_str()).empty()) return false;
    if (RequestDisc(volumeName.c_str(), path.c_str(), displayName.c_str()).empty()) return false;
    // The flag is only ever raised here; clearing it is left to the caller.
    reopen = true;
    return true;
}

bool MediaRetry::NextAttempt(uint32_t attempt, bool notStreaming, const STL::String& lastError, bool& reopen)
{
    // Covers 0 as well as 1, so a first read never checks for a stop.
    if (attempt <= 1) return true;
    if (attempt == 2) {
        if (IsStopRequested()) return false;
        AppendRetryLine(FormatUIString("Error encountered. Retrying: %s", lastError));
        return true;
    }
    // At attempt 50 the left side is false, so IsStopRequested is not called; at 49 or 51 a stop
    // ends the retries.
    if (attempt != kAttemptWithoutStopCheck && IsStopRequested()) return false;
    return CheckMedia(notStreaming, reopen);
}

bool MediaRetry::IsStopRequested() { return InstallerEngine::IsStopRequested(); }

bool MediaRetry::CheckMedia(bool notStreaming, bool& reopen) { return CheckInstallerDataMedia(notStreaming, reopen); }

void MediaRetry::AppendRetryLine(const STL::String& line) { GetHtmlInstallLog().AppendLine(line); }

MediaRetry& MediaRetry::Default()
{
    static MediaRetry retry;
    return retry;
}

}  // namespace Corvalde::Installer
