// A whole download against a simulated swarm: the real picker, requester,
// choker and storage wrapper over a folder, and simulated peers behind fake
// links that answer from a reference payload.
//
// 1. Time moves only through a FakeClock, one tick at a time; with the
//    downloader's random source seeded and one thread, a run repeats.
// 2. Each tick the links send their queued requests (one each with the
//    rate cap, as the peer wire's pump does), the peers answer those due,
//    and the chosen events happen: chokes, disconnects and reconnects,
//    repeated bitfields, new pieces of leechers, interest changes.
// 3. A peer answers a request after 1 to answerDelay ticks, within its own
//    blocks-per-tick budget; a choke drops its unanswered requests, and a
//    cancel removes one that is not yet on its way back.
// 4. Bad blocks come at a fixed rate of the blocks served, at a seeded
//    phase, so that even a short run has some.
// 5. Violations are requests to a peer that chokes us or lacks the piece,
//    more active requests than a peer's backlog or than maxRequests, a
//    block received twice outside the endgame, and a have count that
//    differs from what the connected peers have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Downloader::Testing {

struct SwarmOptions {
    uint32_t pieces = 64;
    uint32_t pieceLength = 32768;
    uint32_t requestSize = 16384;
    uint32_t peers = 8;
    uint32_t seeds = 1;
    uint64_t seed = 1;
    uint32_t backlog = 5;
    uint32_t maxRequests = 200;
    double badBlockRate = 0;
    bool bitfieldRepeats = false;
    bool chokes = false;
    bool disconnects = false;
    bool rateCap = false;
    // Peers whose id carries our own client prefix.
    uint32_t ownKindPeers = 0;
    uint32_t answerDelay = 4;
    // Blocks a peer serves per tick, in thousandths; 0 draws one per peer.
    uint32_t peerSpeedMilli = 0;
    uint32_t tickMilliseconds = 50;
    uint64_t maxTicks = 2000000;
    // Check every tick for violations (the bench leaves it off).
    bool check = true;
    // Samples of the backlog every this many ticks (0: none).
    uint32_t sampleEvery = 0;
    // The payload's files go here; folder + ".ref" receives the payload.
    std::string folder;
};

struct SwarmSample {
    uint64_t tick = 0;
    uint32_t largestBacklog = 0;
    double meanActive = 0;
};

struct SwarmResult {
    bool complete = false;
    uint64_t ticks = 0;
    uint64_t requests = 0;
    uint32_t maxBacklog = 0;
    uint64_t cancels = 0;
    uint64_t endgameRequests = 0;
    uint64_t duplicateBlocks = 0;
    uint64_t badPieces = 0;
    uint64_t violations = 0;
    // SHA-1 (lower-case hex, as sha1sum prints it) of the downloaded files
    // in file order.
    std::string sha1;
    // The first few violations, for a reader.
    std::vector<std::string> violationTexts;
    std::vector<SwarmSample> samples;
    // Wall time of the download itself (the ticks), without making the
    // payload and hashing the result.
    double downloadSeconds = 0;
    // Set when the run could not start (files, folder).
    std::string error;
};

SwarmResult RunSwarm(const SwarmOptions& options);

}  // namespace Corvalde::Downloader::Testing
