// Everything the HTTP piece source asks of its download session and of the
// session's piece picker. The session implements it (the picker part over
// its PiecePicker); tests use a recording one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Downloader {

struct DownloadSettings;

class PieceSourceHost {
public:
    virtual ~PieceSourceHost() = default;

    // The session is shutting down: no new piece is chosen or started.
    virtual bool IsStopping() const = 0;
    // The session's 8-second download rate over every source, bytes/s.
    virtual uint32_t GetDownloadRate8s() = 0;
    // The fast tuning profile is active (its own measure counts then).
    virtual bool IsFastProfile() const = 0;
    // One line of the session's peer log.
    virtual void PeerLog(const std::string& text) = 0;

    // The picker still works through the pieces it has started.
    virtual bool IsWorkingOnStarted() = 0;
    // The pieces with requests outstanding, in the picker's order.
    virtual std::vector<uint32_t> GetStartedPieces() = 0;
    // Every piece in the picker's fixed random order; stable for the
    // picker's whole life.
    virtual const std::vector<uint32_t>& GetPieceList() = 0;
    // A piece the source delivered passed verification.
    virtual void PieceComplete(uint32_t piece) = 0;

    virtual const DownloadSettings& GetSettings() const = 0;
};

}  // namespace Corvalde::Downloader
