/*
 * Turns the XML of an installer script into operations appended, in script order, to the caller's
 * list. StartElement and EndElement look the tag up in a start or end table, then in
 * OperationRegistry; most start tags lead to CreateOp, which asks a registered factory for the
 * operation. Some tags work differently: replace defines a symbol, reuse_archive opens an archive
 * during the parse, and copy and move are rewritten as newer tags that go through RunStart and
 * RunEnd again. Symbols are global, so both loaders reset them first.
 */
#include "Engine/FileListParser.h"

#include <array>
#include <cstdlib>

#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/FileOperation.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {

namespace {

using P = FileListParser;
using ElementTable = AttributeParser<FileListParser, ElementAction>;

// Each entry names a handler, then the operation class for it to create and, for install alone, a
// second class. The entry with an empty name ends the list.
const ElementTable& StartTable()
{
    static const AttributeEntry<ElementAction> kEntries[] = {
        {"if", {&P::DoStartIf, nullptr, nullptr}},
        {"then", {&P::Nothing, nullptr, nullptr}},
        {"else", {&P::DoStartElse, nullptr, nullptr}},
        {"replace", {&P::CreateSymbol, nullptr, nullptr}},
        {"copy", {&P::SynthesizeCopyOp, nullptr, nullptr}},
        {"extract", {&P::SynthesizeCopyOp, nullptr, nullptr}},
        {"move", {&P::SynthesizeMoveOp, nullptr, nullptr}},
        {"reuse_archive", {&P::ReuseArchive, nullptr, nullptr}},
        {"dataset", {&P::DoStartDataset, nullptr, nullptr}},
        {"install", {&P::CreateInstall, "BeginInstall", "OpenPass"}},
        {"multipass_install", {&P::Create, "BeginInstall", nullptr}},
        {"pass", {&P::Create, "OpenPass", nullptr}},
        {"disc", {&P::Create, "RequestCD", nullptr}},
        {"base", {&P::Create, "OpenBasePath", nullptr}},
        {"target", {&P::Create, "OpenTargetPath", nullptr}},
        {"source", {&P::Create, "OpenSourcePath", nullptr}},
        {"archive", {&P::Create, "OpenArchive", nullptr}},
        {"repack_into", {&P::Create, "OpenRepackTarget", nullptr}},
        {"nonfatal", {&P::Create, "BeginNonfatal", nullptr}},
        {"repack", {&P::Create, "Repack", nullptr}},
        {"create_shortcut", {&P::Create, "CreateShortcut", nullptr}},
        {"registry_key", {&P::Create, "CreateRegistryKey", nullptr}},
        {"remove_registry_key", {&P::Create, "RemoveRegistryKey", nullptr}},
        {"install_directx", {&P::Create, "InstallDirectX", nullptr}},
        {"add_remove_programs", {&P::Create, "CreateAddRemoveProgramsEntry", nullptr}},
        {"must_exist", {&P::Create, "MustExist", nullptr}},
        {"create_folder", {&P::Create, "CreateFolder", nullptr}},
        {"flunk", {&P::Create, "Flunk", nullptr}},
        {"warn", {&P::Create, "Warn", nullptr}},
        {"log", {&P::Create, "Installer::Log", nullptr}},
        {"progress", {&P::Create, "ProgressMessage", nullptr}},
        {"delete", {&P::Create, "DeleteFile", nullptr}},
        {"launch_on_shutdown", {&P::Create, "LaunchOnShutdown", nullptr}},
        {"pad_install_size", {&P::Create, "PadInstallSize", nullptr}},
        {"create_uninstall_data", {&P::Create, "CreateUninstallData", nullptr}},
        {"update_uninstall_data", {&P::Create, "UpdateUninstallData", nullptr}},
        {"register_games_explorer", {&P::Create, "RegisterInGamesExplorer", nullptr}},
        {"play_task", {&P::Create, "GamesExplorerPlayTask", nullptr}},
        {"support_task", {&P::Create, "GamesExplorerSupportTask", nullptr}},
        {"windows_firewall_add_app", {&P::Create, "WindowsFirewallAddApp", nullptr}},
        {"update_add_remove_programs_version", {&P::Create, "UpdateAddRemoveProgramsVersion", nullptr}},
        {"register_file_association", {&P::Create, "RegisterFileAssociation", nullptr}},
        {"", {nullptr, nullptr, nullptr}},
    };
    static const ElementTable table(kEntries);
    return table;
}

// Tags that need no closing operation are listed with Nothing, because a tag absent here would go
// on to the registry and, if unknown there, be reported as unrecognized. Paired tags such as
// target name the class that closes what the start tag opened: CloseTargetPath for OpenTargetPath.
const ElementTable& EndTable()
{
    static const AttributeEntry<ElementAction> kEntries[] = {
        {"if", {&P::DoEndIf, nullptr, nullptr}},
        {"then", {&P::Nothing, nullptr, nullptr}},
        {"else", {&P::DoEndElse, nullptr, nullptr}},
        {"replace", {&P::Nothing, nullptr, nullptr}},
        {"copy", {&P::Nothing, nullptr, nullptr}},
        {"extract", {&P::Nothing, nullptr, nullptr}},
        {"move", {&P::Nothing, nullptr, nullptr}},
        {"reuse_archive", {&P::Nothing, nullptr, nullptr}},
        {"dataset", {&P::DoEndDataset, nullptr, nullptr}},
        {"install", {&P::EndInstallTag, "FinishInstall", nullptr}},
        {"multipass_install", {&P::CreateEnd, "FinishInstall", nullptr}},
        {"pass", {&P::Nothing, nullptr, nullptr}},
        {"disc", {&P::CreateEnd, "CloseCD", nullptr}},
        {"base", {&P::CreateEnd, "CloseBasePath", nullptr}},
        {"target", {&P::CreateEnd, "CloseTargetPath", nullptr}},
        {"source", {&P::CreateEnd, "CloseSourcePath", nullptr}},
        {"archive", {&P::CreateEnd, "CloseArchive", nullptr}},
        {"repack_into", {&P::CreateEnd, "CloseRepackTarget", nullptr}},
        {"nonfatal", {&P::CreateEnd, "EndNonfatal", nullptr}},
        {"repack", {&P::Nothing, nullptr, nullptr}},
        {"create_shortcut", {&P::Nothing, nullptr, nullptr}},
        {"registry_key", {&P::Nothing, nullptr, nullptr}},
        {"remove_registry_key", {&P::Nothing, nullptr, nullptr}},
        {"install_directx", {&P::Nothing, nullptr, nullptr}},
        {"add_remove_programs", {&P::Nothing, nullptr, nullptr}},
        {"must_exist", {&P::Nothing, nullptr, nullptr}},
        {"create_folder", {&P::Nothing, nullptr, nullptr}},
        {"flunk", {&P::Nothing, nullptr, nullptr}},
        {"warn", {&P::Nothing, nullptr, nullptr}},
        {"log", {&P::Nothing, nullptr, nullptr}},
        {"progress", {&P::Nothing, nullptr, nullptr}},
        {"delete", {&P::Nothing, nullptr, nullptr}},
        {"launch_on_shutdown", {&P::Nothing, nullptr, nullptr}},
        {"pad_install_size", {&P::Nothing, nullptr, nullptr}},
        {"create_uninstall_data", {&P::Nothing, nullptr, nullptr}},
        {"update_uninstall_data", {&P::Nothing, nullptr, nullptr}},
        {"register_games_explorer", {&P::Nothing, nullptr, nullptr}},
        {"play_task", {&P::Nothing, nullptr, nullptr}},
        {"support_task", {&P::Nothing, nullptr, nullptr}},
        {"windows_firewall_add_app", {&P::Nothing, nullptr, nullptr}},
        {"update_add_remove_programs_version", {&P::Nothing, nullptr, nullptr}},
        {"register_file_association", {&P::Nothing, nullptr, nullptr}},
        {"uninstall_entire_folder", {&P::Nothing, nullptr, nullptr}},
        {"", {nullptr, nullptr, nullptr}},
    };
    static const ElementTable table(kEntries);
    return table;
}

using ValueTable = AttributeParser<FileListParser>;

const ValueTable& ReplaceTable()
{
    static const AttributeEntry<InstallerResult (P::*)(const char*)> kEntries[] = {
        {"symbol", &P::SetSymbolName},
        {"with", &P::SetSymbolValue},
        {"", nullptr},
    };
    static const ValueTable table(kEntries);
    return table;
}

const ValueTable& ReuseArchiveTable()
{
    static const AttributeEntry<InstallerResult (P::*)(const char*)> kEntries[] = {
        {"path", &P::SetArchivePath},
        {"", nullptr},
    };
    static const ValueTable table(kEntries);
    return table;
}

using SlotTable = AttributeParser<FileListParser, int>;

// Each number is an index into the slots array of SynthesizeCopyOp, which has six places for 0 to
// 5. from and input0 share slot 0, so if both are given the later one wins.
const SlotTable& CopySlots()
{
    static const AttributeEntry<int> kEntries[] = {
        {"from", 0}, {"input0", 0}, {"to", 1}, {"size", 2}, {"type_and_creator", 3}, {"conflict", 4},
        {"uninstall", 5}, {"", 0},
    };
    static const SlotTable table(kEntries);
    return table;
}

const SlotTable& MoveSlots()
{
    static const AttributeEntry<int> kEntries[] = {{"from", 0}, {"to", 1}, {"optional", 2}, {"", 0}};
    static const SlotTable table(kEntries);
    return table;
}

// A synthesised attribute array: at most eight pairs, empty values left
// out, null-terminated. The texts must outlive the call that uses it.
class SynthesizedAttributes {
public:
    void Add(const char* name, const STL::String& value)
    {
        if (value.empty() || count_ >= kPairs) return;
        items_[count_ * 2] = name;
        items_[count_ * 2 + 1] = value.c_str();
        ++count_;
        items_[count_ * 2] = nullptr;
    }
    void Add(const char* name, const char* value)
    {
        if (value[0] == '\0' || count_ >= kPairs) return;
        items_[count_ * 2] = name;
        items_[count_ * 2 + 1] = value;
        ++count_;
        items_[count_ * 2] = nullptr;
    }
    const char** Get() { return items_.data(); }

private:
    static constexpr std::size_t kPairs = 8;
    // Sixteen places for eight pairs and one for the terminator. The zero filling makes Get return
    // a valid empty list even before the first Add.
    std::array<const char*, kPairs * 2 + 1> items_{};
    std::size_t count_ = 0;
};

// Reads a slot table into values; an unknown name ends it at once.
bool ReadSlots(const SlotTable& table, const char** attributes, STL::String* slots, const char* where,
               InstallerResult& error)
{
    if (attributes == nullptr) return true;
    for (const char** pair = attributes; pair[0] != nullptr; pair += 2) {
        const int* slot = table.Find(pair[0]);
        if (slot == nullptr) {
            error = InstallerResult{
                kResultError,
                FormatLocalizedMessage(where, pair[0])};
            return false;
        }
        // Expansion uses the symbols defined so far in the script, so the synthesised tags carry
        // the expanded text.
        slots[*slot] = Global::Symbols().Expand(pair[1] != nullptr ? pair[1] : "");
    }
    return true;
}

// Every class named in the two element tables, once each, with null at the end for callers of
// GetClassNames. A new class in a table belongs here too.
const char* const kClassNames[] = {
    "BeginInstall", "OpenPass", "FinishInstall", "RequestCD", "CloseCD", "OpenBasePath", "CloseBasePath",
    "OpenTargetPath", "CloseTargetPath", "OpenSourcePath", "CloseSourcePath", "OpenArchive", "CloseArchive",
    "OpenRepackTarget", "CloseRepackTarget", "BeginNonfatal", "EndNonfatal", "Repack", "CreateShortcut",
    "CreateRegistryKey", "RemoveRegistryKey", "InstallDirectX", "CreateAddRemoveProgramsEntry", "MustExist",
    "CreateFolder", "Flunk", "Warn", "Installer::Log", "ProgressMessage", "DeleteFile", "LaunchOnShutdown",
    "PadInstallSize", "CreateUninstallData", "UpdateUninstallData", "RegisterInGamesExplorer",
    "GamesExplorerPlayTask", "GamesExplorerSupportTask", "WindowsFirewallAddApp",
    "UpdateAddRemoveProgramsVersion", "RegisterFileAssociation", nullptr,
};

}  // namespace

