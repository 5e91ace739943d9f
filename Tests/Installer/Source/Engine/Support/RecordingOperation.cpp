#include "RecordingOperation.h"

#include "Engine/FileListParser.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"

namespace Corvalde::Installer::Testing {

RecordingOperation::RecordingOperation(std::string name, const char** pairs) : className(std::move(name))
{
    if (pairs == nullptr) return;
    for (const char** pair = pairs; pair[0] != nullptr; pair += 2)
        attributes.emplace_back(pair[0], pair[1] != nullptr ? pair[1] : "");
}

std::string RecordingOperation::Describe() const
{
    std::string line = className;
    for (const auto& [name, value] : attributes) {
        line += ' ';
        line += name;
        line += '=';
        line += value;
    }
    return line;
}

void RegisterRecordingClass(const char* className)
{
    const std::string name = className;
    OperationRegistry::RegisterClass(
        className,
        [name](InstallerResult& result, FileOperation** out, const char** attributes) {
            *out = new RecordingOperation(name, attributes);
            result = {};
        },
        [name](InstallerResult& result, FileOperation** out) {
            *out = new RecordingOperation(name, nullptr);
            result = {};
        });
}

void RegisterRecordingForAllClasses()
{
    for (const char* const* name = FileListParser::GetClassNames(); *name != nullptr; ++name)
        RegisterRecordingClass(*name);
}

std::string DescribeOperations(const OperationList& list)
{
    std::string text;
    for (FileOperation* operation : list.operations) {
        const auto* recording = dynamic_cast<const RecordingOperation*>(operation);
        text += recording != nullptr ? recording->Describe() : std::string("?");
        text += '\n';
    }
    return text;
}

}  // namespace Corvalde::Installer::Testing
