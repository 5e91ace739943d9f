/*
 * Builds one progress line per run of files sharing an extension, looking up the extension's
 * meaning in the installer's localization table and escaping the finished text for XML.
 */
#include "Patch/ProgressMessages.h"

#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer::PatchList {

bool MakeProgressMessage(bool migrating, const char* extension, STL::String& lastExtension, const char* archivePath,
                         STL::String& message)
{
    if (extension == nullptr) extension = "";
    // An empty extension on a fresh, empty lastExtension counts as unchanged, so no message is
    // made.
    if (String::EqualNoCase(extension, lastExtension.c_str())) return false;
    lastExtension = extension;
    STL::String upper(extension);
    ToUpper(upper);
    // "app" looks up "MeaningOfExtensionAPP"; an extension without an entry gets the general text
    // instead.
    STL::String key = "MeaningOfExtension" + upper;
    const SymbolTable& localization = Global::InstallerLocalization();
    if (!localization.Contains(key.c_str())) key = "UnknownExtension";
    const STL::String meaning = localization.Expand("{" + key + "}");
    const char* name = File::FindFileNameConst(archivePath);
    message = migrating ? FormatLocalizedMessage("{Migrating%sInto%s}", meaning, name)
                        : FormatLocalizedMessage("{Installing%sInto%s}", meaning, name);
    // Escaped last, so that characters from the meaning and the file name are covered too.
    EscapeXML(message);
    return true;
}

}  // namespace Corvalde::Installer::PatchList
