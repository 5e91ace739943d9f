// What the upload side of a connection tells the choker.
#pragma once

namespace Corvalde::Downloader {

class PeerLink;

class ChokerNotes {
public:
    virtual ~ChokerNotes() = default;

    // The peer's interest changed; connection.GetUpload().IsInterested()
    // holds the new state.
    virtual void InterestChanged(PeerLink& connection) = 0;
};

}  // namespace Corvalde::Downloader
