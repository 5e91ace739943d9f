// What the jobs that read from the source medium do after a failed read:
// retry once, then log the retry, then ask for the installer's data disc.
//
// 1. Each job numbers its own attempts (the read job counts reads, the
//    streaming jobs count failures) and asks NextAttempt before reading.
// 2. Attempt 1 reads at once. Attempt 2 gives up on a stop request, else
//    appends "Error encountered. Retrying: <error>" to the HTML install log
//    and reads. Attempt 50 takes the media step without asking for a stop;
//    every other attempt gives up on a stop request, else takes the media
//    step. There is no delay between attempts.
// 3. The media step (CheckInstallerDataMedia) asks the user for the disc
//    that the product data's MacOS_InstallerData names when that volume is
//    not mounted; the calling worker blocks until the user answers, so its
//    queue stands still meanwhile. A supplied disc sets reopen: the next
//    read reopens the archive first.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

// True when the read should be tried again, reopen then set. False with
// the streaming layer running, without a MacOS_InstallerData symbol, with
// that volume mounted, or when the user cancels the disc request.
bool CheckInstallerDataMedia(bool notStreaming, bool& reopen);

class MediaRetry {
public:
    virtual ~MediaRetry() = default;

    // The steps before read number attempt; false: give up. lastError is
    // the message of the last failed read.
    bool NextAttempt(uint32_t attempt, bool notStreaming, const STL::String& lastError, bool& reopen);

    // The services it calls; tests replace them.
    virtual bool IsStopRequested();
    virtual bool CheckMedia(bool notStreaming, bool& reopen);
    virtual void AppendRetryLine(const STL::String& line);

    // The one that calls the engine, the media check and the HTML log.
    static MediaRetry& Default();
};

}  // namespace Corvalde::Installer
