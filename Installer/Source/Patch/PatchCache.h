// The patch-on-demand cache: with option optout the installer installs
// nothing and copies one numbered update, part by part, from its source
// archives into one patch archive per installed part below its own folder.
//
// 1. The copy rides on the archive library's reading path: the walk loads
//    each file of the part's source view that the target lacks, the
//    process-wide file-data hook hands the bytes to a write job, and the
//    cache's one write worker stores them under the same name in the
//    current target. The walk drains the jobs after every file and before
//    the part's archives close, so no job writes into a closed archive.
// 2. Each source archive passes its signature check (the key of the patch
//    script's replace element) before anything of it is copied; with
//    weaksignaturecheck a failed check is logged and the copy goes on.
// 3. A part fails when its source, view or target does not open, when a
//    file of the walk does not load or write, when its target does not
//    commit, or when a stop is requested. The first failed part ends the
//    run.
// 4. The marker "ash-update-<n>.applied" is written only when the product
//    was found and every part succeeded (also when no part is installed).
//    The launching process hears of the end on every path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer::PatchOnDemand::Cache {

struct Request {
    // The optout value: the source below the base folder, "*" where the
    // part goes; the text after its last "-" is the patch number.
    STL::String sourcePattern;
    // The installed product's folder, in installer form ending in "\".
    STL::String installPath;
    // The installer's folder, in installer form ending in "\": every
    // archive and marker path is this followed by a relative name.
    STL::String basePath;
    // -1 until GetPatchNumber reads it.
    int32_t patchNumber = -1;
};

// What one run did, for the developer tool and the tests.
struct Outcome {
    std::vector<std::string> parts;
    // Files the hook took from the walk's loads, and write jobs that stored
    // their file.
    uint32_t loads = 0;
    uint32_t written = 0;
    std::string failedPart;
    bool marker = false;
    // 0 when the marker was written; else the failure's code (4 a stop).
    InstallerResult result;
};

// A request for pattern: the source pattern and the base path from the
// installer's folder; the install path is left to the product lookup.
std::unique_ptr<Request> MakeRequest(const char* pattern);
// Start-up's run step with optout set: at most once per process, starts
// the cache thread when the value is given and the product is found; when
// nothing starts, the installer quits, as there is nothing else to do.
void Start();
// The cache thread's body; owns the request. Always returns 0. outcome may
// be null.
int32_t Run(std::unique_ptr<Request> request, Outcome* outcome = nullptr);

// The number after the last "-" of the source pattern; -1 when there is
// none, it is 0, or it does not fit.
int32_t GetPatchNumber(Request& request);
// "Data\patch_base_<n>.qpk" for base (any case), else
// "Data\<part>\patch_<part>_<n>.qpk".
STL::String GetTargetArchiveName(Request& request, const char* part);

// The relative names of the product and patch archives that part opens,
// "$" being the newest base build below basePath.
std::vector<STL::String> GetPartArchiveNames(const char* part, const STL::String& basePath);

}  // namespace Corvalde::Installer::PatchOnDemand::Cache
