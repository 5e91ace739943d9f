#include "ScriptListing.h"

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "RecordingOperation.h"

namespace Corvalde::Installer::Testing {

namespace {

std::vector<std::string> SplitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

}  // namespace

bool ParseListingArguments(const std::vector<std::string>& words, ScriptListingRequest& request, std::string& error)
{
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--record") {
            request.record = true;
        } else if (word == "--show-state") {
            request.showState = true;
        } else if (word == "--twice") {
            request.loads = 2;
        } else if (word == "--conditions" || word == "--define") {
            if (i + 1 >= words.size()) {
                error = word + " needs a value";
                return false;
            }
            const std::string& value = words[++i];
            if (word == "--conditions") {
                for (std::string& name : SplitCommas(value)) request.conditions.push_back(std::move(name));
            } else {
                const std::size_t equals = value.find('=');
                if (equals == std::string::npos || equals == 0) {
                    error = "--define wants KEY=VALUE";
                    return false;
                }
                request.defines.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            }
        } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            error = "unknown option " + word;
            return false;
        } else {
            if (!request.path.empty()) {
                error = "one script only";
                return false;
            }
            request.path = word;
        }
    }
    if (request.path.empty()) {
        error = "no script named";
        return false;
    }
    return true;
}

std::string RunScriptListing(const ScriptListingRequest& request, int& worstCode)
{
    OperationRegistry::Reset();
    if (request.record) RegisterRecordingForAllClasses();
    Conditions& conditions = GetConditions();
    for (const std::string& name : request.conditions) conditions.SetRunCondition(name.c_str(), true);
    for (const auto& [key, value] : request.defines) Global::Symbols().Define(key.c_str(), value.c_str());

    std::string text;
    worstCode = 0;
    for (int load = 0; load < request.loads; ++load) {
        OperationList list;
        const InstallerResult result = LoadFileListFromFile(request.path.c_str(), list);
        text += DescribeOperations(list);
        text += "result " + std::to_string(result.code) + ": ";
        text.append(result.message.data(), result.message.size());
        text += '\n';
        if (result.code > worstCode) worstCode = result.code;
    }
    if (request.showState) {
        const InstallerState& state = GetInstallerState();
        text += "common archives: " + std::to_string(state.commonArchives.size()) + "\n";
        text += "archive priority counter: " + std::to_string(state.archivePriority) + "\n";
    }

    conditions.ClearRunConditions();
    Global::Symbols().Clear();
    OperationRegistry::Reset();
    return text;
}

}  // namespace Corvalde::Installer::Testing
