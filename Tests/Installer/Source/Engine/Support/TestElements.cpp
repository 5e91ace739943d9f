#include "TestElements.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/AttributeParser.h"
#include "Engine/ConflictManager.h"
#include "Engine/ConflictResolution.h"
#include "Engine/FileOperation.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/OperationRegistry.h"
#include "Engine/QPKFile.h"
#include "Engine/UninstallInfo.h"

namespace Corvalde::Installer::Testing {
namespace {

enum class Phase { kNone, kValidate, kDiskSpace, kConflictCheck, kPreflight, kPreload, kExecute, kPostflight };

const struct {
    const char* name;
    Phase phase;
} kPhases[] = {{"validate", Phase::kValidate},   {"diskspace", Phase::kDiskSpace},
               {"conflictcheck", Phase::kConflictCheck}, {"preflight", Phase::kPreflight},
               {"preload", Phase::kPreload},     {"execute", Phase::kExecute},
               {"postflight", Phase::kPostflight}};

STL::String Expanded(const char* value)
{
    return Global::Symbols().Expand(value);
}

InstallerResult BadValue(const char* attribute, const STL::String& value)
{
    return {kResultError, FormatUIString("Bad value \"%s\" of attribute %s. (TestElements)", value.c_str(), attribute)};
}

InstallerResult ParseNumber(const char* attribute, const char* value, uint32_t& out)
{
    const STL::String text = Expanded(value);
    if (text.empty() || text[0] < '0' || text[0] > '9') return BadValue(attribute, text);
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) return BadValue(attribute, text);
    out = static_cast<uint32_t>(number);
    return {};
}

InstallerResult ParseFlag(const char* attribute, const char* value, bool& out)
{
    const STL::String text = Expanded(value);
    if (text == "1" || String::EqualNoCase(text.c_str(), "true") || String::EqualNoCase(text.c_str(), "yes")) {
        out = true;
        return {};
    }
    if (text == "0" || String::EqualNoCase(text.c_str(), "false") || String::EqualNoCase(text.c_str(), "no")) {
        out = false;
        return {};
    }
    return BadValue(attribute, text);
}

InstallerResult ParsePhase(const char* value, Phase& out)
{
    const STL::String text = Expanded(value);
    for (const auto& entry : kPhases)
        if (text == entry.name) {
            out = entry.phase;
            return {};
        }
    return BadValue("phase", text);
}

const char* PhaseName(Phase phase)
{
    for (const auto& entry : kPhases)
        if (entry.phase == phase) return entry.name;
    return "";
}

InstallerResult RefuseEmptyPath(const STL::String& path, const char* element)
{
    if (!path.empty()) return {};
    return {kResultError, FormatUIString("The %s element needs a path. (TestElements)", element)};
}

uint32_t CurrentPass()
{
    const int32_t pass = GetInstallerState().passNumber;
    return pass > 0 ? static_cast<uint32_t>(pass) : 0;
}

// Every phase of an element that acts in one chosen phase goes through At.
class PhasedOperation : public FileOperation {
public:
    InstallerResult Validate() override { return At(Phase::kValidate); }
    InstallerResult CalculateDiskSpaceAndInstallDuration() override { return At(Phase::kDiskSpace); }
    InstallerResult ConflictCheck() override { return At(Phase::kConflictCheck); }
    InstallerResult Preflight() override { return At(Phase::kPreflight); }
    InstallerResult Preload() override { return At(Phase::kPreload); }
    InstallerResult Execute() override { return At(Phase::kExecute); }
    InstallerResult Postflight() override { return At(Phase::kPostflight); }

protected:
    virtual InstallerResult At(Phase phase) = 0;
};

class TestPass : public PhasedOperation {
    InstallerResult At(Phase) override
    {
        ++GetInstallerState().passNumber;
        return {};
    }
};

class TestFile : public FileOperation {
public:
    InstallerResult Parse(const char** attributes)
    {
        static const AttributeEntry<Handler> kEntries[] = {{"path", &TestFile::SetPath},
                                                           {"text", &TestFile::SetText},
                                                           {"size", &TestFile::SetSize},
                                                           {"conflict", &TestFile::SetConflict},
                                                           {"optional", &TestFile::SetOptional},
                                                           {"weight", &TestFile::SetWeight},
                                                           {nullptr, nullptr}};
        static const AttributeParser<TestFile> parser(kEntries);
        return parser.Parse(*this, attributes);
    }

