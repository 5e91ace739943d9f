// The signing key of a patch test suite: made with openssl in a folder of
// the suite's own, and given to the planner as the text its archive check
// takes.
#pragma once

#include <filesystem>
#include <fstream>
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

}  // namespace Corvalde::Installer::Testing