FileListParser::FileListParser(OperationList& list) : list_(list) {}

FileListParser::~FileListParser() = default;

// Tests both tables because an element may stand in just one: uninstall_entire_folder is found
// only among the end tags. Elements known only to OperationRegistry aren't counted.
bool FileListParser::IsScriptElement(const char* element)
{
    return StartTable().Find(element) != nullptr || EndTable().Find(element) != nullptr;
}

const char* const* FileListParser::GetClassNames() { return kClassNames; }

InstallerResult FileListParser::StartDocument() { return {}; }
InstallerResult FileListParser::CharacterData(const char*, int) { return {}; }
InstallerResult FileListParser::EndDocument() { return {}; }

InstallerResult FileListParser::StartElement(const char* name, const char** attributes)
{
    return RunStart(name, attributes);
}

InstallerResult FileListParser::EndElement(const char* name) { return RunEnd(name); }

// Finds the handler for a start tag, whether it comes from the XML or from a synthesizing method.
// There is no skip test here: if, else and dataset tags must reach their handlers inside a skipped
// block too, so that their end tags still match. An unknown tag is therefore reported even there.
InstallerResult FileListParser::RunStart(const char* element, const char** attributes)
{
    static const char* const kNone[] = {nullptr};
    if (attributes == nullptr) attributes = const_cast<const char**>(kNone);
    // The built-in table is asked first, so a registered element can't replace a built-in one of
    // the same name.
    if (const ElementAction* action = StartTable().Find(element))
        return (this->*(action->handler))(*action, element, attributes);
    const char* startClass = nullptr;
    const char* endClass = nullptr;
    if (OperationRegistry::FindExtraElement(element, &startClass, &endClass))
        return startClass == nullptr ? InstallerResult{} : CreateOp(element, startClass, attributes, false);
    return UnrecognizedAttribute(element);
}

