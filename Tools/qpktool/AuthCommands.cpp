// qpktool auth: checks an archive's strong signature.
//
//   auth [--modulus-hex M --exponent-hex E] [--text T] [--set-key-hex M E] ARCHIVE
//
// Key fields are little-endian byte strings in hex, two digits a byte in
// text order. --set-key-hex replaces the built-in key first. Prints status=N
// (0 nothing checked, 1 missing or wrong signature, 5 valid) and exits 0
// only for 5.
#include <cstdio>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Quarry/Archive.h"
#include "Quarry/Authenticate.h"
#include "Quarry/LastError.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

// Reads two digits per byte, high digit first, so "1f" becomes 1 * 16 + 15 = 31. An odd length or
// a character that is not a hex digit returns false, and out may then hold the bytes decoded
// before it. Empty text succeeds with no bytes; AuthGroup turns such a field into a null pointer.
bool DecodeHex(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        out.push_back(uint8_t(value));
    }
    return true;
}

// Walks the thread's error chain from its newest record back through previous, skipping other
// modules and records without text. The result points at the record's own text, not a copy, so it
// must be used while that record lives.
const char* NewestArchiveText()
{
    const Corvalde::Error::Record* r = Corvalde::Error::GetChain();
    for (; r != nullptr; r = r->previous)
        if (r->module == Corvalde::Error::kModuleArchive && r->text != nullptr) return r->text;
    return nullptr;
}

int AuthGroup(const Arguments& all)
{
    static const char* const kUsage =
        "auth [--modulus-hex M --exponent-hex E] [--text T] [--set-key-hex M E] ARCHIVE";
    // --set-key-hex takes two values, which Options cannot express.
    Arguments args;
    std::vector<uint8_t> setModulus, setExponent;
    bool setKey = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == "--set-key-hex") {
            // Both values must follow the option, hence i + 2 and not i + 1. A repeated option
            // overwrites the earlier pair, since DecodeHex clears its output first.
            if (i + 2 >= all.size() || !DecodeHex(all[i + 1], setModulus) || !DecodeHex(all[i + 2], setExponent))
                return Usage("%s", kUsage);
            setKey = true;
            i += 2;
        } else {
            args.push_back(all[i]);
        }
    }
    Options o(args, 0, {"--modulus-hex", "--exponent-hex", "--text"});
    if (!o.ok() || o.positional().size() != 1) return Usage("%s", kUsage);
    std::vector<uint8_t> modulus, exponent;
    if (!DecodeHex(o.Get("--modulus-hex"), modulus) || !DecodeHex(o.Get("--exponent-hex"), exponent))
        return Usage("%s", kUsage);

    // The key goes in before the archive is opened and checked. A refused key ends the run with
    // status=0, so the check never runs with a key other than the one asked for.
    if (setKey && !QFileSetSignatureKey(setModulus.data(), uint32_t(setModulus.size()), setExponent.data(),
                                        uint32_t(setExponent.size()))) {
        std::printf("status=0\nerror=the key to set is weak or incomplete\n");
        return kFailed;
    }
    const std::string& path = o.positional()[0];
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive))
        return BadInput("cannot open %s as an archive (last error %u)", path.c_str(), QFileGetLastError());
    // Clears what opening the archive may have left behind, so that the last error and message
    // printed below come from the signature check alone.
    Corvalde::Error::SetChain(nullptr);
    Corvalde::Quarry::SetLastError(0);
    uint32_t status = 0;
    const std::string text = o.Get("--text");
    // An empty key field is passed as null with length 0. The text is chosen by Has, so an empty
    // --text is still passed as a string, while an absent one is null.
    const bool valid = QFileAuthenticateArchiveEx(archive, &status, modulus.empty() ? nullptr : modulus.data(),
                                                  uint32_t(modulus.size()), exponent.empty() ? nullptr : exponent.data(),
                                                  uint32_t(exponent.size()), o.Has("--text") ? text.c_str() : nullptr);
    std::printf("status=%u\nlast-error=%u\n", status, QFileGetLastError());
    if (const char* message = NewestArchiveText()) std::printf("error=%s\n", message);
    QFileCloseArchive(archive);
    // Both the return value and the status must agree before the exit code is kOk.
    return valid && status == Corvalde::Quarry::kAuthValid ? kOk : kFailed;
}

TOOL_GROUP("auth", "strong signature: auth [--modulus-hex M --exponent-hex E] [--text T] [--set-key-hex M E] ARCHIVE",
           AuthGroup);

}  // namespace
}  // namespace Toolframe
