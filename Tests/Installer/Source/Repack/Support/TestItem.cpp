/*
 * Turns one test_item element into one item written through the current repack target. The
 * registered creator parses the attributes into the fields, Validate checks that they fit
 * together, and the later phases look up the target again on each call and pass it the expanded
 * name. Execute takes its bytes from a file or from the text attribute and sends them through
 * Open, Write and then Close or Abort. A handle that Open gives out is ended by exactly one of
 * those last two, on failure as well.
 */
#include "TestItem.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "Corvalde/Sys/Buffer.h"
#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/OperationRegistry.h"
#include "Engine/RepackTarget.h"

namespace Corvalde::Installer::Testing {
namespace {

STL::String Expanded(const char* value) { return Global::Symbols().Expand(value); }

InstallerResult Refused(const char* text) { return {kResultError, FormatUIString("%s (TestItem)", text)}; }

// Leaves out unchanged on failure, so the field keeps its default of 0. The largest value accepted
// is 0xFFFFFFFF.
InstallerResult ParseNumber(const char* attribute, const char* value, uint32_t& out)
{
    const STL::String text = Expanded(value);
    // strtoull sets errno on overflow but never clears it, so an old value would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads the prefix: "0x10" is 16, and a leading zero means octal, so "010" is 8.
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    // The first character must be a digit because strtoull would also take blanks and a sign, and
    // would wrap a negative number round. The end check refuses trailing text such as "12k".
    if (text.empty() || text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || number > 0xFFFFFFFFull)
        return {kResultError, FormatUIString("Bad value \"%s\" of attribute %s. (TestItem)", text, attribute)};
    out = static_cast<uint32_t>(number);
    return {};
}

class TestItem : public FileOperation {
public:
    InstallerResult Parse(const char** attributes)
    {
        // Built once and shared by all items, since it holds only names and member pointers. The
        // null pair ends the table, so new entries go before it.
        static const AttributeEntry<Handler> kEntries[] = {
            {"to", &TestItem::SetTo},       {"data", &TestItem::SetData},       {"text", &TestItem::SetText},
            {"source", &TestItem::SetSource}, {"size", &TestItem::SetSize},     {"options", &TestItem::SetOptions},
            {"chunk", &TestItem::SetChunk}, {"abort", &TestItem::SetAbort},     {"flags", &TestItem::SetFlags},
            {nullptr, nullptr}};
        static const AttributeParser<TestItem> parser(kEntries);
        return parser.Parse(*this, attributes);
    }