// Mirrors RunStart for end tags. Handlers reached from here get null attributes, so a handler in
// the end table must not read them.
InstallerResult FileListParser::RunEnd(const char* element)
{
    if (const ElementAction* action = EndTable().Find(element))
        return (this->*(action->handler))(*action, element, nullptr);
    const char* startClass = nullptr;
    const char* endClass = nullptr;
    if (OperationRegistry::FindExtraElement(element, &startClass, &endClass))
        return endClass == nullptr ? InstallerResult{} : CreateOp(element, endClass, nullptr, true);
    return UnrecognizedAttribute(element);
}

// The one place where this parser adds to the list. It picks the start or end factory for
// className, lets it build the operation and appends that. Inside a skipped block it does nothing
// and reports success, which is why the Create handlers need no test of their own.
InstallerResult FileListParser::CreateOp(const char* element, const char* className, const char** attributes,
                                         bool endTag)
{
    if (IsSkipping()) return {};
    InstallerResult result;
    FileOperation* operation = nullptr;
    if (endTag) {
        if (className != lastEndClass_) {
            lastEndClass_ = className;
            lastEndFactory_ = OperationRegistry::FindEndFactory(className);
        }
        const EndFactory* factory = lastEndFactory_;
        if (factory == nullptr) return UnrecognizedAttribute(element);
        (*factory)(result, &operation);
    } else {
        // Long scripts repeat one element; the registry holds still during a parse.
        if (className != lastStartClass_) {
            lastStartClass_ = className;
            lastStartFactory_ = OperationRegistry::FindStartFactory(className);
        }
        const StartFactory* factory = lastStartFactory_;
        if (factory == nullptr) return UnrecognizedAttribute(element);
        static const char* const kNone[] = {nullptr};
        (*factory)(result, &operation, attributes != nullptr ? attributes : const_cast<const char**>(kNone));
    }
    // An operation is added whatever its result says, so a warning from the factory reaches the
    // caller along with it.
    if (operation != nullptr) {
        list_.Add(operation);
        return result;
    }
    // No operation and no serious result would let the tag vanish unnoticed, so it becomes an
    // error here. A result above kResultMessage already tells what happened and is passed on.
    if (result.code <= kResultMessage)
        return InstallerResult{
            kResultError,
            FormatLocalizedMessage(
                "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)",
                GetCurrentLineNumber())};
    return result;
}

