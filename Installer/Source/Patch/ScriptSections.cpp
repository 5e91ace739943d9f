/*
 * Writes the parts of a patch's install script that frame the patching, from the XML declaration
 * to the closing tag. The setup section must run first: it creates the file behind the shared
 * LineWriter and defines the key symbol that the archive lines use. Each section wraps that writer
 * in its own ScriptOutput, sends its fixed lines and escaped values through it and returns the
 * kept result. The archives section leaves its elements open and counts them in openArchives. The
 * closing section needs that count to end them, and then closes the file.
 */
#include "Patch/ScriptSections.h"

#include <cstdio>
#include <cstring>

#include "App/InstallLocations.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerData.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Patch/ProductLayout.h"
#include "Patch/RemovalSections.h"
#include "Patch/ScriptLines.h"
#include "Quarry/Archive.h"
#include "Quarry/Authenticate.h"

namespace Corvalde::Installer {

namespace ScriptLines {

// Walks the format once, copying plain runs whole and taking one value per conversion. The letter
// after "%" is not looked at, as the value knows whether it is a number. With "a" and 7, "%s=%u%%"
// becomes "a=7%".
STL::String FillList(const char* format, const FillValue* values, std::size_t count)
{
    STL::String line;
    std::size_t next = 0;
    for (const char* at = format; *at != '\0'; ++at) {
        if (*at != '%') {
            const char* plain = std::strchr(at, '%');
            const std::size_t length = plain != nullptr ? std::size_t(plain - at) : std::strlen(at);
            line.append(at, length);
            // One less than the run, because the loop's own step adds the last character: a run of
            // 5 from position 0 leaves at on 4, then on 5.
            at += length - 1;
            continue;
        }
        if (at[1] == '%') {
            line += '%';
            ++at;
            continue;
        }
        const bool silent = std::strncmp(at, "%.0s", 4) == 0;
        // Moves to the conversion's last character, again leaving one step to the loop: three for
        // the four characters of "%.0s", one for the two of "%s".
        at += silent ? 3 : 1;
        // A conversion without a value left prints nothing, and surplus values are ignored.
        if (next >= count) continue;
        const FillValue& value = values[next++];
        // Only after the value was taken, so that the next conversion gets the value behind it.
        if (silent) continue;
        if (value.isNumber) {
            // Enough for any int64_t: the longest has 20 characters with its sign, plus the
            // terminator.
            char digits[24];
            const int written = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value.number));
            line.append(digits, std::size_t(written));
        } else {
            line.append(value.text.data(), value.text.size());
        }
    }
    return line;
}

}  // namespace ScriptLines

void ScriptOutput::Line(std::string_view text)
{
    if (!writer_.IsOpen()) {
        FoldResult(kept_, InstallerResult{kResultError, FormatLocalizedMessage(
                                                            "{CouldntOpenFile} {ContactTechSupport} (LineWriter::WriteLine)")});
        // The text is dropped here. As Line returns nothing, the caller learns of it only through
        // kept().
        return;
    }
    FoldResult(kept_, writer_.WriteLine(STL::String(text)));
}

namespace {

// EscapeXML changes the string in place, so the text is taken by value and the caller's own copy
// stays as it was.
STL::String Escaped(STL::String text)
{
    EscapeXML(text);
    return text;
}

// Each {Name} of text expanded through the localisation and escaped; the
// rest, tags included, stays as written.
STL::String ExpandAttributeSymbols(const STL::String& text)
{
    const SymbolTable& localization = Global::InstallerLocalization();
    STL::String out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('{', at);
        // Without an opening brace there is nothing to search for, and close becomes npos too, so
        // one test below covers both cases.
        const std::size_t close = open == STL::String::npos ? open : text.find('}', open);
        if (close == STL::String::npos) {
            // No complete {Name} is left, so the rest is copied as it is, a lone opening brace
            // included.
            out.append(text, at, STL::String::npos);
            break;
        }
        out.append(text, at, open - at);
        out += Escaped(localization.Expand(text.substr(open, close - open + 1)));
        // Continues behind the brace in the source text, so braces inside an expansion are not
        // expanded again. For "a{X}b", open is 1 and close 3: "{X}" is expanded and the next round
        // starts at 4, with "b".
        at = close + 1;
    }
    return out;
}

// How a shortcut line is prepared: written as it stands, with its {Names} expanded, or with the
// names expanded on both sides of "%s" and the uninstaller's path put between them.
enum class Treatment { kUnchanged, kExpanded, kUninstallPath };

// The entries of the table are written in order, and elements opened in one entry are closed in a
// later one. Moving or removing a single entry can therefore unbalance the XML.
struct ShortcutLine {
    const char* text;
    Treatment treatment;
};