    InstallerResult Validate() override { return RefuseEmptyPath(path_, "test_file"); }
    InstallerResult CalculateDiskSpaceAndInstallDuration() override
    {
        byteCount = hasSize_ ? size_ : text_.size();
        weight = weight_;
        return {};
    }
    InstallerResult ConflictCheck() override
    {
        return GetConflictManager().AddFileOptional(CurrentPass(), path_.c_str(), UninstallInfo::Normal(),
                                                    resolution_, optional_);
    }
    InstallerResult Execute() override
    {
        InstallerFile file;
        InstallerResult result = GetConflictManager().OpenWorkingFile(CurrentPass(), path_.c_str(), file);
        if (!IsFailure(result)) FoldResult(result, hasSize_ ? WritePattern(file) : WriteText(file));
        if (file.IsOpen()) FoldResult(result, file.Close());
        return result;
    }

private:
    using Handler = InstallerResult (TestFile::*)(const char*);

    InstallerResult SetPath(const char* value)
    {
        path_ = Expanded(value);
        return {};
    }
    InstallerResult SetText(const char* value)
    {
        text_ = Expanded(value);
        return {};
    }
    InstallerResult SetSize(const char* value)
    {
        hasSize_ = true;
        return ParseNumber("size", value, size_);
    }
    InstallerResult SetConflict(const char* value)
    {
        return ConflictResolution::Parse(resolution_, Expanded(value).c_str());
    }
    InstallerResult SetOptional(const char* value) { return ParseFlag("optional", value, optional_); }
    InstallerResult SetWeight(const char* value)
    {
        const STL::String text = Expanded(value);
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(number >= 0.0) || number > 1e30) return BadValue("weight", text);
        weight_ = static_cast<float>(number);
        return {};
    }

    InstallerResult WriteText(InstallerFile& file)
    {
        if (text_.empty()) return {};
        return file.Overwrite(static_cast<uint32_t>(text_.size()), text_.data());
    }
    // A fixed pattern, so that equal sizes give equal files.
    InstallerResult WritePattern(InstallerFile& file)
    {
        static const auto kPattern = [] {
            std::array<char, 65536> bytes{};
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
            return bytes;
        }();
        for (uint32_t left = size_; left != 0;) {
            const uint32_t count = std::min<uint32_t>(left, static_cast<uint32_t>(kPattern.size()));
            const InstallerResult result = file.Overwrite(count, kPattern.data());
            if (IsFailure(result)) return result;
            left -= count;
        }
        return {};
    }

    STL::String path_;
    STL::String text_;
    uint32_t size_ = 0;
    bool hasSize_ = false;
    ConflictResolution resolution_;
    bool optional_ = false;
    float weight_ = 1.0f;
};

class TestFolder : public FileOperation {
public:
    InstallerResult Parse(const char** attributes)
    {
        static const AttributeEntry<Handler> kEntries[] = {{"path", &TestFolder::SetPath},
                                                           {"conflict", &TestFolder::SetConflict},
                                                           {"optional", &TestFolder::SetOptional},
                                                           {nullptr, nullptr}};
        static const AttributeParser<TestFolder> parser(kEntries);
        return parser.Parse(*this, attributes);
    }

    InstallerResult Validate() override { return RefuseEmptyPath(path_, "test_folder"); }
    InstallerResult ConflictCheck() override
    {
        return GetConflictManager().AddFolderOptional(CurrentPass(), path_.c_str(), UninstallInfo::Normal(),
                                                      resolution_, optional_, false);
    }
    InstallerResult Execute() override { return {}; }

private:
    using Handler = InstallerResult (TestFolder::*)(const char*);

