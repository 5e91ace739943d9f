// coretool hash: digests and checksums of a file (read through the file
// stack, --chunk bytes per update) or of a --string, the digest text form
// and table keys. A file that cannot be read prints "ok=0 err=N" with the
// last file error.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/HashTable.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

using namespace Corvalde;
using Feed = std::function<void(const uint8_t* data, std::size_t length)>;

// 64 MiB, or 67108864 bytes, the figure quoted in the --chunk message. Sha1Tail applies the same
// limit to TAIL. Both numbers size a vector up front and are later narrowed to uint32_t, so the
// limit bounds the allocation and keeps the casts exact.
constexpr uint64_t kMaxChunk = uint64_t(64) << 20;

// The input of a command: the one positional file or --string, fed in
// chunks. Prints the failure line itself.
class Input {
public:
    Input(const Options& o, std::size_t firstPositional) : options_(o), first_(firstPositional) {}

    // False with a usage message when the options are wrong.
    bool Check(std::string& usage)
    {
        // Positionals at or after first_. The min keeps the unsigned subtraction from wrapping
        // when fewer were given: with first_ 1 and no positionals it yields 0 - 0, not 0 - 1.
        const std::size_t files = options_.positional().size() - std::min(first_, options_.positional().size());
        // The two conditions must differ: --string plus one file gives true == true and neither
        // gives false == false, and both are refused. The second test catches --string together
        // with two or more files.
        if (options_.Has("--string") == (files == 1) || files > 1) {
            usage = "give one FILE or --string TEXT";
            return false;
        }
        if (!options_.GetUnsigned("--chunk", chunk_, 65536) || chunk_ == 0 || chunk_ > kMaxChunk) {
            usage = "--chunk takes 1 to 67108864 bytes";
            return false;
        }
        return true;
    }

    // Returns kOk, or kFailed after printing "ok=0 err=N".
    int Read(const Feed& feed)
    {
        if (options_.Has("--string")) {
            const std::string& text = options_.Get("--string");
            // Ten bytes with --chunk 4 arrive as 4, 4 and 2. An empty text makes no call to feed,
            // so the command finishes its hash over zero bytes.
            for (std::size_t at = 0; at < text.size(); at += chunk_)
                feed(reinterpret_cast<const uint8_t*>(text.data()) + at, std::min<std::size_t>(chunk_, text.size() - at));
            bytes_ = text.size();
            return kOk;
        }
        // The index is in range only because Check has accepted the options, so a command must
        // call Check and see it succeed before Read.
        const std::string& path = options_.positional()[first_];
        File::Handle h = nullptr;
        if (!File::Open(path.c_str(), File::kModeReadExisting, h)) return Failed();
        std::vector<uint8_t> buffer(chunk_);
        int64_t offset = 0;
        for (;;) {
            // The count goes in as the space available and comes back as the bytes read, so it has
            // to be set again on each pass.
            uint32_t count = uint32_t(chunk_);
            if (!File::ReadAt(h, buffer.data(), offset, count, 0)) {
                // The error is printed before the handle is closed, so that closing cannot change
                // the last file error.
                const int rc = Failed();
                File::Close(h);
                return rc;
            }
            // Two ways to reach the end: 100000 bytes at the default chunk give 65536 and then a
            // short read of 34464, while exactly 131072 bytes give two full reads and a third that
            // returns 0.
            if (count == 0) break;
            feed(buffer.data(), count);
            offset += count;
            if (count < chunk_) break;
        }
        File::Close(h);
        bytes_ = uint64_t(offset);
        return kOk;
    }

    // Set only when Read succeeds, so it stays 0 before that and after a failure.
    uint64_t bytes() const { return bytes_; }

private:
    static int Failed()
    {
        std::printf("ok=0 err=%u\n", File::GetLastError());
        return kFailed;
    }

    // Held by reference, so the Options must outlive the Input; the commands declare them as
    // locals in that order.
    const Options& options_;
    std::size_t first_;
    uint64_t chunk_ = 65536;
    uint64_t bytes_ = 0;
};

// A macro because the pieces are joined as adjacent string literals, so the argument must be a
// literal too.
#define HASH_USAGE(what) Usage("hash " what " (FILE | --string TEXT) [--chunk N]")