// Never true here (the condition is another platform's); still written
// exactly, because the engine parses it.
constexpr ShortcutLine kShortcutBlock[] = {
    {"<if true_condition=\"Win32\"><target destination=\"start_menu_user\"><source location=\"user\">",
     Treatment::kUnchanged},
    {"<create_shortcut path=\"Vantor II Public Test.exe\" shortcut_name=\"{StartMenu_VT2PTR}\" "
     "tooltip=\"{StartMenu_VT2PTRToolTip}\" optional=\"1\" />",
     Treatment::kExpanded},
    {"</source></target>", Treatment::kUnchanged},
    {"<if true_condition=\"koKR\"><target destination=\"start_menu_user_root\">", Treatment::kUnchanged},
    {"<delete type=\"file\" path=\"\\Vantor II\\{StartMenu_VT2PTR}.lnk\" optional=\"1\" />", Treatment::kExpanded},
    {"<delete type=\"folder\" path=\"\\Vantor II\" optional=\"1\" />", Treatment::kUnchanged},
    {"</target>", Treatment::kUnchanged},
    {"<if true_condition=\"zhCN\"><target destination=\"start_menu_user_root\">", Treatment::kUnchanged},
    {"<create_folder path=\"\\{StartMenuFolderName}\" />", Treatment::kExpanded},
    {"<delete type=\"recursive_folder\" path=\"\\{BadStartMenuFolderName}\" />", Treatment::kExpanded},
    {"</target></if>", Treatment::kUnchanged},
    {"<if true_condition=\"zhCN\"><target destination=\"start_menu_user\">", Treatment::kUnchanged},
    {"<create_shortcut path=\"%s\" shortcut_name=\"{StartMenuUninstallShortcutName}\" "
     "tooltip=\"{StartMenuUninstallShortcutName}\" optional=\"1\" />",
     Treatment::kUninstallPath},
    {"<source location=\"user\">", Treatment::kUnchanged},
    {"<create_shortcut path=\"Vantor II.exe\" shortcut_name=\"{StartMenuShortcutName}\" "
     "tooltip=\"{StartMenuShortcutName}\" optional=\"1\" />",
     Treatment::kExpanded},
    {"<create_shortcut path=\"\\Support\\Repair.exe\" shortcut_name=\"{StartMenuRepairShortcutName}\" "
     "tooltip=\"{StartMenuRepairShortcutName}\" optional=\"1\" />",
     Treatment::kExpanded},
    {"<create_shortcut path=\"\\Support\\VT2Editor.exe\" shortcut_name=\"{StartMenuVT2EditorShortcutName}\" "
     "tooltip=\"{StartMenuVT2EditorShortcutName}\" optional=\"1\" />",
     Treatment::kExpanded},
    {"<create_shortcut path=\"Support\\Manual.pdf\" shortcut_name=\"{StartMenuManualShortcutName}\" "
     "tooltip=\"{StartMenuManualShortcutName}\" optional=\"1\" />",
     Treatment::kExpanded},
    {"<create_shortcut path=\"Support\\NexlinknetAccount.url\" shortcut_name=\"{NexlinknetAccountShortcutName}\" "
     "tooltip=\"{NexlinknetAccountShortcutTooltip}\" optional=\"1\" />",
     Treatment::kExpanded},
    {"<create_shortcut path=\"Support\\TechSupport.url\" shortcut_name=\"{TechSupportShortcutName}\" "
     "tooltip=\"{TechSupportShortcutTooltip}\" optional=\"1\" />",
     Treatment::kExpanded},
    {"</source></target></if>", Treatment::kUnchanged},
    {"</if></if>", Treatment::kUnchanged},
};

// The uninstaller's folder from the registry emulation, escaped. A value
// with braces would be expanded by the engine into another path: dropped.
STL::String UninstallPathValue()
{
    STL::String value = ReadInstallPathValue("Vantor II Retail", "UninstallPath", 4);
    if (value.find_first_of("{}") != STL::String::npos) {
        Log::Printf(0, "Installer.log", "WriteClosingSection: the UninstallPath value holds a symbol; not used\n");
        // The shortcut line is still written, with an empty path. One brace of either kind is
        // enough to drop the value.
        value.clear();
    }
    return Escaped(std::move(value));
}

void WriteShortcutBlock(ScriptOutput& out)
{
    for (const ShortcutLine& line : kShortcutBlock) {
        switch (line.treatment) {
        case Treatment::kUnchanged: out.Line(line.text); break;
        case Treatment::kExpanded: out.Line(ExpandAttributeSymbols(STL::String(line.text))); break;
        case Treatment::kUninstallPath: {
            // Around the value, so that nothing of it is taken for a name and
            // nothing of a localised text for a conversion.
            const STL::String text(line.text);
            // Only one entry has this treatment, and its text holds one "%s"; the two substr calls
            // rely on that.
            const std::size_t at = text.find("%s");
            out.Line(ExpandAttributeSymbols(text.substr(0, at)) + UninstallPathValue() +
                     ExpandAttributeSymbols(text.substr(at + 2)));
            break;
        }
        }
    }
    // Sets the block apart from the closing install tag.
    out.Line("");
}

