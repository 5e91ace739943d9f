// The install-script parser: turns "InstallerFileList.xml" into operations,
// appended in document order to an operation list it does not own.
//
// The element vocabulary is fixed here; an element that creates an
// operation class finds the class's factory in OperationRegistry. Conditional
// blocks, dataset blocks, run-time symbols, archive reuse and the deprecated
// copy, extract and move elements are handled by the parser itself.
#pragma once

#include <cstdint>

#include "Engine/ComparisonParser.h"
#include "Engine/DatasetParser.h"
#include "Engine/OperationRegistry.h"
#include "Engine/XMLParser.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

class OperationList;
class FileListParser;

// What one element tag does: a handler and, for the tags that create
// operations, the class names (second: install's OpenPass).
struct ElementAction {
    InstallerResult (FileListParser::*handler)(const ElementAction& action, const char* element,
                                               const char** attributes);
    const char* className;
    const char* secondClassName;
};

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser {
public:
    explicit FileListParser(OperationList& list);
    ~FileListParser() override;

    InstallerResult StartDocument() override;
    InstallerResult StartElement(const char* name, const char** attributes) override;
    InstallerResult CharacterData(const char* text, int length) override;
    InstallerResult EndElement(const char* name) override;
    InstallerResult EndDocument() override;

    bool IsSkipping() const { return ComparisonParser::IsSkipping() || DatasetParser::IsSkipping(); }

    // The creation protocol: nothing while skipping; otherwise the class's
    // factory, and its operation (whatever the result) into the list.
    // attributes null: an end tag.
    InstallerResult CreateOp(const char* element, const char* className, const char** attributes, bool endTag);

    // Whether the fixed start or end table knows the element.
    static bool IsScriptElement(const char* element);
    // Every class name the fixed tables create, ending with null.
    static const char* const* GetClassNames();

    // Table handlers.
    InstallerResult Nothing(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult Create(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult CreateEnd(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult CreateInstall(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult DoStartIf(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult DoEndIf(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult DoStartElse(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult DoEndElse(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult DoStartDataset(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult DoEndDataset(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult CreateSymbol(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult ReuseArchive(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult SynthesizeCopyOp(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult SynthesizeMoveOp(const ElementAction& action, const char* element, const char** attributes);
    InstallerResult EndInstallTag(const ElementAction& action, const char* element, const char** attributes);

    // Attribute handlers of the replace and reuse_archive tables.
    InstallerResult SetSymbolName(const char* value);
    InstallerResult SetSymbolValue(const char* value);
    InstallerResult SetArchivePath(const char* value);

private:
    InstallerResult RunStart(const char* element, const char** attributes);
    InstallerResult RunEnd(const char* element);

    OperationList& list_;
    // The last factory looked up, by the table's class-name pointer.
    const char* lastStartClass_ = nullptr;
    const StartFactory* lastStartFactory_ = nullptr;
    const char* lastEndClass_ = nullptr;
    const EndFactory* lastEndFactory_ = nullptr;
    STL::String symbol_;
    STL::String value_;
    STL::String archivePath_;
};

// Both reset the global Symbols first. A failed load leaves the operations
// made so far in the list; the caller clears it.
InstallerResult LoadFileListFromFile(const char* path, OperationList& list);
InstallerResult LoadFileListFromArchive(Quarry::Archive* archive, const char* name, OperationList& list);

}  // namespace Corvalde::Installer