    InstallerResult SetPath(const char* value)
    {
        path_ = Expanded(value);
        return {};
    }
    InstallerResult SetConflict(const char* value)
    {
        return ConflictResolution::Parse(resolution_, Expanded(value).c_str());
    }
    InstallerResult SetOptional(const char* value) { return ParseFlag("optional", value, optional_); }

    STL::String path_;
    ConflictResolution resolution_;
    bool optional_ = false;
};

class TestDelete : public FileOperation {
public:
    InstallerResult Parse(const char** attributes)
    {
        static const AttributeEntry<Handler> kEntries[] = {
            {"path", &TestDelete::SetPath}, {"type", &TestDelete::SetType}, {nullptr, nullptr}};
        static const AttributeParser<TestDelete> parser(kEntries);
        return parser.Parse(*this, attributes);
    }

    InstallerResult Validate() override { return RefuseEmptyPath(path_, "test_delete"); }
    InstallerResult ConflictCheck() override
    {
        ConflictManager& manager = GetConflictManager();
        return folder_ ? manager.DeleteFolder(CurrentPass(), path_.c_str())
                       : manager.DeleteFile(CurrentPass(), path_.c_str());
    }
    InstallerResult Execute() override { return {}; }

private:
    using Handler = InstallerResult (TestDelete::*)(const char*);

    InstallerResult SetPath(const char* value)
    {
        path_ = Expanded(value);
        return {};
    }
    InstallerResult SetType(const char* value)
    {
        const STL::String text = Expanded(value);
        if (text != "file" && text != "folder") return BadValue("type", text);
        folder_ = text == "folder";
        return {};
    }

    STL::String path_;
    bool folder_ = false;
};

class TestResult : public PhasedOperation {
public:
    InstallerResult Parse(const char** attributes)
    {
        static const AttributeEntry<Handler> kEntries[] = {{"phase", &TestResult::SetPhase},
                                                           {"code", &TestResult::SetCode},
                                                           {"text", &TestResult::SetText},
                                                           {nullptr, nullptr}};
        static const AttributeParser<TestResult> parser(kEntries);
        InstallerResult result = parser.Parse(*this, attributes);
        // A bad phase name has been reported already.
        if (phase_ == Phase::kNone && !IsFailure(result)) result = BadValue("phase", "");
        if (!hasText_) text_ = FormatUIString("Test result %u in %s. (TestResult)", code_, PhaseName(phase_));
        return result;
    }

private:
    using Handler = InstallerResult (TestResult::*)(const char*);

    InstallerResult At(Phase phase) override
    {
        if (phase != phase_) return {};
        return {static_cast<int32_t>(code_), text_};
    }
    InstallerResult SetPhase(const char* value) { return ParsePhase(value, phase_); }
    InstallerResult SetCode(const char* value) { return ParseNumber("code", value, code_); }
    InstallerResult SetText(const char* value)
    {
        hasText_ = true;
        text_ = Expanded(value);
        return {};
    }

    Phase phase_ = Phase::kNone;
    uint32_t code_ = kResultError;
    STL::String text_;
    bool hasText_ = false;
};

class TestStop : public PhasedOperation {
public:
    InstallerResult Parse(const char** attributes)
    {
        static const AttributeEntry<Handler> kEntries[] = {{"phase", &TestStop::SetPhase}, {nullptr, nullptr}};
        static const AttributeParser<TestStop> parser(kEntries);
        InstallerResult result = parser.Parse(*this, attributes);
        // A bad phase name has been reported already.
        if (phase_ == Phase::kNone && !IsFailure(result)) result = BadValue("phase", "");
        return result;
    }

private:
    using Handler = InstallerResult (TestStop::*)(const char*);

    InstallerResult At(Phase phase) override
    {
        if (phase == phase_) InstallerEngine::RequestStop();
        return {};
    }
    InstallerResult SetPhase(const char* value) { return ParsePhase(value, phase_); }