// The file of a patch archive: a view's is its parent's. The script opens
// the whole archive, because the list readers name a view's patch files with
// the view folder in front (unique across the components of one bundle).
STL::String ArchiveFilePath(Quarry::Archive* archive)
{
    const Quarry::Archive* held = archive != nullptr ? Quarry::GetArchivePtr(archive, false) : nullptr;
    // When no archive object is found, the handle itself is asked for its name, just as for an
    // archive that is not a view.
    return GetArchiveDisplayName(held != nullptr && held->IsView() ? held->parent : archive);
}

}  // namespace

// Writes each byte as two lower-case digits, high half first, in the order of the array. The
// modulus bytes 0a ff give "0aff", and the exponent bytes 01 00 01 give "01000100", the missing
// fourth byte being written as 00.
STL::String MakePublicKeyText(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                              uint32_t exponentLength)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    STL::String text;
    const auto hex = [&](uint8_t byte) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    };
    for (uint32_t i = 0; i < modulusLength; ++i) hex(modulus[i]);
    text += '/';
    // Eight digits: the exponent's four low bytes, little-endian.
    for (uint32_t i = 0; i < 4; ++i) hex(i < exponentLength ? exponent[i] : 0);
    text += "/ARCHIVE";
    return text;
}

STL::String GetPublicKeyText()
{
    PatchPlanState& state = GetPatchPlanState();
    // A key set by the planner wins, and the archive library is then not asked at all.
    if (!state.publicKey.empty()) return state.publicKey;
    uint8_t modulus[Quarry::kMaxModulusBits / 8];
    uint8_t exponent[16];
    // Both lengths go in as the size of their buffer and come back as the number of bytes used,
    // which is what MakePublicKeyText must be given.
    uint32_t modulusLength = sizeof modulus;
    uint32_t exponentLength = sizeof exponent;
    if (!QFileGetSignatureKey(modulus, &modulusLength, exponent, &exponentLength)) return STL::String();
    return MakePublicKeyText(modulus, modulusLength, exponent, exponentLength);
}

// Compares the whole extension, without its dot. WriteLeftoverCleanupSection hands this function
// to the directory walk as its filter, so the signature has to fit LeftoverWalk.
bool HasTemporaryOrTrashExtension(const char* path)
{
    const char* extension = File::FindExtensionConst(path);
    return String::EqualNoCase(extension, "Temporary") || String::EqualNoCase(extension, "Trash");
}

