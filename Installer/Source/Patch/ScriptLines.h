// The fixed texts of a patch's install script, each used by one writer.
//
// 1. The texts are exact, leading blanks and tabs included: the engine and
//    the reference scripts compare them byte for byte.
// 2. Formats are filled by Fill: each "%s", "%u" or "%d" takes the next value
//    whole ("%.0s" takes it and prints nothing), so a line is never cut and
//    a value is never read as a format. Values are escaped before they go in.
// 3. ScriptOutput folds every line's result into one kept result; a failed
//    line does not stop the writer. Without an open file a line fails with
//    code 3, so that text meant for a script never collects in memory.
#pragma once

#include <cstdint>
#include <string_view>

#include "Engine/InstallerResult.h"
#include "Engine/LineWriter.h"
#include "Engine/MessageFormat.h"

namespace Corvalde::Installer::ScriptLines {

// One value of Fill, as text.
struct FillValue {
    // A null pointer becomes the empty text, so a missing value prints nothing. The view only
    // points at the caller's characters: a FillValue must not outlive the string it was made from.
    FillValue(const char* value) : text(value != nullptr ? value : "") {}
    FillValue(const STL::String& value) : text(value.data(), value.size()) {}
    FillValue(std::string_view value) : text(value) {}
    // Both number types fit int64_t unchanged, so 4294967295 from uint32_t stays positive and -1
    // from int32_t stays -1.
    FillValue(uint32_t value) : isNumber(true), number(value) {}
    FillValue(int32_t value) : isNumber(true), number(value) {}

