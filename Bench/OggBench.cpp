// Ogg to WAV against vorbisfile alone, in one run: ConvertOggToWav of a
// 60-second stereo 44.1 kHz stream against a bare ov_read loop over the
// same bytes into one buffer allocated beforehand. The stream is encoded at
// start-up with Debian's oggenc (quality 0, as the installer's sounds) in a
// temporary folder; without oggenc both benchmarks skip with a message.
// The target: the converter reaches at least 0.9 of the bare loop's rate
// (fresh:1, a new buffer per decode as the converter's callers get).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <benchmark/benchmark.h>

#include "Corvalde/Sys/Memory.h"
#include "OggConverter/OggConverter.h"
#include "OggConverter/OggDecoder.h"

extern char** environ;

namespace {

namespace Ogg = Corvalde::Ogg;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSeconds = 60;

bool Run(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const bool started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return started && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two gliding tones with a little noise, as a WAV file.
bool WriteSound(const std::string& path)
{
    const uint32_t frames = kRate * kSeconds;
    std::vector<uint8_t> wav(44 + std::size_t{frames} * 4);
    Ogg::WriteWavHeader(wav.data(), kRate, 2, frames * 4);
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        for (int c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double tone = std::sin(2 * M_PI * (220 + 110 * c + 3 * t) * t);
            const auto sample = int16_t(12000 * tone + int(noise >> 24) - 128);
            uint8_t* at = wav.data() + 44 + (std::size_t{i} * 2 + std::size_t(c)) * 2;
            at[0] = uint8_t(sample);
            at[1] = uint8_t(uint16_t(sample) >> 8);
        }
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    return bool(out);
}

struct Input {
    std::vector<uint8_t> ogg;
    std::string error;
};

const Input& TheInput()
{
    static const Input input = [] {
        Input made;
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/oggbench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            made.error = "cannot make a temporary folder";
            return made;
        }
        const std::string wav = pattern + "/sound.wav";
        const std::string ogg = pattern + "/sound.ogg";
        if (!WriteSound(wav)) {
            made.error = "cannot write the sound";
        } else if (!Run({"oggenc", "-Q", "-q", "0", "-o", ogg, wav})) {
            made.error = "oggenc is missing or failed (Debian package vorbis-tools)";
        } else {
            std::ifstream in(ogg, std::ios::binary);
            made.ogg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        return made;
    }();
    return input;
}

constexpr std::size_t PcmBytes()
{
    return std::size_t{kRate} * kSeconds * 4;
}

void BM_ConvertOggToWav(benchmark::State& state)
{
    const Input& input = TheInput();
    if (!input.error.empty()) {
        state.SkipWithError(input.error.c_str());
        return;
    }
    for (auto _ : state) {
        Corvalde::Util::Buffer<0, uint8_t> wav;
        if (!Ogg::ConvertOggToWav(input.ogg.data(), input.ogg.size(), wav) || wav.size != PcmBytes() + 44) {
            state.SkipWithError("the conversion failed");
            return;
        }
        benchmark::DoNotOptimize(wav.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PcmBytes()));
}

// vorbisfile alone: the same memory callbacks, one read after another into
// one buffer that has room for everything before the first read. The
// buffer comes from the core allocator for each decode, as every converted
// image is new memory for its caller; with fresh = 0 one buffer serves
// every decode, so its pages are already mapped (a bound no converter
// that hands out new images can reach).
void BM_BareOvRead(benchmark::State& state)
{
    const Input& input = TheInput();
    if (!input.error.empty()) {
        state.SkipWithError(input.error.c_str());
        return;
    }
    const bool fresh = state.range(0) != 0;
    const std::size_t room = PcmBytes() + Ogg::kReadLength;
    char* kept = fresh ? nullptr : static_cast<char*>(Corvalde::Memory::AllocateSimple(room));
    const ov_callbacks callbacks{Ogg::OggSourceRead, Ogg::OggSourceSeek, Ogg::OggSourceClose, Ogg::OggSourceTell};
    for (auto _ : state) {
        char* pcm = fresh ? static_cast<char*>(Corvalde::Memory::AllocateSimple(room)) : kept;
        Ogg::OggMemorySource source;
        source.bytes = input.ogg.data();
        source.m_size = input.ogg.size();
        OggVorbis_File file;
        if (ov_open_callbacks(&source, &file, nullptr, 0, callbacks) != 0) {
            state.SkipWithError("ov_open_callbacks failed");
            break;
        }
        std::size_t total = 0;
        int stream = 0;
        for (;;) {
            const long n = ov_read(&file, pcm + total, Ogg::kReadLength, 0, 2, 1, &stream);
            if (n <= 0) break;
            total += std::size_t(n);
        }
        ov_clear(&file);
        benchmark::DoNotOptimize(pcm);
        if (fresh) Corvalde::Memory::Free(pcm);
        if (total != PcmBytes()) {
            state.SkipWithError("the bare loop decoded another size");
            break;
        }
    }
    if (kept != nullptr) Corvalde::Memory::Free(kept);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PcmBytes()));
}

BENCHMARK(BM_BareOvRead)->ArgName("fresh")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ConvertOggToWav)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