    Phase phase_ = Phase::kNone;
};

// One job of test_jobs: waits, then fails when it is the chosen one.
class TestJob : public Jobs::Job {
public:
    TestJob(uint32_t number, uint32_t failAt, uint32_t code, uint32_t delay)
        : Job(0), number_(number), failAt_(failAt), code_(code), delay_(delay)
    {
    }

    uint32_t GetType() override { return Jobs::MakeType("dcmp"); }
    bool Execute() override
    {
        for (uint32_t waited = 0; waited < delay_; waited += 10) {
            if (InstallerEngine::IsStopRequested()) return true;
            Thread::Sleep(std::min<uint32_t>(10, delay_ - waited));
        }
        if (number_ == failAt_)
            GetInstallerState().statusQueue.Push(
                InstallerStatus{static_cast<int32_t>(code_), FormatUIString("test job %u failed", number_)});
        return true;
    }

private:
    uint32_t number_;
    uint32_t failAt_;
    uint32_t code_;
    uint32_t delay_;
};

class TestJobs : public FileOperation {
public:
    InstallerResult Parse(const char** attributes)
    {
        static const AttributeEntry<Handler> kEntries[] = {
            {"count", &TestJobs::SetCount},          {"fail_at", &TestJobs::SetFailAt},
            {"code", &TestJobs::SetCode},            {"delay_ms", &TestJobs::SetDelay},
            {"sync", &TestJobs::SetSync},            {nullptr, nullptr}};
        static const AttributeParser<TestJobs> parser(kEntries);
        return parser.Parse(*this, attributes);
    }

    InstallerResult Validate() override { return {}; }
    InstallerResult Execute() override
    {
        Jobs::JobController& controller = GetInstallerState().GetJobController();
        for (uint32_t number = 1; number <= count_; ++number) {
            const Jobs::RefPtr<Jobs::Job> job(new TestJob(number, failAt_, code_, delay_));
            if (!controller.Enqueue(job))
                return {kResultError, FormatUIString("Test job %u could not be queued. (TestJobs)", number)};
        }
        return {};
    }
    uint32_t GetJobSyncFlags() override { return sync_; }

private:
    using Handler = InstallerResult (TestJobs::*)(const char*);

    InstallerResult SetCount(const char* value) { return ParseNumber("count", value, count_); }
    InstallerResult SetFailAt(const char* value) { return ParseNumber("fail_at", value, failAt_); }
    InstallerResult SetCode(const char* value) { return ParseNumber("code", value, code_); }
    InstallerResult SetDelay(const char* value) { return ParseNumber("delay_ms", value, delay_); }
    InstallerResult SetSync(const char* value) { return ParseNumber("sync", value, sync_); }

    uint32_t count_ = 0;
    uint32_t failAt_ = 0;  // 0: no job fails
    uint32_t code_ = kResultError;
    uint32_t delay_ = 0;
    uint32_t sync_ = kJobSyncAfter;
};

// The two tags of test_nonfatal; only the execute phase enters the block.
class TestNonfatal : public FileOperation {
public:
    explicit TestNonfatal(bool enter) : enter_(enter) {}

    InstallerResult Validate() override { return {}; }
    InstallerResult Execute() override
    {
        InstallerState& state = GetInstallerState();
        if (enter_)
            state.EnterNonfatal();
        else
            state.LeaveNonfatal();
        return {};
    }

private:
    bool enter_;
};

// Prints what a channel sees in the execute phase, and optionally the size
// of one member as the newest archive of the view that holds it gives it.
class TestArchiveView : public FileOperation {
public:
    InstallerResult Parse(const char** attributes)
    {
        static const AttributeEntry<Handler> kEntries[] = {
            {"channel", &TestArchiveView::SetChannel}, {"read", &TestArchiveView::SetRead}, {nullptr, nullptr}};
        static const AttributeParser<TestArchiveView> parser(kEntries);
        return parser.Parse(*this, attributes);
    }

