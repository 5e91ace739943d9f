// ParseMetaInfo of a metainfo with 100,000 pieces and 10,000 files, against
// one pass that only SHA-1s the same bytes (the info hash is the floor of
// the work). The parse should reach at least 0.3 x that pass's speed.
#include <benchmark/benchmark.h>

#include <string>

#include "Bencode.h"
#include "Corvalde/Sys/Hash.h"
#include "MetaInfo.h"

namespace {

namespace DL = Corvalde::Downloader;

// Built once on first use and then shared. Both benchmarks fetch the bytes before their timed
// loops, so neither is charged for building them.
const std::string& Metainfo()
{
    static const std::string bytes = [] {
        constexpr int kFiles = 10000;
        constexpr int kPieces = 100000;
        constexpr int64_t kPieceLength = 16384;
        const int64_t total = int64_t(kPieces) * kPieceLength;
        std::string files = "l";
        for (int i = 0; i < kFiles; ++i) {
            // 1,638,400,000 / 10,000 = 163,840 bytes, exactly ten pieces a file, so the lengths
            // add up to the total with no remainder.
            const int64_t length = total / kFiles;
            // Bencode wants dictionary keys in sorted order, here length before path. The closing
            // "ee" ends the path list, then the file's dictionary.
            files += "d" + DL::EncodeString("length") + DL::EncodeInteger(length) + DL::EncodeString("path") + "l" +
                     DL::EncodeString("folder" + std::to_string(i % 100)) +
                     DL::EncodeString("file" + std::to_string(i) + ".bin") + "ee";
        }
        files += "e";
        // One 20-byte SHA-1 per piece, 2,000,000 bytes in all. The filler matches no real data, as
        // nothing here checks pieces against it.
        std::string pieces(size_t(kPieces) * 20, '\0');
        for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = static_cast<char>(i * 131);
        const std::string info = "d" + DL::EncodeString("files") + files + DL::EncodeString("name") +
                                 DL::EncodeString("payload") + DL::EncodeString("piece length") +
                                 DL::EncodeInteger(kPieceLength) + DL::EncodeString("pieces") +
                                 DL::EncodeString(pieces) + "e";
        // The info dictionary is already encoded, so it is appended as it is and not wrapped as a
        // string.
        return "d" + DL::EncodeString("announce") + DL::EncodeString("http://127.0.0.1:6969/announce") +
               DL::EncodeString("info") + info + "e";
    }();
    return bytes;
}

void ParseMetaInfo(benchmark::State& state)
{
    const std::string& bytes = Metainfo();
    for (auto _ : state) {
        // A fresh result each time, so building and freeing the file list counts towards the
        // parse.
        DL::MetaInfo info;
        if (!DL::ParseMetaInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), info))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(info.infoHash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void Sha1Only(benchmark::State& state)
{
    const std::string& bytes = Metainfo();
    uint8_t digest[20];
    for (auto _ : state) {
        // Hashes the whole metainfo, slightly more than the info dictionary that the info hash
        // covers.
        Corvalde::Hash::SHA1::Compute(digest, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(Sha1Only)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseMetaInfo)->Unit(benchmark::kMillisecond);

}  // namespace
