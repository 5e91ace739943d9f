// qpktool codec compress|decompress and qpktool implode: the block codecs
// from the shell. "-" names standard input or output; while the data goes
// to standard output the key=value lines go to standard error. A failed
// decode prints its error and leaves no output file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Quarry/SComp.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace SComp = System_SComp;

// Blocks are sector- or table-sized; this bounds what the tool allocates.
constexpr uint64_t kMaxBlock = uint64_t(1) << 30;

bool ReadInput(const std::string& path, std::string& data)
{
    if (path != "-") return ReadWholeFile(path, data);
    data.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        data.append(buffer, std::size_t(n));
    }
}

// Writes the whole output under a temporary name beside path and renames it
// into place, so that path appears complete or not at all.
bool WriteOutput(const std::string& path, const uint8_t* data, std::size_t count)
{
    if (path == "-") return WriteAll(STDOUT_FILENO, data, count);
    return WriteFileWhole(path, data, count);
}

// Where the key=value lines go: standard error while the data goes out on
// standard output.
FILE* ReportStream(const std::string& outPath)
{
    return outPath == "-" ? stderr : stdout;
}

// The newest archive-library text of the thread's chain, if any.
const char* ArchiveErrorText()
{
    for (const Corvalde::Error::Record* r = Corvalde::Error::GetChain(); r != nullptr; r = r->previous)
        if (r->module == Corvalde::Error::kModuleArchive && r->text != nullptr) return r->text;
    return nullptr;
}

// "M" or "M:L", both hexadecimal with or without 0x (method bytes are
// written in hex).
bool ParsePair(const std::string& text, SComp::CompressionPair& pair)
{
    const std::size_t colon = text.find(':');
    auto parseHexByte = [](const std::string& t, uint8_t& out) {
        if (t.empty() || t[0] == '-' || t[0] == '+') return false;
        errno = 0;
        char* end = nullptr;
        const unsigned long v = std::strtoul(t.c_str(), &end, 16);
        if (errno != 0 || *end != '\0' || v > 0xFF) return false;
        out = uint8_t(v);
        return true;
    };
    pair.level = 0;
    if (!parseHexByte(text.substr(0, colon), pair.method)) return false;
    return colon == std::string::npos || parseHexByte(text.substr(colon + 1), pair.level);
}

int CompressCommand(const Arguments& args)
{
    static const char* const kUsage = "codec compress --method M[:L] [--method M[:L] ...] IN OUT";
    std::vector<SComp::CompressionPair> pairs;
    Arguments positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--method") {
            SComp::CompressionPair pair{};
            if (i + 1 >= args.size() || !ParsePair(args[i + 1], pair)) return Usage("%s", kUsage);
            pairs.push_back(pair);
            ++i;
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) return Usage("%s", kUsage);
    std::string data;
    if (!ReadInput(positional[0], data)) return BadInput("cannot read %s", positional[0].c_str());
    if (data.size() > kMaxBlock)
        return BadInput("%s: a block holds at most %" PRIu64 " bytes", positional[0].c_str(), kMaxBlock);
    std::vector<uint8_t> out(data.size() + 1);
    uint32_t length = uint32_t(data.size());
    bool noIntegrity = false;
    FILE* report = ReportStream(positional[1]);
    Corvalde::Error::SetChain(nullptr);
    if (!SComp::Compress(out.data(), length, noIntegrity, data.data(), uint32_t(data.size()), uint32_t(pairs.size()),
                         pairs.data())) {
        const char* text = ArchiveErrorText();
        std::fprintf(report, "ok=0\nerror=%s\n", text != nullptr ? text : "System_SComp::Compress failed");
        return kFailed;
    }
    const bool stored = length == data.size();
    if (!WriteOutput(positional[1], out.data(), length)) return BadInput("cannot write %s", positional[1].c_str());
    if (stored)
        std::fprintf(report, "form=stored\n");
    else
        std::fprintf(report, "form=0x%02x\n", out[0]);
    std::fprintf(report, "size=%u\nno-integrity=%d\n", length, noIntegrity ? 1 : 0);
    return kOk;
}

