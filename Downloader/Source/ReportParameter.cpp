/*
 * Collects the counters and times of one download run and turns them into a single comma-separated
 * message. Reset prepares the per-run values, other code fills the public fields, and BuildMessage
 * formats them without changing the record. Send requires both SetReportInfo and a nonzero
 * startTime, then lends the record's texts to the shared announce for the length of one message.
 * The record has no lock of its own, so whoever shares it between threads must guard it.
 */
#include "ReportParameter.h"

#include <cinttypes>
#include <cstdio>

#include "DownloaderUtil.h"
#include "UsageStatsAnnounce.h"

namespace Corvalde::Downloader {

void CReportParameter::Reset()
{
    localService = 0;
    maxLocalPeers = 0;
    behindNat = -1;
    upnpState = -1;
    uploaded = downloaded = downloadedP2P = uploadedFast = downloadedFast = downloadedLocal = uploadedLocal = 0;
    brokenPieces = httpBadPieces = peerBadPieces = streamingBadPieces = rechecks = 0;
    // With the minimum at this marker and the maximum at 0, the first ordinary sample sets both.
    // BuildMessage also reads the marker as "no samples" and leaves the speed pair out.
    minSpeed = kNoSpeedSample;
    maxSpeed = 0;
    totalLength = leftAtStart = bytesLeft = 0;
    startTime = completeTime = endTime = 0;
}

void CReportParameter::SetReportInfo(const std::string& appCodeText, const std::string& versionText,
                                     const std::string& localeText)
{
    appCode = appCodeText;
    version = versionText;
    locale = localeText;
    infoSet = 1;
}

void CReportParameter::AddSpeedSample(uint32_t sample)
{
    if (sample < minSpeed) minSpeed = sample;
    if (sample > maxSpeed) maxSpeed = sample;
}

std::string CutOnCharacterBoundary(const std::string& text, std::size_t maxBytes)
{
    // Beyond this point text[maxBytes] exists, so reading the first byte past the cut is in
    // bounds.
    if (text.size() <= maxBytes) return text;
    // Step back over continuation bytes to the start of the cut character;
    // a character has at most three, so invalid text is cut where it stands.
    std::size_t end = maxBytes;
    while (end > 0 && maxBytes - end < 3 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    // Still on a continuation byte after the steps back means that the text is not valid UTF-8, so
    // the plain byte limit applies.
    if ((static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) end = maxBytes;
    return text.substr(0, end);
}

std::string CReportParameter::BuildMessage() const
{
    // The low bits flag which kinds of bad piece occurred, not how many, and the recheck count
    // sits above bit 15. Two rechecks with 5 broken and 1 peer-bad piece give 131072 + 1 + 4 =
    // 131077.
    const uint32_t bad = (rechecks << 16) + (brokenPieces != 0 ? 1 : 0) + (httpBadPieces != 0 ? 2 : 0) +
                         (peerBadPieces != 0 ? 4 : 0) + (streamingBadPieces != 0 ? 8 : 0);
    uint32_t downloadTime, seedTime;
    // A completeTime of 0 means the run never finished. Start 100, complete 160, end 200 gives 60
    // and 40; without completion it gives 100 and 0.
    if (completeTime != 0) {
        downloadTime = completeTime - startTime;
        seedTime = endTime - completeTime;
    } else {
        downloadTime = endTime - startTime;
        seedTime = 0;
    }
    // The device name comes from a gateway on the network: cut and escaped.
    const std::string dev = UrlEscape(CutOnCharacterBoundary(device, kDeviceReportBytes));

    char text[1024];
    int length = std::snprintf(text, sizeof text,
                               "bg,%u,bj,%u,nbj,%" PRId32 ",bn,%" PRId32 ",upnp,%" PRId32 ",dev,", background,
                               localService, maxLocalPeers, behindNat, upnpState);
    std::string message(text, static_cast<std::size_t>(length));
    message += dev;
    // The difference is printed as signed, so 100 downloaded with 150 counted as P2P shows -50
    // rather than a huge unsigned number.
    length = std::snprintf(text, sizeof text,
                           ",dn,%" PRIu64 ",dnp2p,%" PRIu64 ",dnd,%" PRId64 ",dnb,%" PRIu64 ",dni,%" PRIu64
                           ",up,%" PRIu64 ",upi,%" PRIu64 ",upb,%" PRIu64 ",",
                           downloaded, downloadedP2P, static_cast<int64_t>(downloaded - downloadedP2P),
                           downloadedLocal, downloadedFast, uploaded, uploadedFast, uploadedLocal);
    message.append(text, static_cast<std::size_t>(length));
    if (minSpeed != kNoSpeedSample) {
        length = std::snprintf(text, sizeof text, "mnsp,%" PRIu32 ",mxsp,%" PRIu32 ",", minSpeed, maxSpeed);
        message.append(text, static_cast<std::size_t>(length));
    }
    length = std::snprintf(text, sizeof text, "bad,%" PRIu32 ",td,%" PRIu32 ",ts,%" PRIu32 ",ti,", bad,
                           downloadTime, seedTime);
    message.append(text, static_cast<std::size_t>(length));
    message += infoHashText;
    return message;
}

bool CReportParameter::Send(UsageStatsAnnounce& announce) const
{
    if (infoSet == 0 || startTime == 0) return false;
    // Held from the save to the restore, and released on every way out.
    UsageStatsLock lock(announce);
    const std::string savedAppCode = announce.GetAppCode();
    const std::string savedVersion = announce.GetVersion();
    const std::string savedLocale = announce.GetLocale();
    announce.SetAppCode(appCode);
    announce.SetVersion(version);
    // The announce URL is cleared on both switches, here and after the restore, so that neither
    // set of values goes on with a URL kept from the other.
    announce.ClearAnnounceUrl();
    announce.SetLocale(locale);
    announce.SendMessage(BuildMessage());
    announce.SetAppCode(savedAppCode);
    announce.SetVersion(savedVersion);
    announce.ClearAnnounceUrl();
    announce.SetLocale(savedLocale);
    return true;
}

bool CReportParameter::Send() const { return Send(GetUsageStatsAnnounce()); }

}  // namespace Corvalde::Downloader
