/*
 * Feeds XML from a file, an archive or memory to expat and passes its events to the virtual
 * handlers of the derived class. The static callbacks find the object through expat's user pointer
 * and merge each handler's result into worst_, which a completed load returns. The loads from disk
 * and archive share InternalLoad; memory has its own loop. Both call PrepareParse and
 * StartDocument before the first byte, and EndDocument only after expat has accepted the last one.
 */
#include "Engine/XMLParser.h"

#include <expat.h>

#include "Engine/InstallerData.h"
#include "Engine/InstallerFile.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Installer {
namespace {

// Accepts a null parser and then gives 0, so RefusedChunk can also report that the parser could
// not be created.
uint32_t LineOf(XML_Parser parser)
{
    return parser != nullptr ? static_cast<uint32_t>(XML_GetCurrentLineNumber(parser)) : 0;
}

InstallerResult RefusedChunk(XML_Parser parser, const char* errorText, const STL::String& posixName)
{
    return InstallerResult{
        kResultError,
        FormatLocalizedMessage("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                               errorText, LineOf(parser), posixName)};
}

}  // namespace

// Creation can fail and yield null; a constructor has no result to return, so the loads test for
// it before they use the parser.
XMLParser::XMLParser() : parser_(XML_ParserCreate(nullptr)) {}

XMLParser::~XMLParser()
{
    if (parser_ != nullptr) XML_ParserFree(parser_);
}

uint32_t XMLParser::GetCurrentLineNumber() const { return parser_ != nullptr ? LineOf(parser_) : 0; }

void XMLParser::ExpatStartElement(void* user, const char* name, const char** attributes)
{
    // This is the pointer that PrepareParse registered; expat's C interface takes plain functions,
    // so the virtual call has to start from here.
    auto* self = static_cast<XMLParser*>(user);
    self->Merge(self->StartElement(name, attributes));
}

void XMLParser::ExpatEndElement(void* user, const char* name)
{
    auto* self = static_cast<XMLParser*>(user);
    self->Merge(self->EndElement(name));
}

void XMLParser::ExpatCharacterData(void* user, const char* text, int length)
{
    auto* self = static_cast<XMLParser*>(user);
    self->Merge(self->CharacterData(text, length));
}

void XMLParser::PrepareParse()
{
    // No external-entity handler and parameter entities off: a document
    // cannot make the parser read another file.
    XML_ParserReset(parser_, nullptr);
    // The reset drops the user pointer and the handlers, so they are registered again for each
    // document.
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &ExpatStartElement, &ExpatEndElement);
    XML_SetCharacterDataHandler(parser_, &ExpatCharacterData);
}

InstallerResult XMLParser::InternalLoad(QFileHandle* file, const char* name)
{
    const STL::String posixName = ToPosixPath(STL::String(name != nullptr ? name : ""));
    const int64_t size = QFileGetFileSize(file);
    if (size < 0)
        return InstallerResult{kResultError, FormatLocalizedMessage(
                                                 "{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0, posixName)};
    if (parser_ == nullptr)
        return RefusedChunk(parser_, XML_ErrorString(XML_ERROR_NO_MEMORY), posixName);
    PrepareParse();
    Merge(StartDocument());

    uint64_t remaining = static_cast<uint64_t>(size);
    for (;;) {
        // A file of exactly two chunks takes two passes: after the first, remaining equals
        // kChunkSize, so the second is already the final one and no empty pass follows.
        const bool final = remaining <= kChunkSize;
        const uint32_t chunk = final ? static_cast<uint32_t>(remaining) : kChunkSize;
        XML_Status status;
        // Reached only for an empty file, since a larger one leaves the loop with its last chunk.
        // Expat is still told that the document ends and refuses it for having no element.
        if (chunk == 0) {
            status = XML_Parse(parser_, "", 0, XML_TRUE);
        } else {
            // The file is read straight into expat's own buffer, which saves a copy;
            // XML_ParseBuffer must then follow with the same byte count.
            void* buffer = XML_GetBuffer(parser_, static_cast<int>(chunk));
            if (buffer == nullptr) return RefusedChunk(parser_, XML_ErrorString(XML_ERROR_NO_MEMORY), posixName);
            uint32_t done = 0;
            // A short read counts as a failure too, because the chunk was derived from the size
            // taken at the start.
            if (!QFileReadFile(file, buffer, chunk, &done) || done != chunk)
                return InstallerResult{
                    kResultError,
                    FormatLocalizedMessage("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)",
                                           0, posixName, GetDiskNameForPath(posixName))};
            status = XML_ParseBuffer(parser_, static_cast<int>(chunk), final ? XML_TRUE : XML_FALSE);
        }
        if (status != XML_STATUS_OK) return RefusedChunk(parser_, XML_ErrorString(XML_GetErrorCode(parser_)), posixName);
        if (final) break;
        remaining -= kChunkSize;
    }
    Merge(EndDocument());
    return worst_;
}

InstallerResult XMLParser::LoadXMLFromFile(const char* path)
{
    InstallerFile file;
    Merge(file.Open(path));
    // A failed open returns before StartDocument, so a derived class that clears its target there
    // has not yet done so.
    if (IsFailure(worst_)) return worst_;
    return InternalLoad(file.GetHandle(), path);
}

InstallerResult XMLParser::LoadXMLFromArchive(Quarry::Archive* archive, const char* name)
{
    QPKFile file;
    Merge(file.Open(name, archive));
    if (IsFailure(worst_)) return worst_;
    return InternalLoad(file.GetHandle(), name);
}

InstallerResult XMLParser::LoadXMLFromInstallerData(Quarry::Archive* archive, const char* name, int32_t optional)
{
    STL::String path = FindInstallerDataInArchive(archive, name != nullptr ? name : "");
    if (path.empty()) {
        // Only the value 1 turns a missing entry into success, and then no handler is called.
        // Otherwise the name is tried as given, and the result is that of opening it.
        if (optional == 1) return InstallerResult{};
        path = name != nullptr ? name : "";
    }
    return LoadXMLFromArchive(archive, path.c_str());
}

InstallerResult XMLParser::LoadXMLFromMemory(const void* buffer, uint32_t length)
{
    if (parser_ == nullptr)
        return InstallerResult{kResultError, FormatLocalizedMessage(
                                                 "Expat: %s at line %u. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)",
                                                 XML_ErrorString(XML_ERROR_NO_MEMORY), 0u)};
    PrepareParse();
    Merge(StartDocument());
    // expat takes an int length: a larger buffer goes in pieces.
    const char* bytes = static_cast<const char*>(buffer);
    uint32_t left = length;
    XML_Status status = XML_STATUS_OK;
    // The body runs once even for length 0, so that expat gets its final call.
    do {
        // The limit of 0x40000000 fits an int. A length of 0xFFFFFFFF goes in four pieces, three
        // full ones and one of 0x3FFFFFFF.
        const uint32_t piece = left > 0x40000000u ? 0x40000000u : left;
        // The last piece is recognised by piece == left, so this must come before left is reduced.
        // An empty piece passes "" in place of the caller's pointer.
        status = XML_Parse(parser_, piece != 0 ? bytes : "", static_cast<int>(piece), piece == left ? XML_TRUE : XML_FALSE);
        bytes += piece;
        left -= piece;
    } while (status == XML_STATUS_OK && left != 0);
    if (status != XML_STATUS_OK)
        return InstallerResult{kResultError, FormatLocalizedMessage(
                                                 "Expat: %s at line %u. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)",
                                                 XML_ErrorString(XML_GetErrorCode(parser_)), LineOf(parser_))};
    Merge(EndDocument());
    return worst_;
}

}  // namespace Corvalde::Installer