InstallerResult FileListParser::Nothing(const ElementAction&, const char*, const char**) { return {}; }

InstallerResult FileListParser::Create(const ElementAction& action, const char* element, const char** attributes)
{
    return CreateOp(element, action.className, attributes, false);
}

InstallerResult FileListParser::CreateEnd(const ElementAction& action, const char* element, const char**)
{
    return CreateOp(element, action.className, nullptr, true);
}

// One install tag makes two operations from the same attributes, BeginInstall and then OpenPass,
// whereas multipass_install makes only BeginInstall and leaves the passes to pass tags. The second
// is tried even when the first fails, and FoldResult combines both results.
InstallerResult FileListParser::CreateInstall(const ElementAction& action, const char* element,
                                              const char** attributes)
{
    InstallerResult result = CreateOp(element, action.className, attributes, false);
    FoldResult(result, CreateOp(element, action.secondClassName, attributes, false));
    return result;
}

// The handlers from here to DoEndDataset only adapt the table's common signature to the block
// methods. They don't test IsSkipping, since those methods must see nested blocks as well to keep
// starts and ends matched.
InstallerResult FileListParser::DoStartIf(const ElementAction&, const char*, const char** attributes)
{
    return StartIf(attributes);
}
InstallerResult FileListParser::DoEndIf(const ElementAction&, const char*, const char**) { return EndIf(); }
InstallerResult FileListParser::DoStartElse(const ElementAction&, const char*, const char**) { return StartElse(); }
InstallerResult FileListParser::DoEndElse(const ElementAction&, const char*, const char**) { return EndElse(); }
InstallerResult FileListParser::DoStartDataset(const ElementAction&, const char*, const char** attributes)
{
    return StartDataset(attributes);
}
InstallerResult FileListParser::DoEndDataset(const ElementAction&, const char*, const char**) { return EndDataset(); }

