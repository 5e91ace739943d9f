// The synthetic product that the patch plan and the generator benchmarks
// share: 20 archives with 5,000 files each, 4 earlier patch archives, a
// patch.lst of 100,000 lines naming those files, and the bare
// archive-library calls a plan makes, as their baseline.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "BenchProcess.h"
#include "Engine/StringUtilities.h"
#include "Patch/PatchPlanState.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"

namespace PatchBench {

constexpr int kProductArchives = 20;
constexpr int kFilesPerArchive = 5000;
constexpr int kPatchArchives = 4;
constexpr int kFilesPerPatchArchive = 500;
inline const char* const kExtensions[] = {"txt", "dat", "VT2Model", "dds", "xml"};

// Member name and contents.
using Files = std::vector<std::pair<std::string, std::string>>;

inline bool WriteArchive(const std::string& path, const Files& files)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Corvalde::Quarry::ArchiveCreationOptions options;
    ArchiveHandle archive = nullptr;
    if (!QFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) return false;
    bool ok = true;
    for (const auto& [name, text] : files) {
        QFileHandle* file = nullptr;
        ok = QFileCreateFile(archive, name.c_str(), text.size(), 0x200, &file) &&
             (text.empty() || QFileWriteFile(file, text.data(), static_cast<uint32_t>(text.size()))) &&
             IOUnitFlush(file);
        if (file != nullptr) QFileCloseFile(file);
        if (!ok) break;
    }
    return QFileCloseArchive(archive) && ok;
}

inline std::string ProductFile(int archive, int file)
{
    return "Data\\A" + std::to_string(archive) + "\\F" + std::to_string(file % 50) + "\\f" + std::to_string(file) +
           "." + kExtensions[file % 5];
}

inline std::string PatchArchiveName(int p)
{
    return p == 1 ? "Patch.VT2Archive" : "Patch-" + std::to_string(p) + ".VT2Archive";
}

// The product below a new folder in TMPDIR (else /tmp), made once for the
// run; the product's own folder is root/VN/.
struct Product {
    explicit Product(const char* name)
    {
        const char* tmp = std::getenv("TMPDIR");
        root = BenchProcess::MakeFolder(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", name);
        if (root.empty()) {
            ok = false;
            return;
        }
        installerPath = root + "/VN/";
        folder = Corvalde::Installer::ToInstallerPath(Corvalde::STL::String(installerPath.c_str()));
        for (int a = 0; a < kProductArchives; ++a) {
            Files files;
            for (int f = 0; f < kFilesPerArchive; ++f) files.emplace_back(ProductFile(a, f), ProductFile(a, f));
            ok = ok && WriteArchive(installerPath + "Mods/A" + std::to_string(a) + ".VT2Data", files);
            archives.push_back("Mods\\A" + std::to_string(a) + ".VT2Data");
        }
        for (int p = 1; p <= kPatchArchives; ++p) {
            Files files;
            for (int f = 0; f < kFilesPerPatchArchive; ++f) files.emplace_back(ProductFile(p, f * 7 + p), "p");
            files.emplace_back("Only\\patch" + std::to_string(p) + ".txt", "p");
            ok = ok && WriteArchive(installerPath + "Versions/Base100/" + PatchArchiveName(p), files);
        }
        for (int a = 0; a < kProductArchives; ++a)
            for (int f = 0; f < kFilesPerArchive; ++f)
                patchList += ProductFile(a, f) + ";Patches\\" + std::to_string(a) + "-" + std::to_string(f) +
                             ".patch;base\r\n";
    }
    ~Product()
    {
        if (!root.empty()) BenchProcess::RemoveTree(root);
    }
    Product(const Product&) = delete;
    Product& operator=(const Product&) = delete;

    // The planner's state as start-up leaves it: the archive list and the
    // languages already known.
    void Prepare(Corvalde::Installer::PatchPlanState& state) const
    {
        state.archiveList.clear();
        for (const std::string& name : archives) {
            Corvalde::Installer::ArchiveListEntry entry;
            entry.pathPattern = name.c_str();
            entry.required = true;
            state.archiveList.push_back(entry);
        }
        state.archiveListKnown = true;
        state.languagesKnown = true;
        state.languages = Corvalde::Installer::LocaleTable{};
        state.languages[0] = Corvalde::Installer::MakeLocaleCode("base");
    }

    std::string root;
    std::string installerPath;
    Corvalde::STL::String folder;
    std::vector<std::string> archives;
    std::string patchList;
    bool ok = true;
};

// What a plan of the patch.lst looks up: each line's patch file (the size
// probe) and its target.
struct PlanNames {
    PlanNames()
    {
        for (int a = 0; a < kProductArchives; ++a)
            for (int f = 0; f < kFilesPerArchive; ++f) {
                probes.push_back("Patches/" + std::to_string(a) + "-" + std::to_string(f) + ".patch");
                targets.push_back(ProductFile(a, f));
            }
    }
    std::vector<std::string> probes;
    std::vector<std::string> targets;
};

// The archive-library calls of a plan, bare: the same archives opened, one
// probe per line and one open per record. Returns the files found.
inline std::size_t BaselinePlan(const Product& product, const PlanNames& names)
{
    std::vector<ArchiveHandle> open;
    for (std::size_t i = 0; i < product.archives.size(); ++i) {
        ArchiveHandle archive = nullptr;
        if (QFileOpenArchive((product.installerPath + product.archives[i]).c_str(), 10000 + static_cast<int32_t>(i),
                             0, &archive))
            open.push_back(archive);
    }
    for (int p = 1; p <= kPatchArchives; ++p) {
        ArchiveHandle archive = nullptr;
        if (QFileOpenArchive((product.installerPath + "Versions/Base100/" + PatchArchiveName(p)).c_str(), 20000, 0,
                             &archive))
            open.push_back(archive);
    }
    std::size_t found = 0;
    for (const std::vector<std::string>* list : {&names.probes, &names.targets})
        for (const std::string& name : *list) {
            QFileHandle* file = nullptr;
            if (QFileOpenFile(nullptr, name.c_str(), 0, &file) != 0 && file != nullptr) {
                ++found;
                QFileCloseFile(file);
            }
        }
    for (ArchiveHandle archive : open) QFileCloseArchive(archive);
    return found;
}

}  // namespace PatchBench