    InstallerResult Validate() override { return {}; }
    InstallerResult Execute() override
    {
        const ArchiveView& entries = GetInstallerState().GetArchiveView(static_cast<int32_t>(channel_));
        STL::String line = FormatUIString("view %u:", channel_);
        for (const ArchiveStackEntry* entry : entries) {
            line += ' ';
            line += entry->archive != nullptr ? GetArchiveDisplayName(entry->archive) : STL::String("<empty>");
        }
        std::printf("%s\n", line.c_str());
        if (hasRead_) {
            STL::String found = "missing";
            for (auto at = entries.rbegin(); at != entries.rend(); ++at) {
                if ((*at)->archive == nullptr) continue;
                QPKFile file;
                uint32_t size = 0;
                if (IsFailure(file.Open(read_.c_str(), (*at)->archive)) || IsFailure(file.GetSize(size))) continue;
                found = FormatUIString("%u", size);
                break;
            }
            std::printf("read %s: %s\n", read_.c_str(), found.c_str());
        }
        std::fflush(stdout);
        return {};
    }

private:
    using Handler = InstallerResult (TestArchiveView::*)(const char*);

    InstallerResult SetChannel(const char* value)
    {
        const InstallerResult result = ParseNumber("channel", value, channel_);
        if (IsFailure(result)) return result;
        if (channel_ >= static_cast<uint32_t>(InstallerState::kChannelCount)) {
            channel_ = 0;
            return BadValue("channel", Expanded(value));
        }
        return {};
    }
    InstallerResult SetRead(const char* value)
    {
        hasRead_ = true;
        read_ = Expanded(value);
        return {};
    }

    uint32_t channel_ = 0;
    STL::String read_;
    bool hasRead_ = false;
};

template <class Operation>
StartFactory ParsingFactory()
{
    return [](InstallerResult& result, FileOperation** out, const char** attributes) {
        auto* operation = new Operation;
        result = operation->Parse(attributes);
        *out = operation;
    };
}

// A class whose element takes no attributes: any attribute is unknown.
template <class Operation, class... Args>
StartFactory PlainFactory(Args... args)
{
    return [args...](InstallerResult& result, FileOperation** out, const char** attributes) {
        result = {};
        if (attributes != nullptr && attributes[0] != nullptr) result = UnrecognizedAttribute(attributes[0]);
        *out = new Operation(args...);
    };
}

}  // namespace

void RegisterTestElements()
{
    struct Element {
        const char* element;
        const char* startClass;
        const char* endClass;
        StartFactory start;
    };
    const Element kElements[] = {
        {"test_pass", "TestPass", nullptr, PlainFactory<TestPass>()},
        {"test_file", "TestFile", nullptr, ParsingFactory<TestFile>()},
        {"test_folder", "TestFolder", nullptr, ParsingFactory<TestFolder>()},
        {"test_delete", "TestDelete", nullptr, ParsingFactory<TestDelete>()},
        {"test_result", "TestResult", nullptr, ParsingFactory<TestResult>()},
        {"test_stop", "TestStop", nullptr, ParsingFactory<TestStop>()},
        {"test_jobs", "TestJobs", nullptr, ParsingFactory<TestJobs>()},
        {"test_nonfatal", "TestNonfatalStart", "TestNonfatalEnd", PlainFactory<TestNonfatal>(true)},
        {"test_archive_view", "TestArchiveView", nullptr, ParsingFactory<TestArchiveView>()},
    };
    for (const Element& element : kElements) {
        OperationRegistry::RegisterClass(element.startClass, element.start, nullptr);
        OperationRegistry::RegisterExtraElement(element.element, element.startClass, element.endClass);
    }
    OperationRegistry::RegisterClass("TestNonfatalEnd", nullptr, [](InstallerResult& result, FileOperation** out) {
        result = {};
        *out = new TestNonfatal(false);
    });
}

}  // namespace Corvalde::Installer::Testing