// Closes an install block. Under the Win32 condition it first acts as if the script held a target
// tag with location "uninstall" around an uninstall data tag with path "Uninstall.xml", and then
// adds FinishInstall, so the inserted operations precede it in the list. multipass_install ends
// through CreateEnd and gets none of this.
InstallerResult FileListParser::EndInstallTag(const ElementAction& action, const char* element, const char**)
{
    InstallerResult result;
    if (GetConditions().IsConditionTrue("Win32")) {
        SynthesizedAttributes target;
        target.Add("location", "uninstall");
        FoldResult(result, RunStart("target", target.Get()));
        SynthesizedAttributes data;
        data.Add("path", "Uninstall.xml");
        // Product data with BaseUninstallRegistryKey selects update_uninstall_data, otherwise
        // create_uninstall_data is used. Both end tags are Nothing in the end table, so no RunEnd
        // is needed for them.
        const bool update = Global::InstallerProductData().Contains("BaseUninstallRegistryKey");
        FoldResult(result, RunStart(update ? "update_uninstall_data" : "create_uninstall_data", data.Get()));
        FoldResult(result, RunEnd("target"));
    }
    FoldResult(result, CreateOp(element, action.className, nullptr, true));
    return result;
}

InstallerResult FileListParser::SetSymbolName(const char* value)
{
    symbol_ = value;
    return {};
}