    std::string_view text;
    // Decides how the value prints, whatever letter the format has: a number given to "%s" still
    // comes out as digits.
    bool isNumber = false;
    int64_t number = 0;
};

// format with each conversion replaced by the next value; "%%" is "%".
STL::String FillList(const char* format, const FillValue* values, std::size_t count);
// Temporaries passed as args, such as an escaped copy, live until the whole call ends. That is
// long enough for the views, because FillList copies their characters into its result.
template <class... Args>
STL::String Fill(const char* format, const Args&... args)
{
    // The extra last element keeps the array from having length zero when there are no args. It is
    // not counted in the call below, so it never fills a conversion.
    const FillValue values[sizeof...(Args) + 1] = {FillValue(args)..., FillValue("")};
    return FillList(format, values, sizeof...(Args));
}

// A macro, not a constant, because the indented rules below join it to their leading blanks as
// adjacent string literals. It is undefined again at the end, so including files do not see it.
#define CORVALDE_SCRIPT_RULE "<!-- ======================================================================== -->"

// Opening and setup.
inline constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
// Stays open across all sections; kInstallClose, written by the closing section, ends it.
inline constexpr const char* kInstallOpen = "<install>";
// Written twice, above and below the heading.
inline constexpr const char* kSetupRule = "  " CORVALDE_SCRIPT_RULE;
inline constexpr const char* kSetupHeading = "  <!-- Setup -->";
inline constexpr const char* kPadInstallSize = "  <pad_install_size megabytes=\"50\" />";
inline constexpr const char* kLogMessage = "  <log message=\"%s\" />";
// Defines the symbol that kPatchArchive names as {PublicKey}, so this line has to come earlier in
// the script than the archive lines.
inline constexpr const char* kReplacePublicKey = "  <replace symbol=\"PublicKey\" with=\"%s\" />";

// Removal of the delete list's files.
inline constexpr const char* kRemovalRule = "  " CORVALDE_SCRIPT_RULE;
inline constexpr const char* kRemovalHeading = "  <!-- Remove hard disk files -->";
inline constexpr const char* kDeleteListComment = "  <!-- handle delete list -->";
inline constexpr const char* kUserTargetOpen = "  <target location=\"user\">";
inline constexpr const char* kDeleteFile = "   <delete type=\"file\" path=\"%s\" />";
inline constexpr const char* kDeleteRecursiveFolder = "   <delete type=\"recursive_folder\" path=\"%s\" />";
inline constexpr const char* kDeleteFolder = "   <delete type=\"folder\" path=\"%s\" optional=\"1\" />";
inline constexpr const char* kRemovalTargetClose = "  </target>";

// Left-over temporary files.
inline constexpr const char* kLeftoverComment = "  <!-- deleting left-over temporary files -->";
// Paired with kLeftoverTargetClose. The delete paths written between the two are relative to this
// target.
inline constexpr const char* kRootTargetOpen = "  <target location=\"root\">";
// The relative path, the second value, is printed with "%.0s": none of it.
inline constexpr const char* kLeftoverDelete = "   <delete path=\"%s\" /><!-- %.0s %u -->";
inline constexpr const char* kLeftoverTargetClose = "  </target>";

// Opening of the patch archives.
inline constexpr const char* kPatchingRule = "  " CORVALDE_SCRIPT_RULE;
inline constexpr const char* kPatchingHeading = "  <!-- Patching -->";
inline constexpr const char* kOpenPatchArchives = "  <!-- Open patch archives -->";
// Takes one value, the path. "{PublicKey}" is no conversion: Fill leaves it as written, for the
// engine to replace. Each such line opens an element that needs its own kArchiveClose.
inline constexpr const char* kPatchArchive = "  <archive origin=\"root\" channel=\"1\" path=\"%s\" signature=\"{PublicKey}\">";
// Numbered from 1 without padding, so the first name is "vt2-partial-1.QPK".
inline constexpr const char* kPartialArchiveName = "vt2-partial-%d.QPK";

// Patch notes.
inline constexpr const char* kNotesComment = "    <!-- patch notes -->";
inline constexpr const char* kNotesOpen = "    <repack_into type=\"file\" conflict=\"replace\">";
// Takes the note's key, its output path and its size, in that order. Each note has its own
// nonfatal element, so the notes are independent of one another.
inline constexpr const char* kNotesLine =
    "     <nonfatal><repack input0_channel1=\"%s\" to=\"%s\" size=\"%u\" /></nonfatal>";
inline constexpr const char* kNotesClose = "    </repack_into>";
// Each name serves twice: as the name looked up in the open archives and, behind the target
// folder, as the output path.
inline constexpr const char* kNoteNames[] = {"Patch.html", "Patch.txt"};

// Files on disk.
inline constexpr const char* kDiskRule = "   " CORVALDE_SCRIPT_RULE;
inline constexpr const char* kDiskHeading = "   <!-- Patching to files on disk -->";
inline constexpr const char* kDiskTargetOpen = "   <target location=\"root\">";
inline constexpr const char* kBackupComment = "    <!-- patching HD files with backup-%s.QPK -->";
inline constexpr const char* kChannel0ArchiveOpen = "    <archive origin=\"root\" channel=\"0\" path=\"%s\">";
inline constexpr const char* kChannel0ArchiveClose = "    </archive>";
// Takes seven values: prefix, extra attribute, two inputs, output path, size and suffix. The extra
// attribute follows "replace" and its quote directly, so it is either empty or starts with a
// blank. The "?" after the size is literal text: 1234 gives size="1234?".
inline constexpr const char* kArchivePatch =
    "     %s<repack_into type=\"file\" conflict=\"replace\"%s><repack type=\"patch\" input0=\"%s\" input1=\"%s\" "
    "to=\"%s\" size=\"%u?\" /></repack_into>%s";
inline constexpr const char* kDiskComment = "    <!-- patching HD files for %s from the hard drive -->";
// The same seven values as kArchivePatch, but four leading blanks instead of five, so the two
// cannot stand in for each other.
inline constexpr const char* kDiskPatch =
    "    %s<repack_into type=\"file\" conflict=\"replace\"%s><repack type=\"patch\" input0=\"%s\" input1=\"%s\" "
    "to=\"%s\" size=\"%u?\" /></repack_into>%s";
inline constexpr const char* kCopyComment = "    <!-- copy patching HD files -->";
// This line and the next two are indented with tabs, unlike their neighbours. An editor that turns
// tabs into blanks would break the exact comparison.
inline constexpr const char* kCopyOpen = "\t  <repack_into type=\"file\" conflict=\"replace\">";
inline constexpr const char* kCopyPatch = "\t\t\t<repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />";
inline constexpr const char* kCopyClose = "\t  </repack_into>";
inline constexpr const char* kBaseComment = "    <!-- patching HD files from base.QPK -->";
// Takes six values: prefix, two inputs, output path, size and suffix. It has no place for an extra
// attribute, because that belongs to the repack_into element, which is not part of this line.
inline constexpr const char* kFirstQueueLine =
    "      %s<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />%s";
// The same as kFirstQueueLine except for one leading blank less: five here, six there.
inline constexpr const char* kPendingLine =
    "     %s<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />%s";
// The size is plain here, while kMigrateLine, otherwise the same text, puts "?" after it.
inline constexpr const char* kCopyMapLine = "      <repack type=\"qpkcopy\" input0=\"%s\" size=\"%u\" />";
inline constexpr const char* kDiskTargetClose = "   </target>";
// The leading blank is part of the text: it separates the attribute from the one before it, so a
// format needs no blank of its own and an empty value leaves no trace.
inline constexpr const char* kSkipUninstall = " uninstall=\"skip\"";
// Goes with kOptionalSuffix. A line takes both or neither, as one alone would leave the XML
// unbalanced.
inline constexpr const char* kOptionalPrefix = "<nonfatal>";
inline constexpr const char* kOptionalSuffix = "</nonfatal>";

// The backup rebuild.
inline constexpr const char* kBackupRule = "    " CORVALDE_SCRIPT_RULE;
inline constexpr const char* kBackupHeading = "    <!-- Update (rebuild) backup.QPK archives -->";
inline constexpr const char* kUpdatingBackup = "    <!-- updating backup.QPK -->";
inline constexpr const char* kBackupRepackInto =
    "    <repack_into type=\"qpk\" options=\"type_and_creator/A!qkAsh!\" conflict=\"replace\" container=\"%s\">";
inline constexpr const char* kBackupArchiveOpen = "     <archive origin=\"root\" channel=\"0\" path=\"%s\">";
inline constexpr const char* kBackupArchiveClose = "     </archive>";
inline constexpr const char* kProgressLine = "     <progress message=\"%s\" />";
inline constexpr const char* kBackupRepackClose = "    </repack_into>";
// Holds angle brackets, so it has to be escaped like any other value before it goes into an
// attribute.
inline constexpr const char* kNoExtension = "<none>";

// The new patch archives.
inline constexpr const char* kPatchArchiveRule = "    " CORVALDE_SCRIPT_RULE;
inline constexpr const char* kPatchArchiveHeading = "    <!-- Update patch.QPK archives -->";
inline constexpr const char* kLocaleRule = "    <!-- ====================================== -->";
inline constexpr const char* kWritePatchesTo = "    <!-- Write patches to %s -->";
inline constexpr const char* kPatchRepackInto =
    "    <repack_into type=\"qpk\" options=\"type_and_creator/A!qkAsh!\" conflict=\"replace\" container=\"%s\">";
// Takes the name of the patch file being installed, then the name of the file that does not exist.
// The quotes around them are already escaped here; only the two values still need it.
inline constexpr const char* kMissingPreviousWarning =
    "     <warn message=\"The patch file being installed, &quot;%s,&quot; will be ignored by the game because "
    "&quot;%s&quot; does not exist.\" />";
inline constexpr const char* kDeleteMarkerComment = "     <!-- write delete markers -->";
inline constexpr const char* kDeleteMarker = "     <repack type=\"deletemarker\" to=\"%s\" size=\"0\" />";
inline constexpr const char* kMigrateComment = "     <!-- migrate previous files -->";
inline constexpr const char* kTargetArchiveOpen = "     <archive origin=\"target\" channel=\"0\" path=\"%s\">";
inline constexpr const char* kMigrateLine = "      <repack type=\"qpkcopy\" input0=\"%s\" size=\"%u?\" />";
inline constexpr const char* kTargetArchiveClose = "     </archive>";
inline constexpr const char* kApplyPatchesComment = "     <!-- ========== apply patches ========== -->";
inline constexpr const char* kCopyPatchComment = "     <!-- apply copypatches -->";
inline constexpr const char* kCopyPatchLine =
    "     <repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />";
// Made to be the second value of kOptionalTargetArchiveOpen, hence the leading blank.
inline constexpr const char* kViewAttribute = " view=\"%s\"";
inline constexpr const char* kPatchesFromComment = "     <!-- apply patches to data from %s -->";
// Takes the path and then a whole attribute, not just its value. With the view "X" the tag reads
// path="P" view="X" optional="1"; with an empty second value it reads path="P" optional="1".
inline constexpr const char* kOptionalTargetArchiveOpen =
    "     <archive origin=\"target\" channel=\"0\" path=\"%s\"%s optional=\"1\">";
// One blank deeper than kProgressLine, though the rest of the text is the same.
inline constexpr const char* kGroupProgressLine = "      <progress message=\"%s\" />";
inline constexpr const char* kGroupPatchLine =
    "      <repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />";
inline constexpr const char* kPatchRepackClose = "    </repack_into>";
// The archives a view's patch lines also read, for the slot and the base build.
inline constexpr const char* kViewUnnumberedPattern = "Versions\\Base$\\Patch.VT2Archive";
// Fill replaces only the "%d"; the "$" passes through it unchanged.
inline constexpr const char* kViewNumberedPattern = "Versions\\Base$\\Patch-%d.VT2Archive";

// Post-patch actions.
inline constexpr const char* kPostRule = "   " CORVALDE_SCRIPT_RULE;
inline constexpr const char* kPostHeading = "   <!-- Post-patch actions -->";
inline constexpr const char* kLaunchOnShutdown = "    <launch_on_shutdown path=\"%s\" />";

// Closing.
inline constexpr const char* kArchiveClose = "  </archive>";
inline constexpr const char* kInstallClose = "</install>";

#undef CORVALDE_SCRIPT_RULE

}  // namespace Corvalde::Installer::ScriptLines

