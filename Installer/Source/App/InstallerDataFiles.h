// The installer's own data files: where a named data file lies inside an
// archive, the internal archive of a phase, the per-process temporary data
// folder, and extraction into it (Ogg sounds become WAV on the way).
//
// 1. The temporary data folder is made privately (mode 0700, never reused)
//    under the core's private temporary folder; when it cannot be made the
//    folder is "" and every caller fails.
// 2. Archive names are untrusted: an extraction whose name is absolute or
//    whose ".." leaves the folder is skipped with a log line.
// 3. A name counts as extracted only after its extraction succeeded.
// 4. The index, the extracted-names set, the made folders and the
//    case-warning flag sit behind one mutex: read jobs reach them too.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/String.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

class QPKArchive;

// Which folder of the internal archive holds which data file.
struct InstallerDataIndex {
    std::vector<STL::String> prefixes;
    // Name (the part after its prefix, installer form) to prefix index.
    std::map<STL::String, std::size_t, STL::CaseInsensitive> names;
};

namespace DataFiles {

// The seven candidates of a data file inside an archive; "" when none.
STL::String FindInstallerDataInArchive(Quarry::Archive* archive, const char* name);
// The candidates in the order they are tried, for the tests and apptool.
std::vector<STL::String> InstallerDataCandidates(const char* name);

// Phase 1 preload user-interface data, 2 main user-interface data, 3
// installer data. A disc location "display:volume:path" asks for the disc.
InstallerResult OpenInternalArchive(QPKArchive& archive, int32_t phase);
// The location text that a phase opens, unexpanded disc fields included.
STL::String InternalArchiveLocation(int32_t phase);

// Success when the destination exists already; otherwise reads the
// archived file (asking for the installer's disc once on a read failure),
// makes the parent folders and writes the file as a new one. An archived
// ".ogg" is written as WAV under the destination with "wav" for its last
// three characters.
InstallerResult ExtractQPKFile(Quarry::Archive* archive, const char* archivedName, const char* destination);
InstallerResult ExtractInstallerDataFile(const char* name, bool extractAll, int32_t phase);
// Every file of every open archive whose name begins with mask (ignoring
// case; empty: every file) goes to folder joined with the name less mask.
InstallerResult ExtractAllInstallerData(const char* folder, const char* mask);

// Drops the temporary data folder, or the longest index prefix, from the
// front of path; installer form; "wav" becomes "ogg"; with lookUp the
// indexed prefix of the name is put in front.
STL::String MapInstallerDataName(const InstallerDataIndex* index, const char* path, bool lookUp);
// Built on first use from the internal archive of the phase.
const InstallerDataIndex& GetInstallerDataIndex(int32_t phase);
void BuildInstallerDataIndex(InstallerDataIndex& index, int32_t phase);

// The first existing of the bundle folder's and the temporary data
// folder's copies (language folder first), in its real letter case and in
// '/' form; the name itself when none exists.
STL::String ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract);
// Warns once about a data file found only with another letter case.
void CheckFileNameCase(const char* referenced, const char* found);

// Made on first use; installer form ending in '\'. "" when it cannot be
// made.
STL::String GetTempDataFolder();
// Forgets the folder (shutdown deletes it through the deletion list).
void ForgetTempDataFolder();
void DeleteTempDataFolder();
// The index, the extracted names and the made folders; the engine quits.
void FreeExtractionCache();
// Everything, the case warning and the temporary data folder included,
// for tests.
void ResetForTesting();

}  // namespace DataFiles
}  // namespace Corvalde::Installer