int DecompressCommand(const Arguments& args)
{
    static const char* const kUsage = "codec decompress --size N IN OUT";
    Options o(args, 1, {"--size"});
    uint64_t size = 0;
    if (!o.ok() || o.positional().size() != 2 || !o.Has("--size") || !o.GetUnsigned("--size", size, 0) ||
        size > kMaxBlock)
        return Usage("%s", kUsage);
    const std::string& inPath = o.positional()[0];
    const std::string& outPath = o.positional()[1];
    std::string data;
    if (!ReadInput(inPath, data)) return BadInput("cannot read %s", inPath.c_str());
    if (data.size() > kMaxBlock)
        return BadInput("%s: a block holds at most %" PRIu64 " bytes", inPath.c_str(), kMaxBlock);
    // Exactly the expected size: a decoder that overruns is caught, not hidden.
    std::vector<uint8_t> out(size);
    uint32_t length = uint32_t(size);
    FILE* report = ReportStream(outPath);
    Corvalde::Error::SetChain(nullptr);
    if (!SComp::Decompress(out.data(), length, data.data(), uint32_t(data.size()))) {
        const char* text = ArchiveErrorText();
        std::fprintf(report, "ok=0\nerror=%s\n",
                     text != nullptr ? text : "System_SComp::Decompress - the block cannot be decoded");
        return kFailed;
    }
    if (!WriteOutput(outPath, out.data(), length)) return BadInput("cannot write %s", outPath.c_str());
    std::fprintf(report, "size=%u\n", length);
    return kOk;
}

int CodecGroup(const Arguments& args)
{
    if (!args.empty() && args[0] == "compress") return CompressCommand(args);
    if (!args.empty() && args[0] == "decompress") return DecompressCommand(args);
    return Usage("codec compress --method M[:L] ... IN OUT | codec decompress --size N IN OUT");
}

struct WholeInput {
    const std::string* data;
    bool given;
};

uint32_t TakeInput(void* context, const uint8_t** data)
{
    auto* in = static_cast<WholeInput*>(context);
    if (in->given) return 0;
    in->given = true;
    *data = reinterpret_cast<const uint8_t*>(in->data->data());
    return uint32_t(in->data->size());
}

int AppendOutput(void* context, const uint8_t* bytes, uint32_t count)
{
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    if (out->size() + count > kMaxBlock * 4) return 1;
    out->insert(out->end(), bytes, bytes + count);
    return 0;
}

// qpktool implode IN OUT: result=N; the output is written for result 0 and
// for a stream that ended early (2), which keeps what was decoded.
int ImplodeGroup(const Arguments& args)
{
    if (args.size() != 2) return Usage("implode IN OUT");
    std::string data;
    if (!ReadInput(args[0], data)) return BadInput("cannot read %s", args[0].c_str());
    if (data.size() > kMaxBlock) return BadInput("%s: at most %" PRIu64 " bytes", args[0].c_str(), kMaxBlock);
    WholeInput in{&data, false};
    std::vector<uint8_t> out;
    const int result = Corvalde::Quarry::ImplodeDecode(TakeInput, &in, AppendOutput, &out);
    FILE* report = ReportStream(args[1]);
    if (result == Corvalde::Quarry::kImplodeOk || result == Corvalde::Quarry::kImplodeInputEnded) {
        if (!WriteOutput(args[1], out.data(), out.size())) return BadInput("cannot write %s", args[1].c_str());
    }
    std::fprintf(report, "result=%d\nsize=%zu\n", result, out.size());
    return result == Corvalde::Quarry::kImplodeOk ? kOk : kFailed;
}

TOOL_GROUP("codec", "block codecs: compress --method M[:L] ... IN OUT | decompress --size N IN OUT", CodecGroup);
TOOL_GROUP("implode", "implode decoder: implode IN OUT (prints result=N)", ImplodeGroup);

}  // namespace
}  // namespace Toolframe