// The pattern the other file commands follow: check the options, stream the input into a context,
// and finish the digest only if the read succeeded. On a failed read the code is passed straight
// up, because Input has already printed the failure line.
int Sha1(const Arguments& args)
{
    Options o(args, 1, {"--chunk", "--string"});
    Input in(o, 0);
    std::string why;
    if (!o.ok() || !in.Check(why)) return HASH_USAGE("sha1");
    Hash::SHA1::Context context;
    Hash::SHA1::Init(context);
    if (int rc = in.Read([&](const uint8_t* d, std::size_t n) { Hash::SHA1::Update(context, d, n); }); rc != kOk)
        return rc;
    uint8_t digest[Hash::SHA1::kDigestSize];
    Hash::SHA1::Final(context, digest);
    std::printf("sha1=%s\nbytes=%" PRIu64 "\n", LowerHex(digest, sizeof digest).c_str(), in.bytes());
    return kOk;
}

int Md5(const Arguments& args)
{
    Options o(args, 1, {"--chunk", "--string"}, {"--text"});
    Input in(o, 0);
    std::string why;
    if (!o.ok() || !in.Check(why)) return Usage("hash md5 (FILE | --string TEXT) [--chunk N] [--text]");
    Hash::MD5::Context context;
    if (int rc = in.Read([&](const uint8_t* d, std::size_t n) { Hash::MD5::Update(context, d, n); }); rc != kOk)
        return rc;
    uint8_t digest[Hash::MD5::kDigestSize];
    Hash::MD5::Final(context, digest);
    char text[kDigestTextSize];
    if (o.Has("--text")) FormatDigestHex(digest, text, sizeof text);
    // The string made by LowerHex is a temporary that lives until the end of this statement, long
    // enough for its c_str(). The text buffer is filled only with --text and is read only under
    // the same condition.
    std::printf("md5=%s\nbytes=%" PRIu64 "\n", o.Has("--text") ? text : LowerHex(digest, sizeof digest).c_str(),
                in.bytes());
    return kOk;
}

// CRC-32 (start 0) and Adler-32 (start 1) unless --start says otherwise.
int Checksum(const Arguments& args, bool crc)
{
    Options o(args, 1, {"--chunk", "--string", "--start"});
    Input in(o, 0);
    std::string why;
    uint64_t start = 0;
    // The limit lets the 64-bit option value be narrowed to the 32-bit start without losing bits.
    if (!o.ok() || !in.Check(why) || !o.GetUnsigned("--start", start, crc ? 0 : 1) || start > UINT32_MAX)
        return Usage("hash %s (FILE | --string TEXT) [--chunk N] [--start V]", crc ? "crc32" : "adler32");
    uint32_t value = uint32_t(start);
    const int rc = in.Read([&](const uint8_t* d, std::size_t n) {
        // The result of one chunk is the start value of the next, so ten bytes with --chunk 4 take
        // three linked calls. In the same way --start can carry on from the value printed for an
        // earlier piece.
        value = crc ? Hash::CRC32(d, n, value) : Hash::Adler32(d, n, value);
    });
    if (rc != kOk) return rc;
    std::printf("%s=%u\nhex=%08X\n", crc ? "crc32" : "adler32", value, value);
    return kOk;
}

int Lookup3(const Arguments& args)
{
    Options o(args, 1, {"--chunk", "--string", "--primary", "--secondary"});
    Input in(o, 0);
    std::string why;
    uint64_t primary = 0, secondary = 0;
    if (!o.ok() || !in.Check(why) || !o.GetUnsigned("--primary", primary, 2) || primary > UINT32_MAX ||
        !o.GetUnsigned("--secondary", secondary, 1) || secondary > UINT32_MAX)
        return Usage("hash lookup3 (FILE | --string TEXT) [--primary SEED] [--secondary SEED]  (seeds 2 and 1)");
    // The hash has no update step: gather the whole input first.
    std::vector<uint8_t> data;
    if (int rc = in.Read([&](const uint8_t* d, std::size_t n) { data.insert(data.end(), d, d + n); }); rc != kOk)
        return rc;
    // The two values are passed in as seeds and printed afterwards as results, so the seeds are
    // overwritten by the call.
    uint32_t p = uint32_t(primary), s = uint32_t(secondary);
    Hash::HashLittle2(data.data(), data.size(), p, s);
    std::printf("primary=0x%08X\nsecondary=0x%08X\n", p, s);
    return kOk;
}

