// An operation that only remembers how it was made: the class name it was
// registered under and its attribute pairs. Registered under any class name,
// it lets tests and the developer tool parse scripts without the real
// operation classes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {
class OperationList;
}

namespace Corvalde::Installer::Testing {

class RecordingOperation : public FileOperation {
public:
    RecordingOperation(std::string className, const char** attributes);

    InstallerResult Validate() override { return {}; }
    InstallerResult Execute() override { return {}; }

    // "ClassName name=value ..." in the order of the attribute array.
    std::string Describe() const;

    std::string className;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Registers the recording factories (start and end) under className.
void RegisterRecordingClass(const char* className);
// The same under every class name of the script's element tables.
void RegisterRecordingForAllClasses();

// One line per operation of the list (recording operations only; others
// show as "?"), each ending with a line feed.
std::string DescribeOperations(const OperationList& list);

}  // namespace Corvalde::Installer::Testing
