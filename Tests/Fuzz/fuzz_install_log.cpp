// An earlier install log read back as the document of the next entry: the
// input is the file. Whatever it holds, the document is framed by the
// header and footer, and the written log begins with the header and ends
// with the footer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"

namespace {
char gFolder[] = "/tmp/fuzz_install_log.XXXXXX";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (mkdtemp(gFolder) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(gFolder); });
    Corvalde::Installer::Global::InstallerProductData().Define("LogFileName", "Fuzz <Log>");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Installer = Corvalde::Installer;
    const std::string path = std::string(gFolder) + "/log.html";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    Installer::HtmlInstallLog log;
    log.UseBuiltInPieces();
    log.LoadDocument(path.c_str());
    const std::string header = log.GetPiece(Installer::HtmlInstallLog::kHeader).c_str();
    const std::string footer = log.GetPiece(Installer::HtmlInstallLog::kFooter).c_str();
    const Corvalde::STL::String document = log.GetDocument();
    const std::string text(document.data(), document.size());
    if (text.compare(0, header.size(), header) != 0) std::abort();
    if (text.size() < header.size() + footer.size()) std::abort();
    log.AppendLine("fuzz");
    if (log.Write(path.c_str()).code != 0) std::abort();
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (written.compare(0, header.size(), header) != 0) std::abort();
    if (written.size() < footer.size() || written.compare(written.size() - footer.size(), footer.size(), footer) != 0)
        std::abort();
    return 0;
}
