// patchtool version                 version= of the tool itself
// patchtool version parse TEXT...   version=A.B.C.D valid=0|1 per text
// patchtool version compare A B     less= equal= first-difference=
// patchtool plist version BUNDLE    version= of the bundle's Info.plist
#include <cstdio>

#include "ToolFrame.h"
#include "Version/InfoPlist.h"
#include "Version/VersionNumber.h"

namespace Toolframe {
namespace {

namespace V = Corvalde::Version;

// A wrong first word or argument count ends in Usage. Otherwise the answer is in the printed
// lines, not in the exit code: an invalid text or two unequal versions still return kOk.
int VersionGroup(const Arguments& args)
{
    const char* usage = "version parse TEXT... | version compare A B";
    if (args.empty()) {
        std::printf("version=%s\n", CORVALDE_VERSION);
        return kOk;
    }
    if (args[0] == "parse") {
        if (args.size() < 2) return Usage("%s", usage);
        // Index 0 holds the word parse, so the texts start at 1. A text that fails IsValid still
        // gets its line, with valid=0, and does not stop the loop.
        for (std::size_t i = 1; i < args.size(); ++i) {
            const V::VersionNumber value = V::VersionNumber::Parse(args[i]);
            std::printf("version=%s valid=%d\n", value.ToString().c_str(), value.IsValid() ? 1 : 0);
        }
        return kOk;
    }
    if (args[0] == "compare") {
        if (args.size() != 3) return Usage("%s", usage);
        const V::VersionNumber a = V::VersionNumber::Parse(args[1]);
        const V::VersionNumber b = V::VersionNumber::Parse(args[2]);
        std::printf("less=%d\nequal=%d\nfirst-difference=%d\n", a < b ? 1 : 0, a == b ? 1 : 0,
                    a.FirstDifference(b));
        return kOk;
    }
    return Usage("%s", usage);
}

int PlistGroup(const Arguments& args)
{
    // The size test runs first, so args[0] is read only when it exists.
    if (args.size() != 2 || args[0] != "version") return Usage("plist version BUNDLE");
    V::VersionNumber version;
    // On success stdout gets the version= line; on failure it stays empty, the message goes to
    // stderr and the result is kFailed, so a script can take stdout as it is.
    if (!V::ReadInfoPlistVersion(args[1], version)) {
        std::fprintf(stderr, "%s: no version in %s\n", ToolName(), args[1].c_str());
        return kFailed;
    }
    std::printf("version=%s\n", version.ToString().c_str());
    return kOk;
}

TOOL_GROUP("version", "the tool's version, or parse and compare four-part versions (version parse TEXT... | "
                      "version compare A B)",
           VersionGroup);
TOOL_GROUP("plist", "the Info.plist version of a bundle (plist version BUNDLE)", PlistGroup);

}  // namespace
}  // namespace Toolframe
