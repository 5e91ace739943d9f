// The signing key of a patch test suite: made with openssl in a folder of
// the suite's own, and given to the planner as the text its archive check
// takes; and the archives signed with it, or damaged after signing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Source/Packages/Quarry/ProcessSupport.h"

namespace Corvalde::Installer::Testing {

inline constexpr const char* kSigner = PATCH_QUARRY_SCRIPTS_DIR "/qpksign.py";

// Writes FOLDER/k.pem and returns "modulus/exponent/ARCHIVE"; empty when
// openssl or the signer failed.
inline std::string MakeSigningKey(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    const std::string pem = (folder / "k.pem").string();
    if (QuarryTest::RunProgram({"openssl", "genrsa", "-out", pem, "2048"}) != 0) return {};
    const std::string out = (folder / "pub.txt").string();
    if (QuarryTest::RunProgram({PATCH_PYTHON3, kSigner, "--pubhex", pem}, out) != 0) return {};
    std::ifstream in(out);
    std::string modulus, exponent;
    if (!(in >> modulus >> exponent)) return {};
    return modulus + "/" + exponent + "/ARCHIVE";
}

// Signs the archive at path with FOLDER/k.pem that MakeSigningKey wrote.
inline void SignArchive(const std::filesystem::path& folder, const std::filesystem::path& path)
{
    ASSERT_EQ(QuarryTest::RunProgram(
                  {PATCH_PYTHON3, kSigner, "--key", (folder / "k.pem").string(), "--text", "ARCHIVE", path.string()}),
              0);
}

// Flips the case of the first byte of text, a stored file's contents inside
// the signed range: the archive still opens and reads.
inline void DamageArchive(const std::filesystem::path& path, const std::string& text)
{
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t at = bytes.find(text);
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x20;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace Corvalde::Installer::Testing
