// Answers of the test-only reference dlref.py: one request per line, one
// answer per request, tab-separated fields with bytes in hexadecimal.
#pragma once

#include <string>
#include <vector>

#include "DownloaderUtil.h"
#include "ProcessSupport.h"
#include "TempFolder.h"

namespace Corvalde::Downloader::Testing {

inline std::string Hex(const std::string& bytes)
{
    return HexText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

inline std::string JoinFields(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
    return line;
}

// Each request is its fields; the answers come back in the same order
// (empty when the reference could not run).
inline std::vector<std::vector<std::string>> AskReference(const std::vector<std::vector<std::string>>& requests)
{
    Installer::Testing::TempFolder folder;
    std::string text;
    for (const auto& fields : requests) text += JoinFields(fields) + "\n";
    const std::string input = folder.Write("requests.txt", text);
    const std::string output = folder.File("answers.txt");
    if (QuarryTest::RunProgram({DOWNLOADER_PYTHON3, DOWNLOADER_TEST_TOOLS "/dlref.py", "serve", input}, output) != 0)
        return {};
    std::vector<std::vector<std::string>> answers;
    std::vector<std::string> lines = SplitText(Installer::Testing::TempFolder::Read(output), '\n');
    lines.pop_back();  // what follows the last line end
    for (const std::string& line : lines) answers.push_back(SplitText(line, '\t'));
    return answers;
}

}  // namespace Corvalde::Downloader::Testing