    InstallerResult Validate() override
    {
        if (to_.empty()) return Refused("The test_item element needs a to name.");
        // Compares the flags, not the strings, so it refuses both and neither, while an empty text
        // still counts as given and makes an empty item.
        if (hasData_ == hasText_) return Refused("The test_item element needs one of data and text.");
        return {};
    }
    InstallerResult ConflictCheck() override
    {
        RepackTarget* target = nullptr;
        InstallerResult result = CurrentTarget(target);
        return IsFailure(result) ? result : target->ConflictCheckFile(to_.c_str());
    }
    InstallerResult Preflight() override
    {
        RepackTarget* target = nullptr;
        InstallerResult result = CurrentTarget(target);
        return IsFailure(result) ? result : target->PreflightFile(to_.c_str());
    }
    InstallerResult Postflight() override
    {
        RepackTarget* target = nullptr;
        InstallerResult result = CurrentTarget(target);
        return IsFailure(result) ? result : target->PostflightFile(to_.c_str());
    }
    InstallerResult Execute() override
    {
        RepackTarget* target = nullptr;
        InstallerResult result = CurrentTarget(target);
        if (IsFailure(result)) return result;
        // Declared outside the branch because bytes may point into it until the last write.
        Util::Buffer<0, uint8_t> file;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text_.data());
        uint32_t length = static_cast<uint32_t>(text_.size());
        if (hasData_) {
            // Reads the file before opening the item, so a failed read leaves nothing to abort.
            result = InstallerFile::ReadWholeFile(data_.c_str(), file);
            if (IsFailure(result)) return result;
            bytes = file.data;
            length = file.size;
        }
        // The size given to Open may differ from what is written: size 100 with the text "abc"
        // announces 100 bytes and writes 3. hasSize_ lets a size of 0 be announced too.
        RepackTarget::OpenResult open =
            target->Open(to_.c_str(), source_.c_str(), hasSize_ ? size_ : length, options_.c_str(), flags_);
        if (IsFailure(open.result) || open.handle == nullptr) {
            // A failed Open may still hand out a handle, which has to be aborted here. Success
            // without a handle is turned into an error below.
            if (open.handle != nullptr) FoldResult(open.result, target->Abort(open.handle));
            if (!IsFailure(open.result)) open.result = Refused("The target opened no item.");
            return open.result;
        }
        result = open.result;
        // For empty data the piece is 0 as well, but the loop is then not entered. With 10 bytes
        // and a chunk of 4 the writes are 4, 4 and 2.
        const uint32_t piece = chunk_ != 0 ? chunk_ : length;
        for (uint32_t at = 0; at < length && !IsFailure(result) && !abort_; at += piece) {
            const uint32_t count = length - at < piece ? length - at : piece;
            FoldResult(result, target->Write(open.handle, bytes + at, count));
        }
        // With abort set the loop writes nothing, so the item is opened and dropped at once. A
        // failed write also ends in Abort, and the outcome of this last call is folded into the
        // result.
        FoldResult(result, abort_ || IsFailure(result) ? target->Abort(open.handle) : target->Close(open.handle));
        return result;
    }
    // The whole-item writers drain the jobs first.
    uint32_t GetJobSyncFlags() override { return kJobSyncBefore; }

private:
    using Handler = InstallerResult (TestItem::*)(const char*);

    // Fails before a caller can use a null target, which is why each phase returns early on this
    // result.
    static InstallerResult CurrentTarget(RepackTarget*& target)
    {
        target = GetInstallerState().GetRepackTarget();
        if (target == nullptr) return Refused("The test_item element needs a current repack target.");
        return {};
    }

    InstallerResult SetTo(const char* value)
    {
        to_ = Expanded(value);
        return {};
    }
    InstallerResult SetData(const char* value)
    {
        hasData_ = true;
        data_ = Expanded(value);
        return {};
    }
    InstallerResult SetText(const char* value)
    {
        hasText_ = true;
        text_ = Expanded(value);
        return {};
    }
    InstallerResult SetSource(const char* value)
    {
        source_ = Expanded(value);
        return {};
    }
    InstallerResult SetSize(const char* value)
    {
        hasSize_ = true;
        return ParseNumber("size", value, size_);
    }
    InstallerResult SetOptions(const char* value)
    {
        options_ = Expanded(value);
        return {};
    }
    InstallerResult SetChunk(const char* value) { return ParseNumber("chunk", value, chunk_); }
    InstallerResult SetAbort(const char* value)
    {
        uint32_t flag = 0;
        InstallerResult result = ParseNumber("abort", value, flag);
        abort_ = flag != 0;
        return result;
    }
    InstallerResult SetFlags(const char* value) { return ParseNumber("flags", value, flags_); }

    STL::String to_;
    STL::String data_;
    STL::String text_;
    STL::String source_;
    STL::String options_;
    bool hasData_ = false;
    bool hasText_ = false;
    bool hasSize_ = false;
    bool abort_ = false;
    uint32_t size_ = 0;
    uint32_t chunk_ = 0;
    uint32_t flags_ = 0;
};

}  // namespace

void RegisterTestItem()
{
    OperationRegistry::RegisterClass(
        "TestItem",
        [](InstallerResult& result, FileOperation** out, const char** attributes) {
            auto* operation = new TestItem;
            // The operation is handed out even when parsing fails. The failure travels in the
            // result, and the caller has the object to dispose of.
            result = operation->Parse(attributes);
            *out = operation;
        },
        nullptr);
    // Ties the element to the class through the name "TestItem", which must match the one
    // registered above.
    OperationRegistry::RegisterExtraElement("test_item", "TestItem", nullptr);
}

}  // namespace Corvalde::Installer::Testing
