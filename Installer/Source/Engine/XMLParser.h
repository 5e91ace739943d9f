// The installer's XML reader: turns a document into calls of five
// callbacks and keeps the worst of their results.
//
// A callback's failure does not stop the parse; the worst result, carried
// across loads of the same object, decides. No external entity is ever
// resolved, so a document can name no other file. One thread at a time.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

struct QFileHandle;
struct XML_ParserStruct;

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

class XMLParser {
public:
    static constexpr uint32_t kChunkSize = 131072;

    XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;
    virtual ~XMLParser();

    virtual InstallerResult StartDocument() = 0;
    virtual InstallerResult StartElement(const char* name, const char** attributes) = 0;
    virtual InstallerResult CharacterData(const char* text, int length) = 0;
    virtual InstallerResult EndElement(const char* name) = 0;
    virtual InstallerResult EndDocument() = 0;

    // A file already open through the archive library; name serves only
    // the error texts.
    InstallerResult InternalLoad(QFileHandle* file, const char* name);
    InstallerResult LoadXMLFromFile(const char* path);
    InstallerResult LoadXMLFromArchive(Quarry::Archive* archive, const char* name);
    // optional 1: a data file the archive lacks is no error.
    InstallerResult LoadXMLFromInstallerData(Quarry::Archive* archive, const char* name, int32_t optional);
    InstallerResult LoadXMLFromMemory(const void* buffer, uint32_t length);

    const InstallerResult& GetWorstResult() const { return worst_; }
    // For callbacks that name the line in their messages.
    uint32_t GetCurrentLineNumber() const;

    static void ExpatStartElement(void* user, const char* name, const char** attributes);
    static void ExpatEndElement(void* user, const char* name);
    static void ExpatCharacterData(void* user, const char* text, int length);

protected:
    // FoldResult, skipping the no-op assignment of one empty success over
    // another, which is nearly every callback of a large document.
    void Merge(InstallerResult&& result)
    {
        if (result.code < worst_.code) return;
        if (result.code == worst_.code && result.message.empty() && worst_.message.empty()) return;
        worst_ = std::move(result);
    }

private:
    void PrepareParse();

    InstallerResult worst_;
    XML_ParserStruct* parser_;
};

}  // namespace Corvalde::Installer