int Sha1Tail(const Arguments& args)
{
    Options o(args, 1, {"--chunk", "--string"});
    // Positional 0 is TAIL, so the file is looked for at index 1.
    Input in(o, 1);
    std::string why;
    uint64_t tail = 0;
    // The order matters: the empty test guards the access to element 0, and TAIL is parsed before
    // it is compared with the limit.
    if (!o.ok() || o.positional().empty() || !ParseUnsigned(o.positional()[0], tail) || tail > kMaxChunk ||
        !in.Check(why))
        return Usage("hash sha1-tail TAIL (FILE | --string TEXT) [--chunk N]");
    // The context only points into this vector, which therefore has to live and keep its size
    // until the last update is done.
    std::vector<uint8_t> held(tail);
    Hash::SHA1::TailContext context{};
    context.tail = uint32_t(tail);
    context.buffer = held.data();
    Hash::SHA1::Init(context.context);
    if (int rc = in.Read([&](const uint8_t* d, std::size_t n) { Hash::SHA1::UpdateExcludingTail(context, d, n); });
        rc != kOk)
        return rc;
    uint8_t digest[Hash::SHA1::kDigestSize];
    // Final receives only the inner context, so bytes still sitting in the held buffer are not
    // added here.
    Hash::SHA1::Final(context.context, digest);
    std::printf("sha1=%s\nheld=%u\n", LowerHex(digest, sizeof digest).c_str(), context.held);
    return kOk;
}

// The text form of a digest given as 32 hexadecimal digits, into a buffer
// of --size bytes.
int DigestText(const Arguments& args)
{
    Options o(args, 1, {"--size"});
    uint64_t size = kDigestTextSize;
    // The result of the parser is not looked at below, so the length and the digits are checked in
    // full before it runs.
    if (!o.ok() || o.positional().size() != 1 || o.positional()[0].size() != 32 ||
        o.positional()[0].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
        !o.GetUnsigned("--size", size, kDigestTextSize) || size > 4096)
        return Usage("hash digest-text HEX32 [--size N]");
    uint8_t digest[16];
    ParseDigestHex(digest, o.positional()[0].c_str());
    // As large as the biggest --size accepted, so the size handed to the formatter cannot exceed
    // the real buffer. A size the formatter rejects ends in ok=0.
    char out[4096] = {};
    if (!FormatDigestHex(digest, out, size)) {
        std::printf("ok=0\n");
        return kFailed;
    }
    std::printf("text=%s\n", out);
    return kOk;
}

int ParseDigest(const Arguments& args)
{
    Options o(args, 1, {});
    if (!o.ok() || o.positional().size() != 1) return Usage("hash parse-digest TEXT");
    const std::string& text = o.positional()[0];
    // The parser leaves its output alone for any other length.
    if (text.size() != 32) {
        std::printf("taken=0\n");
        return kFailed;
    }
    uint8_t digest[16];
    char back[kDigestTextSize];
    // Parses and formats again, so the printed text shows what the parser made of the input. Only
    // the length was checked before, not the digits.
    FormatDigestHex(ParseDigestHex(digest, text.c_str()), back, sizeof back);
    std::printf("taken=1\ndigest=%s\n", back);
    return kOk;
}

int Key(const Arguments& args)
{
    Options o(args, 1, {});
    if (!o.ok() || o.positional().size() != 1) return Usage("hash key TEXT");
    uint64_t key = 0;
    Util::HashTable::MakeKey(key, o.positional()[0].c_str());
    // The halves are cut from the same value: a key of 0x1122334455667788 would print
    // low=0x55667788 and high=0x11223344.
    std::printf("key=0x%016" PRIX64 "\nlow=0x%08X\nhigh=0x%08X\n", key, uint32_t(key), uint32_t(key >> 32));
    return kOk;
}

int HashGroup(const Arguments& args)
{
    // The first argument picks the command, and each handler starts its Options at index 1 to skip
    // that word. No argument gives an empty name, which matches nothing and falls through to the
    // usage text.
    const std::string command = args.empty() ? "" : args[0];
    if (command == "sha1") return Sha1(args);
    if (command == "md5") return Md5(args);
    if (command == "crc32") return Checksum(args, true);
    if (command == "adler32") return Checksum(args, false);
    if (command == "lookup3") return Lookup3(args);
    if (command == "sha1-tail") return Sha1Tail(args);
    if (command == "digest-text") return DigestText(args);
    if (command == "parse-digest") return ParseDigest(args);
    if (command == "key") return Key(args);
    return Usage("hash sha1|md5|crc32|adler32|lookup3|sha1-tail|digest-text|parse-digest|key ...");
}

TOOL_GROUP("hash", "digests, checksums, digest text and table keys", HashGroup);

}  // namespace
}  // namespace Toolframe