InstallerResult FileListParser::SetSymbolValue(const char* value)
{
    // Expanded when the tag is read: if A is "x", a with of "{A}1" stores "x1", and a later change
    // of A doesn't alter it. The symbol's own name is kept as written.
    value_ = Global::Symbols().Expand(value);
    return {};
}

InstallerResult FileListParser::SetArchivePath(const char* value)
{
    archivePath_ = value;
    return {};
}

// Defines a symbol at once, during the parse, so that later tags can use it; no operation is
// added. A replace tag in a skipped block defines nothing.
InstallerResult FileListParser::CreateSymbol(const ElementAction&, const char*, const char** attributes)
{
    if (IsSkipping()) return {};
    // Both members keep their values between tags. Without the clearing, a tag lacking its symbol
    // would redefine the previous one. A tag lacking with stores an empty value.
    symbol_.clear();
    value_.clear();
    InstallerResult result = ReplaceTable().Parse(*this, attributes);
    if (IsFailure(result)) return result;
    if (symbol_.empty())
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("A replace tag is missing its symbol. {ContactTechSupport} "
                                                      "(FileListParser::CreateSymbol)\n")};
    Global::Symbols().Set(symbol_.c_str(), value_.c_str());
    return result;
}

InstallerResult FileListParser::ReuseArchive(const ElementAction&, const char*, const char** attributes)
{
    if (IsSkipping()) return {};
    archivePath_.clear();
    InstallerResult result = ReuseArchiveTable().Parse(*this, attributes);
    if (IsFailure(result)) return result;
    if (archivePath_.empty())
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("A reuse archive tag is missing its path. {ContactTechSupport} "
                                                      "(FileListParser::ReuseArchive)\n")};
    // The separator is added only when the expanded folder lacks it: both "C:\App" and "C:\App\"
    // with the path "a.dat" give "C:\App\a.dat".
    const STL::String path =
        AppendCharIfMissing(Global::Symbols().Expand("{OriginalInstallPath}"), '\\') + archivePath_;
    InstallerState& state = GetInstallerState();
    const uint32_t priority = state.archivePriority;
    // The number is used up before the open, so a missing archive leaves a gap. Starting from 0,
    // the first tag opens with priority 6 and the second with 7, whether or not the first was
    // found.
    state.archivePriority = priority + 1;
    Quarry::Archive* archive = nullptr;
    // A missing archive is not reported: the script goes on without it.
    if (QFileOpenArchive(path.c_str(), static_cast<int32_t>(priority + 6), 0, &archive) && archive != nullptr)
        state.PushCommonArchive(archive);
    return result;
}

