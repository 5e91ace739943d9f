// dltool util COMMAND [--hex] [--strict] [--size N] ARGUMENTS
//
//   urlescape TEXT              result=
//   unprintable [--strict] TEXT result=
//   base64-encode [--size N] TEXT   result= count=
//   base64-decode [--size N] TEXT   result= count=
//   split SEP TEXT              count= and one piece= line per piece
//   join SEP PIECE...           result=
//   split-url URL               scheme= host= path=
//   hex TEXT                    result=
//   sha1 TEXT                   result= words=
//
// With --hex every TEXT, PIECE and URL is given as hexadecimal, and results
// that hold bytes (decoded bytes, pieces, joins, URL parts) are printed as
// upper-case hexadecimal. --size is the output buffer's size, allocated to
// exactly that many bytes (default: large enough).
//
// dltool util --batch reads one command per line from standard input, its
// arguments separated by tabs, and ends each command's output with "end".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "DownloaderUtil.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr const char* kUtilUsage =
    "util urlescape|unprintable [--strict]|base64-encode|base64-decode [--size N]|split SEP|join SEP|"
    "split-url|hex|sha1 [--hex] TEXT... | util --batch";

bool FromHex(const std::string& hex, std::string& out)
{
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

std::string Shown(const std::string& bytes, bool hex)
{
    return hex ? DL::HexText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) : bytes;
}

void Print(const char* key, const std::string& value)
{
    std::fwrite(key, 1, std::strlen(key), stdout);
    std::fputc('=', stdout);
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputc('\n', stdout);
}

int RunOne(const Arguments& args)
{
    if (args.empty()) return Usage("%s", kUtilUsage);
    const std::string command = args[0];
    Options options(args, 1, {"--size"}, {"--hex", "--strict"});
    if (!options.ok()) return Usage("%s", options.error().c_str());
    const bool hex = options.Has("--hex");
    uint64_t size = 0;
    const bool sized = options.Has("--size");
    if (!options.GetUnsigned("--size", size, 0) || size > (1u << 26)) return Usage("%s", kUtilUsage);

    Arguments texts = options.positional();
    // The separator of split and join is never hexadecimal.
    std::string separator;
    if (command == "split" || command == "join") {
        if (texts.empty()) return Usage("%s", kUtilUsage);
        separator = texts.front();
        texts.erase(texts.begin());
    }
    if (hex)
        for (std::string& text : texts) {
            std::string bytes;
            if (!FromHex(text, bytes)) return BadInput("not hexadecimal: %s", text.c_str());
            text = bytes;
        }
    const bool one = texts.size() == 1;

    if (command == "urlescape" && one) {
        Print("result", DL::UrlEscape(texts[0]));
    } else if (command == "unprintable" && one) {
        Print("result", DL::EscapeUnprintable(texts[0], options.Has("--strict")));
    } else if (command == "base64-encode" && one) {
        const std::size_t n = sized ? size : texts[0].size() / 3 * 4 + 9;
        std::unique_ptr<char[]> out(new char[n]);
        const std::size_t count =
            DL::Base64Encode(reinterpret_cast<const uint8_t*>(texts[0].data()), texts[0].size(), out.get(), n);
        Print("result", std::string(out.get(), count));
        Print("count", std::to_string(count));
    } else if (command == "base64-decode" && one) {
        const std::size_t n = sized ? size : texts[0].size() / 4 * 3 + 4;
        std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
        const std::size_t count = DL::Base64Decode(texts[0].data(), texts[0].size(), out.get(), n);
        Print("result", Shown(std::string(reinterpret_cast<const char*>(out.get()), count), hex));
        Print("count", std::to_string(count));
    } else if (command == "split" && one && separator.size() == 1) {
        const auto pieces = DL::SplitText(texts[0], separator[0]);
        Print("count", std::to_string(pieces.size()));
        for (const std::string& piece : pieces) Print("piece", Shown(piece, hex));
    } else if (command == "join") {
        Print("result", Shown(DL::JoinTexts(texts, separator), hex));
    } else if (command == "split-url" && one) {
        std::string scheme, host, path;
        DL::SplitUrl(texts[0], scheme, host, path);
        Print("scheme", Shown(scheme, hex));
        Print("host", Shown(host, hex));
        Print("path", Shown(path, hex));
    } else if (command == "hex" && one) {
        Print("result", Shown(texts[0], true));
    } else if (command == "sha1" && one) {
        uint8_t digest[DL::kSha1Size];
        DL::Sha1Digest(digest, texts[0].data(), texts[0].size());
        Print("result", DL::HexText(digest, sizeof digest));
        const DL::Sha1Words words = DL::Sha1OfText(texts[0]);
        char text[64];
        std::snprintf(text, sizeof text, "%08X,%08X,%08X,%08X,%08X", words.words[0], words.words[1],
                      words.words[2], words.words[3], words.words[4]);
        Print("words", text);
    } else {
        return Usage("%s", kUtilUsage);
    }
    return kOk;
}

int Util(const Arguments& args)
{
    if (args.size() == 1 && args[0] == "--batch") {
        std::string line;
        int worst = kOk;
        while (std::getline(std::cin, line)) {
            const int rc = RunOne(DL::SplitText(line, '\t'));
            if (rc > worst) worst = rc;
            std::printf("end\n");
        }
        return worst;
    }
    return RunOne(args);
}

TOOL_GROUP("util", "the downloader's conversions and encodings", Util);

}  // namespace
}  // namespace Toolframe
