// Parses install scripts and lists what they made: one line per operation,
// then "result CODE: MESSAGE". Shared by the developer tool's parse command
// and the fixture tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Corvalde::Installer::Testing {

struct ScriptListingRequest {
    bool record = false;                                        // recording class under every class name
    std::vector<std::string> conditions;                         // run conditions to set
    std::vector<std::pair<std::string, std::string>> defines;   // Symbols entries
    bool showState = false;                                      // common archives and priority counter
    int loads = 1;                                               // each load gets a fresh list
    std::string path;
};

// Options as the parse command takes them: --record, --conditions A,B,
// --define K=V, --show-state, --twice; the last other word is the path.
// False on a word it does not know.
bool ParseListingArguments(const std::vector<std::string>& words, ScriptListingRequest& request,
                           std::string& error);

// Sets up the registry, conditions and symbols, runs the loads and returns
// the listing; worstCode gets the highest result code. Leaves the run
// conditions, Symbols and the registry cleared again.
std::string RunScriptListing(const ScriptListingRequest& request, int& worstCode);

}  // namespace Corvalde::Installer::Testing
