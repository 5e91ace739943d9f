// The process-wide count of pieces got from each source, for the summary a
// storage wrapper logs when it goes.
#pragma once

#include <atomic>
#include <cstdint>

namespace Corvalde::Downloader {

struct PieceSourceCounters {
    std::atomic<uint32_t> peer{0};
    std::atomic<uint32_t> http{0};
    std::atomic<uint32_t> streaming{0};
};

PieceSourceCounters& GetPieceSourceCounters();

}  // namespace Corvalde::Downloader