namespace Corvalde::Installer {

// One section's view of the shared writer: it passes lines on and gathers their results. Each
// section makes its own, so its kept result tells only of that section. The writer is held by
// reference and must outlive this object.
class ScriptOutput {
public:
    explicit ScriptOutput(LineWriter& writer) : writer_(writer) {}

    // Takes literals directly, so that they need no choice between the string and the view
    // overload. The explicit view then selects the overload that writes.
    void Line(const char* text) { Line(std::string_view(text)); }
    void Line(const STL::String& text) { Line(std::string_view(text.data(), text.size())); }
    void Line(std::string_view text);
    // The line is complete before it reaches the writer, so a conversion sign inside a value is
    // written as it stands.
    template <class... Args>
    void Format(const char* format, const Args&... args)
    {
        Line(ScriptLines::Fill(format, args...));
    }
    // For results that do not come from a line, such as those of creating and closing the file.
    void Fold(const InstallerResult& result) { FoldResult(kept_, result); }

    const InstallerResult& kept() const { return kept_; }
    // Lets a writer ask in between whether something has failed so far; Line itself returns
    // nothing.
    bool Failed() const { return IsFailure(kept_); }
    LineWriter& writer() { return writer_; }

private:
    LineWriter& writer_;
    InstallerResult kept_;
};

}  // namespace Corvalde::Installer
