// TorrentStorage::Write and Read of a 1 GiB three-file torrent, piece by
// piece (pieces cross both file boundaries), against pwrite and pread of
// the same pieces to the same files opened directly. The storage should
// stay within 0.9 x of the direct calls.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "DownloaderLog.h"
#include "TorrentStorage.h"

namespace {

namespace DL = Corvalde::Downloader;

constexpr uint64_t kTotal = uint64_t(1) << 30;
// Odd sizes, so that pieces of both lengths cross both boundaries.
constexpr uint64_t kFirst = 400 * 1000 * 1000 + 12345;
constexpr uint64_t kSecond = 300 * 1000 * 1000 + 6789;

struct Files {
    std::string folder;
    std::vector<DL::MetaInfo::FileEntry> entries;
    DL::TorrentStorage storage;
    std::vector<int> descriptors;  // of the same ".part" files
    std::vector<uint8_t> piece;

    Files()
    {
        DL::DownloaderLogConfig::Get().SetEnabled(false);
        folder = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "storage-bench");
        const uint64_t lengths[3] = {kFirst, kSecond, kTotal - kFirst - kSecond};
        const char* names[3] = {"/one.bin", "/sub/two.bin", "/sub/deep/three.bin"};
        for (int i = 0; i < 3; ++i) entries.push_back({folder + names[i], static_cast<int64_t>(lengths[i])});
        if (!storage.Initialize(entries, false, false)) std::abort();
        for (const auto& entry : entries) descriptors.push_back(::open((entry.path + ".part").c_str(), O_RDWR));
        piece.resize(1 << 20);
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 31);
        // Every page of the files exists before the first timed run, so
        // that no side pays for the file system's allocation...
        for (std::size_t i = 0; i < entries.size(); ++i)
            for (uint64_t at = 0; at < static_cast<uint64_t>(entries[i].length); at += piece.size()) {
                const uint64_t count = std::min<uint64_t>(piece.size(), static_cast<uint64_t>(entries[i].length) - at);
                if (::pwrite(descriptors[i], piece.data(), count, static_cast<off_t>(at)) != static_cast<ssize_t>(count))
                    std::abort();
            }
        // And one read of everything, so that the first read benchmark finds
        // the pages as warm as the second.
        std::vector<uint8_t> sink(piece.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            for (uint64_t at = 0; at < static_cast<uint64_t>(entries[i].length); at += sink.size())
                if (::pread(descriptors[i], sink.data(), sink.size(), static_cast<off_t>(at)) < 0) std::abort();
    }
    ~Files()
    {
        for (int fd : descriptors) ::close(fd);
        storage.CloseAll();
        BenchProcess::RemoveTree(folder);
    }

    // What a direct caller does: split the piece at the file boundaries.
    template <typename Call>
    bool Direct(uint64_t offset, uint64_t length, Call call)
    {
        uint64_t begin = 0, done = 0;
        for (std::size_t i = 0; i < entries.size() && done < length; ++i) {
            const uint64_t end = begin + static_cast<uint64_t>(entries[i].length);
            if (offset + done < end) {
                const uint64_t at = offset + done - begin;
                const uint64_t count = std::min(length - done, end - (offset + done));
                if (!call(descriptors[i], done, count, at)) return false;
                done += count;
            }
            begin = end;
        }
        return done == length;
    }
};

Files& Shared()
{
    static Files files;
    return files;
}

void StorageWrite(benchmark::State& state)
{
    Files& files = Shared();
    const uint64_t pieceLength = static_cast<uint64_t>(state.range(0));
    for (auto _ : state)
        for (uint64_t at = 0; at < kTotal; at += pieceLength)
            if (!files.storage.Write(at, files.piece.data(), static_cast<uint32_t>(std::min(pieceLength, kTotal - at))))
                state.SkipWithError("write failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void DirectPwrite(benchmark::State& state)
{
    Files& files = Shared();
    const uint64_t pieceLength = static_cast<uint64_t>(state.range(0));
    auto write = [&](int fd, uint64_t done, uint64_t count, uint64_t at) {
        return ::pwrite(fd, files.piece.data() + done, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
    };
    for (auto _ : state)
        for (uint64_t at = 0; at < kTotal; at += pieceLength)
            if (!files.Direct(at, std::min(pieceLength, kTotal - at), write)) state.SkipWithError("pwrite failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void StorageRead(benchmark::State& state)
{
    Files& files = Shared();
    const uint64_t pieceLength = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> buffer(pieceLength);
    for (auto _ : state)
        for (uint64_t at = 0; at < kTotal; at += pieceLength) {
            const uint32_t length = static_cast<uint32_t>(std::min(pieceLength, kTotal - at));
            if (files.storage.Read(at, buffer.data(), length, 0) != static_cast<int32_t>(length))
                state.SkipWithError("read failed");
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void DirectPread(benchmark::State& state)
{
    Files& files = Shared();
    const uint64_t pieceLength = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> buffer(pieceLength);
    auto read = [&](int fd, uint64_t done, uint64_t count, uint64_t at) {
        return ::pread(fd, buffer.data() + done, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
    };
    for (auto _ : state)
        for (uint64_t at = 0; at < kTotal; at += pieceLength)
            if (!files.Direct(at, std::min(pieceLength, kTotal - at), read)) state.SkipWithError("pread failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Writes first, so that the reads find the data.
BENCHMARK(DirectPwrite)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StorageWrite)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DirectPread)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StorageRead)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