// Rewrites a copy or extract tag as repack_into around repack. For from "a", to "b" and size "10"
// the result is repack_into with type "file", then repack with input0 "a", to "b" and size "10",
// then the end of repack_into.
InstallerResult FileListParser::SynthesizeCopyOp(const ElementAction&, const char*, const char** attributes)
{
    InstallerResult result{
        kResultWarning,
        FormatLocalizedMessage("The <copy> and <extract> tags are deprecated. (Used on line %d of the installer file "
                               "list.) {ContactTechSupport} (FileListParser::SynthesizeCopyOp)",
                               static_cast<int>(GetCurrentLineNumber()))};
    if (IsSkipping()) return result;
    STL::String slots[6];
    InstallerResult error;
    // An unknown attribute ends the work before any operation is added, and its error takes the
    // place of the deprecation warning.
    if (!ReadSlots(CopySlots(), attributes, slots,
                   "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeCopyOp)", error))
        return error;
    // A named string, because SynthesizedAttributes keeps only its pointer and RunStart reads it
    // later. A type of "abcd" gives "type_and_creator/abcd"; an empty one leaves the whole
    // attribute out.
    const STL::String options =
        slots[3].empty() ? STL::String() : FormatUIString("type_and_creator/%s", slots[3].c_str());
    SynthesizedAttributes target;
    target.Add("type", "file");
    target.Add("conflict", slots[4]);
    target.Add("uninstall", slots[5]);
    target.Add("options", options);
    SynthesizedAttributes repack;
    repack.Add("input0", slots[0]);
    repack.Add("to", slots[1]);
    repack.Add("size", slots[2]);
    FoldResult(result, RunStart("repack_into", target.Get()));
    FoldResult(result, RunStart("repack", repack.Get()));
    FoldResult(result, RunEnd("repack_into"));
    return result;
}

// Rewrites a move tag as delete, repack_into and repack tags, with from serving both as the path
// to delete and as the input to repack.
InstallerResult FileListParser::SynthesizeMoveOp(const ElementAction&, const char*, const char** attributes)
{
    InstallerResult result{
        kResultWarning,
        FormatLocalizedMessage("The <move> tag is deprecated. (Used on line %d of the installer file list.) "
                               "{ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                               static_cast<int>(GetCurrentLineNumber()))};
    if (IsSkipping()) return result;
    STL::String slots[3];
    InstallerResult error;
    if (!ReadSlots(MoveSlots(), attributes, slots,
                   "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeMoveOp)", error))
        return error;
    // atoi reads "1" as true and both "0" and an empty or missing value as false. The delete tag
    // gets the text itself instead; when empty it is left out.
    const bool optional = std::atoi(slots[2].c_str()) != 0;
    SynthesizedAttributes remove;
    remove.Add("type", "file");
    remove.Add("path", slots[0]);
    remove.Add("optional", slots[2]);
    remove.Add("__use_source_path__", "1");
    SynthesizedAttributes target;
    target.Add("type", "file");
    SynthesizedAttributes repack;
    repack.Add("input0", slots[0]);
    repack.Add("to", slots[1]);
    repack.Add("size", "1?");
    static const char* const kNone[] = {nullptr};
    FoldResult(result, RunStart("delete", remove.Get()));
    FoldResult(result, RunStart("repack_into", target.Get()));
    // nonfatal encloses only the repack and is closed before repack_into, so the tags stay
    // properly nested. The same flag guards both calls; otherwise BeginNonfatal would lack its
    // EndNonfatal.
    if (optional) FoldResult(result, RunStart("nonfatal", const_cast<const char**>(kNone)));
    FoldResult(result, RunStart("repack", repack.Get()));
    if (optional) FoldResult(result, RunEnd("nonfatal"));
    FoldResult(result, RunEnd("repack_into"));
    return result;
}

// Symbols outlive a parse, so those set by an earlier list are reset first. The parser lives only
// for this call, so its remembered factories start afresh. The list is not cleared here: new
// operations join what it already holds.
InstallerResult LoadFileListFromFile(const char* path, OperationList& list)
{
    Global::Symbols().Reset();
    FileListParser parser(list);
    return parser.LoadXMLFromFile(path);
}

// Does the same for a script stored in an archive under name. This function doesn't close the
// archive.
InstallerResult LoadFileListFromArchive(Quarry::Archive* archive, const char* name, OperationList& list)
{
    Global::Symbols().Reset();
    FileListParser parser(list);
    return parser.LoadXMLFromArchive(archive, name);
}

}  // namespace Corvalde::Installer
