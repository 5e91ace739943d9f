/*
 * Works out the path of the HTML install log and supplies the log's template pieces before its
 * document is loaded. The pieces come from the installer data files as a complete set or not at
 * all; otherwise the log uses its built-in ones.
 */
#include "App/InstallLog.h"

#include "App/InstallerDataFiles.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

const char* const kInstallLogTemplateNames[HtmlInstallLog::kPieceCount] = {
    "InstallLogTemplate/BaseHeader.html", "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html"};

STL::String GetInstallLogPathFor(HtmlInstallLog&)
{
    const InstallerProductData& data = Global::InstallerProductData();
    if (!data.Contains("LogFileName")) return STL::String();
    const STL::String folder = AppendCharIfMissing(GetInstallerState().installFolder, '\\');
    const STL::String path = ToPosixPath(folder + data.Expand("{LogFileName}.html"));
    // At most 1023 characters pass, which leaves one byte for the final zero.
    return path.size() < 1024 ? path : STL::String();
}

InstallerResult LoadInstallLogTemplatesFor(HtmlInstallLog& log, const char* path)
{
    // Only the template part depends on this answer; the document at path is loaded on every call.
    if (log.BeginLoadingTemplates()) {
        InstallerResult status;
        STL::String paths[HtmlInstallLog::kPieceCount];
        for (int i = 0; i < HtmlInstallLog::kPieceCount; ++i)
            paths[i] = DataFiles::ResolveInstallerDataPath(kInstallLogTemplateNames[i], status, true);
        InstallerResult worst;
        STL::String pieces[HtmlInstallLog::kPieceCount];
        // status covers finding the files and worst covers reading them. Reading starts only when
        // every lookup ended in a warning at most, and stops at the first failure.
        if (status.code <= kResultWarning)
            for (int i = 0; i < HtmlInstallLog::kPieceCount && !IsFailure(worst); ++i) {
                Util::Buffer<0, uint8_t> bytes;
                FoldResult(worst, InstallerFile::ReadWholeFile(paths[i].c_str(), bytes));
                if (!IsFailure(worst)) pieces[i].assign(reinterpret_cast<const char*>(bytes.data), bytes.size);
            }
        if (status.code > kResultWarning || IsFailure(worst)) {
            log.UseBuiltInPieces();
        } else {
            // Handed over only after all the files were read, so file pieces and built-in ones are
            // never mixed.
            for (int i = 0; i < HtmlInstallLog::kPieceCount; ++i)
                log.SetPiece(HtmlInstallLog::Piece(i), pieces[i]);
        }
    }
    return log.LoadDocument(path);
}

}  // namespace Corvalde::Installer
