// The component-XML reader:
// 1. An element's text may reach the handlers in several pieces (at a line
//    end, an entity reference, a buffer edge); the pieces of the innermost
//    product, name or version element are joined, and the text is trimmed
//    of surrounding white space when the element ends.
// 2. A product "VT2" is read as "VN".
// 3. Neither external nor parameter entities are read: a description may
//    come from a downloaded patch archive.
#include "Version/ComponentXML.h"

#include <expat.h>

#include <cstring>

namespace Corvalde::Version {
namespace {

struct Context {
    std::vector<Component>* out;
    const std::string* path;
    ComponentCode product;
    ComponentCode name;
    std::string version;
    std::vector<std::string> open;  // element names, innermost last
    std::string text;               // of the innermost data element
};

bool IsDataElement(const std::string& element)
{
    return element == "product" || element == "name" || element == "version";
}

std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void XMLCALL StartElement(void* data, const XML_Char* element, const XML_Char**)
{
    Context& context = *static_cast<Context*>(data);
    context.open.emplace_back(element);
    const std::string& name = context.open.back();
    if (name == "component") {
        context.product = ComponentCode();
        context.name = ComponentCode();
        context.version.clear();
    }
    if (IsDataElement(name)) context.text.clear();
}

void XMLCALL CharacterData(void* data, const XML_Char* piece, int length)
{
    Context& context = *static_cast<Context*>(data);
    if (context.open.empty() || !IsDataElement(context.open.back()) || length <= 0) return;
    context.text.append(piece, static_cast<std::size_t>(length));
}

void XMLCALL EndElement(void* data, const XML_Char*)
{
    Context& context = *static_cast<Context*>(data);
    if (context.open.empty()) return;
    const std::string name = std::move(context.open.back());
    context.open.pop_back();
    if (name == "product") context.product = ComponentCode(Trimmed(context.text));
    else if (name == "name") context.name = ComponentCode(Trimmed(context.text));
    else if (name == "version") context.version = Trimmed(context.text);
    if (IsDataElement(name)) context.text.clear();
    if (context.product == ComponentCode("VT2")) context.product = ComponentCode("VN");
    if (name == "component")
        context.out->push_back(Component{context.product, context.name, *context.path, context.version});
}

}  // namespace

bool ParseComponentXML(std::vector<Component>& out, const std::string& path, std::string_view text)
{
    if (text.size() > kMaximumComponentXMLSize) return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return false;
    Context context{&out, &path, {}, {}, {}, {}, {}};
    XML_SetUserData(parser, &context);
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

}  // namespace Corvalde::Version