namespace PatchList {

InstallerResult WriteSetupSection(LineWriter& writer, const PatchSettings& settings)
{
    const STL::String folder = GetTempDataFolder();
    // Without a folder the bare name would be created relative to the current directory, so this
    // fails before the writer is touched.
    if (folder.empty())
        return {kResultError, FormatLocalizedMessage("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)",
                                                     kPatchScriptName)};
    // No separator is added, so the folder has to end in one.
    return WriteSetupSectionAt(writer, settings, (folder + kPatchScriptName).c_str());
}

InstallerResult WriteSetupSectionAt(LineWriter& writer, const PatchSettings& settings, const char* path)
{
    // A file or link left at the name goes (a link itself, never what it
    // names); the new file must then be the one made here.
    if (File::GetPathType(path, true) == File::kPathFile) File::Delete(path);
    InstallerResult created = writer.CreateNew(path);
    // Returned before any line is tried, so the caller gets the reason for the failed creation and
    // not the "file not open" error of each line.
    if (IsFailure(created)) return created;

    ScriptOutput out(writer);
    // A creation that succeeded may still carry a warning, which would otherwise be lost.
    out.Fold(created);
    out.Line(ScriptLines::kXmlDeclaration);
    out.Line(ScriptLines::kInstallOpen);
    out.Line("");
    out.Line(ScriptLines::kSetupRule);
    out.Line(ScriptLines::kSetupHeading);
    out.Line(ScriptLines::kSetupRule);
    out.Line(ScriptLines::kPadInstallSize);
    out.Format(ScriptLines::kLogMessage, Escaped(settings.patchVersion));
    out.Format(ScriptLines::kReplacePublicKey, Escaped(GetPublicKeyText()));
    return out.kept();
}

InstallerResult WriteLeftoverCleanupSection(LineWriter& writer, const STL::String& folder, const LocaleTable&)
{
    const STL::String root = ToPosixPath(folder);
    // Success with nothing written: a missing folder is no error and leaves no empty target
    // element.
    if (!File::IsDirectory(root.c_str())) return {};
    ScriptOutput out(writer);
    out.Line(ScriptLines::kLeftoverComment);
    out.Line(ScriptLines::kRootTargetOpen);
    // The walk holds a pointer to out, so the delete lines it finds go to the same writer, and
    // their failures into the same kept result, as the lines around them.
    LeftoverWalk walk{HasTemporaryOrTrashExtension, &out, std::string(root.data(), root.size()), std::string(),
                      ScriptLines::kLeftoverDelete, 15};
    File::EnumerateDirectory(root.c_str(), &walk, CollectLeftoverFileEntry, true);
    out.Line(ScriptLines::kLeftoverTargetClose);
    return out.kept();
}

// Adds to openArchives without resetting it, so the caller sets its starting value. The elements
// stay open when this returns, and everything written before the closing section lies inside them.
InstallerResult WritePatchArchivesSection(LineWriter& writer, const PatchArchiveList& archives,
                                          int32_t& openArchives)
{
    ScriptOutput out(writer);
    out.Line("");
    out.Line(ScriptLines::kPatchingRule);
    out.Line(ScriptLines::kPatchingHeading);
    out.Line(ScriptLines::kPatchingRule);
    out.Line(ScriptLines::kOpenPatchArchives);
    // The headings are written even for an empty list, but front() below needs at least one
    // archive.
    if (archives.empty()) return out.kept();

    const STL::String first = ArchiveFilePath(archives.front());
    const STL::String folder = CStringToInstallerPath(first.c_str());
    for (int32_t n = 1;; ++n) {
        const STL::String candidate = folder + ScriptLines::Fill(ScriptLines::kPartialArchiveName, n);
        // The first missing number ends the search: with partial archives 1, 2 and 4 on disk, only
        // 1 and 2 are opened.
        if (!File::IsFile(candidate.c_str())) break;
        // Counted whether or not the line can be written; a failed line shows in the kept result
        // instead.
        ++openArchives;
        out.Format(ScriptLines::kPatchArchive, Escaped(candidate));
    }
    // These come after the partial archives and so are nested inside them.
    for (Quarry::Archive* archive : archives) {
        ++openArchives;
        out.Format(ScriptLines::kPatchArchive, Escaped(ArchiveFilePath(archive)));
    }
    return out.kept();
}

InstallerResult WritePatchNotesSection(LineWriter& writer, const STL::String& folder, DiskPatchNoteList& notes)
{
    for (const char* name : ScriptLines::kNoteNames) {
        QPKFile file;
        uint32_t size = 0;
        // A warning still counts as success. A note that cannot be opened or measured is left out
        // without an error, since a patch need not have both.
        if (file.OpenInAnyArchive(name).code <= kResultWarning && file.GetSize(size).code <= kResultWarning)
            notes.push_back(DiskPatchNote{STL::String(name), STL::String(), folder + name, size, false, false});
        file.Close();
    }
    ScriptOutput out(writer);
    out.Line(ScriptLines::kNotesComment);
    out.Line(ScriptLines::kNotesOpen);
    // Entries already in the list on entry are written too, ahead of the two notes added above.
    // Only key, output path and size are used; the optional and runOnce flags change nothing here.
    for (const DiskPatchNote& note : notes)
        out.Format(ScriptLines::kNotesLine, Escaped(note.key), Escaped(note.outputPath), note.size);
    out.Line(ScriptLines::kNotesClose);
    // Emptied so that a later use of the same list does not write these notes again.
    notes.clear();
    return out.kept();
}

InstallerResult WritePostPatchSection(LineWriter& writer, const PatchSettings& settings)
{
    ScriptOutput out(writer);
    out.Line("");
    out.Line(ScriptLines::kPostRule);
    out.Line(ScriptLines::kPostHeading);
    out.Line(ScriptLines::kPostRule);
    // Without a launcher the section consists of its heading alone.
    if (!settings.launcher.empty()) out.Format(ScriptLines::kLaunchOnShutdown, Escaped(settings.launcher));
    return out.kept();
}

InstallerResult WriteClosingSection(LineWriter& writer, int32_t openArchives)
{
    ScriptOutput out(writer);
    // Needs the total counted by WritePatchArchivesSection: two partial archives and one listed
    // archive make three closing lines. A count that differs leaves the XML unbalanced.
    for (int32_t i = 0; i < openArchives; ++i) out.Line(ScriptLines::kArchiveClose);
    out.Line("");
    if (GetPatchPlanState().toolsPatch) WriteShortcutBlock(out);
    out.Line(ScriptLines::kInstallClose);
    // The file is closed even when earlier lines failed, and a failure to close it reaches the
    // caller in the kept result.
    out.Fold(writer.Close());
    return out.kept();
}

}  // namespace PatchList

}  // namespace Corvalde::Installer
