// The repack element: its attribute table, its phases against the current
// target, and the estimates it gives the engine.
#include "Repack/Repack.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/FileListParser.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Operations/RegisterScriptOperations.h"
#include "RepackTargetFixture.h"
#include "Repack/CopyPatchConverter.h"
#include "Repack/DeleteMarkerConverter.h"
#include "Repack/EmptyFileConverter.h"
#include "Repack/OggConverter.h"
#include "Repack/PassthroughConverter.h"
#include "Repack/PatchConverter.h"
#include "Repack/QPKTarget.h"
#include "Repack/QuarryCopyConverter.h"
#include "Repack/RegisterRepackOperations.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

// Keeps the operation next to the result of its parsing, because a refused attribute gives both:
// the result fails while the Repack still holds whatever the other pairs set.
struct Parsed {
    std::unique_ptr<Repack> repack;
    InstallerResult result;
};

// Takes the pairs by value so that it can append the null that ends the attribute list, then owns
// the operation that Create puts out. Parsing errors are left in the result for the caller to
// check. The null check is an EXPECT because the ASSERT macros of gtest can't be used in a
// function that returns a value.
Parsed Parse(std::vector<const char*> pairs)
{
    pairs.push_back(nullptr);
    Parsed parsed;
    FileOperation* out = nullptr;
    Repack::Create(parsed.result, &out, pairs.data());
    parsed.repack.reset(dynamic_cast<Repack*>(out));
    EXPECT_NE(parsed.repack, nullptr);
    return parsed;
}

// Writes the high half of each byte first and in lower case, so 0xAB becomes "ab" whatever case
// the attribute was written in.
std::string Hex(const ContentDigest& digest)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// A target with chosen factors that records the names its per-item
// phases were given.
class FactorTarget : public RepackTarget {
public:
    FactorTarget(float disk, float duration)
        : RepackTarget(ConflictResolution::Replace(), nullptr), disk(disk), duration(duration)
    {
    }
    InstallerResult ConflictCheckFile(const char* name) override { return Record("ConflictCheckFile", name); }
    InstallerResult ConflictCheckTarget() override { return {}; }
    // Gives an error and a null handle, so this target serves only phases that open no item.
    OpenResult Open(const char*, const char*, uint32_t, const char*, uint32_t) override
    {
        return {{kResultError, "no items"}, nullptr};
    }
    InstallerResult Write(QFileHandle*, const void*, uint32_t) override { return {}; }
    InstallerResult Close(QFileHandle*) override { return {}; }
    InstallerResult Abort(QFileHandle*) override { return {}; }
    InstallerResult PreflightFile(const char* name) override { return Record("PreflightFile", name); }
    InstallerResult PostflightFile(const char* name) override { return Record("PostflightFile", name); }
    // Deletes the object itself, so a FactorTarget must come from new, as in UseTarget, and no
    // pointer to it may be used afterwards.
    InstallerResult ReleaseTarget() override
    {
        delete this;
        return {};
    }
    float GetDurationFactor() override { return duration; }
    float GetDiskSpaceFactor() override { return disk; }

    // Returns kResultMessage instead of plain success, which lets a test tell a result passed on
    // from the target from one the Repack made itself. An entry reads like "PreflightFile
    // Data\b.bin".
    InstallerResult Record(const char* what, const char* name)
    {
        calls.push_back(std::string(what) + " " + name);
        return {kResultMessage, "recorded"};
    }

    float disk;
    float duration;
    std::vector<std::string> calls;
};

// The symbol table is global, so each test starts from a reset table and leaves a cleared one.
// Tests that use {Folder} or {Size} rely on the two values set here.
class RepackAttributes : public testing::Test {
protected:
    RepackAttributes()
    {
        Global::Symbols().Reset();
        Global::Symbols().Set("Folder", "Data");
        Global::Symbols().Set("Size", "2048");
    }
    ~RepackAttributes() override { Global::Symbols().Clear(); }
};

// Runs 67 names, each in a parse of its own so that CountInputs must give 1: three short names and
// the 64 pairings of eight inputs with eight channels. The short names show the defaults. Both
// "from" and "input0" mean slot 0 on channel 0, but "input1" means slot 1 on channel 1.
TEST_F(RepackAttributes, EveryInputNameSetsItsSlotAndChannel)
{
    struct Case {
        std::string name;
        uint32_t index;
        uint32_t channel;
    };
    std::vector<Case> cases = {{"from", 0, 0}, {"input0", 0, 0}, {"input1", 1, 1}};
    for (uint32_t i = 0; i < 8; ++i)
        for (uint32_t j = 0; j < 8; ++j)
            cases.push_back({"input" + std::to_string(i) + "_channel" + std::to_string(j), i, j});
    for (const Case& c : cases) {
        Parsed parsed = Parse({c.name.c_str(), "{Folder}\\a.bin"});
        ASSERT_EQ(parsed.result.code, 0) << c.name << ": " << S(parsed.result.message);
        const RepackInputs& inputs = parsed.repack->inputs;
        EXPECT_EQ(S(inputs.path[c.index]), "Data\\a.bin") << c.name;
        EXPECT_EQ(inputs.channel[c.index], c.channel) << c.name;
        EXPECT_EQ(parsed.repack->CountInputs(), 1) << c.name;
    }
    // Two names of one input overwrite each other.
    Parsed twice = Parse({"from", "first", "input0_channel3", "second"});
    // Path and channel are replaced together: "from" stores "first" on channel 0, then
    // input0_channel3 puts "second" and channel 3 in the same slot.
    EXPECT_EQ(S(twice.repack->inputs.path[0]), "second");
    EXPECT_EQ(twice.repack->inputs.channel[0], 3u);

    Repack repack;
    // Calls the setters directly, past the attribute table. Slots 0 to 7 were accepted above, so 8
    // is the first index out of range.
    const InstallerResult index = repack.SetPathAndChannelForInput("x", 8, 0);
    EXPECT_EQ(index.code, kResultError);
    EXPECT_EQ(S(index.message), "Invalid input index 8. (Repack::SetPathAndChannelForInput)");
    const InstallerResult channel = repack.SetPathAndChannelForInput("x", 2, 9);
    EXPECT_EQ(S(channel.message), "Invalid channel 9. (Repack::SetPathAndChannelForInput)");
    // A digest text of the wrong length is otherwise ignored without an error, so this message
    // shows that a bad index is reported even then.
    EXPECT_EQ(S(repack.SetMD5ForInput("", 8).message), "Invalid input index 8. (Repack::SetMD5ForInput)");
    EXPECT_EQ(repack.CountInputs(), 0) << "a refused input sets nothing";
}

// The number ends at the first character that can't belong to it, and text without a number counts
// as 0 instead of failing. Symbols are expanded first: "{Size}?" becomes "2048?" and then 2048.
TEST_F(RepackAttributes, SizeReadsTheLeadingNumberCutTo32Bits)
{
    struct Case {
        const char* text;
        uint32_t size;
    };
    // Only the low 32 bits are kept. 4294967296 is 2^32 and leaves 0, and 4294967297 leaves 1. The
    // largest signed 64-bit value ends in 32 one bits and gives 0xFFFFFFFF, while the smallest
    // ends in 32 zero bits and gives 0.
    const Case cases[] = {
        {"1024?", 1024},
        {"x", 0},
        {"", 0},
        {" \t+12 bytes", 12},
        {"{Size}?", 2048},
        {"-1", 0xFFFFFFFFu},
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 0},
        {"4294967297", 1},
        // Held at the 64-bit limits, then cut.
        {"99999999999999999999999", 0xFFFFFFFFu},
        {"-99999999999999999999999", 0},
    };
    for (const Case& c : cases) {
        Parsed parsed = Parse({"size", c.text});
        EXPECT_EQ(parsed.result.code, 0) << c.text;
        EXPECT_EQ(parsed.repack->size, c.size) << c.text;
    }
    // Without a size attribute the field keeps kNoSize, which differs from the 0 that an empty
    // attribute stores.
    EXPECT_EQ(Parse({"from", "a"}).repack->size, Repack::kNoSize);
}

// Length is the only test of the text: 31 or 33 characters leave the digest at zero, and the parse
// still succeeds, so a mistyped digest gives no error. The names "md5" and "md5_input0" fill the
// same slot.
TEST_F(RepackAttributes, OnlyA32CharacterMD5IsADigest)
{
    const std::string zeros(32, '0');
    // Exactly 32 characters that mix both letter cases with the pair "zz", which isn't hex. That
    // pair becomes a zero byte and the digits around it keep their places.
    const std::string given = "0123456789abcdefABCDEFzz0000000f";
    struct Case {
        const char* name;
        std::string value;
        uint32_t index;
        std::string digest;
    };
    const Case cases[] = {
        {"md5", given, 0, "0123456789abcdefabcdef000000000f"},
        {"md5_input0", given, 0, "0123456789abcdefabcdef000000000f"},
        {"md5_input7", given, 7, "0123456789abcdefabcdef000000000f"},
        {"md5", given.substr(0, 31), 0, zeros},
        {"md5", given + "0", 0, zeros},
        {"md5", zeros, 0, zeros},
    };
    for (const Case& c : cases) {
        Parsed parsed = Parse({c.name, c.value.c_str()});
        EXPECT_EQ(parsed.result.code, 0) << c.name << " " << c.value;
        EXPECT_EQ(Hex(parsed.repack->inputs.digest[c.index]), c.digest) << c.name << " " << c.value;
    }
    // A wrong length leaves an earlier digest as it was.
    Parsed kept = Parse({"md5_input2", given.c_str(), "md5_input2", "abc"});
    EXPECT_EQ(Hex(kept.repack->inputs.digest[2]), "0123456789abcdefabcdef000000000f");
}

TEST_F(RepackAttributes, TypeSelectsOneConverterExactly)
{
    // The sample pointer is null and never read. It only carries the converter type into the
    // lambda, where decltype turns it into the target of the dynamic_cast.
    const auto isA = [](const Parsed& parsed, auto* sample) {
        return dynamic_cast<decltype(sample)>(parsed.repack->converter.get()) != nullptr;
    };
    EXPECT_TRUE(isA(Parse({"type", "raw"}), static_cast<PassthroughConverter*>(nullptr)));
    EXPECT_TRUE(isA(Parse({"type", "qpkcopy"}), static_cast<QuarryCopyConverter*>(nullptr)));
    EXPECT_TRUE(isA(Parse({"type", "ogg"}), static_cast<OggConverter*>(nullptr)));
    EXPECT_TRUE(isA(Parse({"type", "emptyfile"}), static_cast<EmptyFileConverter*>(nullptr)));
    EXPECT_TRUE(isA(Parse({"type", "deletemarker"}), static_cast<DeleteMarkerConverter*>(nullptr)));
    EXPECT_TRUE(isA(Parse({"type", "patch"}), static_cast<PatchConverter*>(nullptr)));
    EXPECT_TRUE(isA(Parse({"type", "copypatch"}), static_cast<CopyPatchConverter*>(nullptr)));

    // Type values must match exactly: case counts, and "{Folder}" is compared as written, without
    // expansion. The error quotes the refused value and not the attribute name "type".
    for (const char* value : {"zip", "RAW", "{Folder}", "Patch", "copy patch", ""}) {
        Parsed parsed = Parse({"type", value, "to", "kept.txt"});
        EXPECT_EQ(parsed.result.code, kResultError) << value;
        EXPECT_EQ(S(parsed.result.message), "Unrecognized attribute \"" + std::string(value) +
                                                "\". (AttributeParser::Parse)");
        EXPECT_EQ(parsed.repack->converter, nullptr) << value;
        EXPECT_EQ(S(parsed.repack->to), "kept.txt") << "the pairs after a failure still apply";
    }

    // The second type is refused rather than replacing the first, and the pairs behind it are
    // still applied, so "to" and "size" arrive although the result is an error.
    Parsed two = Parse({"type", "ogg", "type", "raw", "to", "out.wav", "size", "7"});
    EXPECT_EQ(two.result.code, kResultError);
    EXPECT_EQ(S(two.result.message),
              "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    EXPECT_TRUE(isA(two, static_cast<OggConverter*>(nullptr))) << "the first converter stays";
    EXPECT_EQ(S(two.repack->to), "out.wav");
    EXPECT_EQ(two.repack->size, 7u);

    Parsed unknown = Parse({"from", "a", "colour", "red", "to", "b"});
    // For an unknown attribute the message quotes the name, "colour", where a refused type quotes
    // its value.
    EXPECT_EQ(S(unknown.result.message), "Unrecognized attribute \"colour\". (AttributeParser::Parse)");
    EXPECT_EQ(S(unknown.repack->to), "b");
}

TEST_F(RepackAttributes, ToAndOptionsAreExpanded)
{
    // A symbol is replaced in the middle of a value as well, and the text around it stays as it
    // was.
    Parsed parsed = Parse({"to", "{Folder}\\b.bin", "options", "type_and_creator/{Folder}"});
    EXPECT_EQ(S(parsed.repack->to), "Data\\b.bin");
    EXPECT_EQ(S(parsed.repack->options), "type_and_creator/Data");
}

// The parser builds the repack element, and the deprecated copy, extract
// and move elements, on the registered class.
TEST_F(RepackAttributes, TheParserBuildsRepacksForEveryElement)
{
    // The registry is global, so it is emptied before the two registrations and again at the end,
    // which keeps these elements out of other tests.
    OperationRegistry::Reset();
    RegisterScriptOperations();
    RegisterRepackOperations();
    OperationList list;
    const std::string script =
        "<then>"
        "<repack_into type=\"file\"><repack from=\"a.bin\" to=\"{Folder}\\a.bin\" size=\"3\" type=\"raw\"/>"
        "</repack_into>"
        "<copy from=\"b.bin\" to=\"c.bin\" size=\"4\"/>"
        "<extract from=\"d.bin\" to=\"e.bin\" size=\"5\"/>"
        "<move from=\"f.bin\" to=\"g.bin\"/>"
        "</then>";
    FileListParser parser(list);
    const InstallerResult parsed = parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    // Accepts warnings and stops short of errors, since the script isn't required to load without
    // remarks.
    EXPECT_LE(parsed.code, kResultWarning) << S(parsed.message);
    std::vector<std::string> repacks;
    // The list may hold operations of other classes too, so the cast picks out the repacks, which
    // are compared in list order as "input>to:size".
    for (FileOperation* operation : list.operations)
        if (auto* repack = dynamic_cast<Repack*>(operation))
            repacks.push_back(S(repack->inputs.path[0]) + ">" + S(repack->to) + ":" + std::to_string(repack->size));
    // The move element has no size attribute, yet its repack comes out with size 1 and not with
    // kNoSize.
    EXPECT_EQ(repacks, (std::vector<std::string>{"a.bin>Data\\a.bin:3", "b.bin>c.bin:4", "d.bin>e.bin:5",
                                                 "f.bin>g.bin:1"}));
    OperationRegistry::Reset();
}

class RepackOperation : public Testing::RepackTargetFixture {
protected:
    // Makes the new target the current one. The returned pointer is only borrowed for reading the
    // recorded calls and must not be deleted by the test.
    FactorTarget* UseTarget(float disk, float duration)
    {
        auto* target = new FactorTarget(disk, duration);
        GetInstallerState().SetRepackTarget(target);
        return target;
    }
};

// Validate fills in the defaults before it reports: the messages name the output, and where "to"
// is absent they show input 0 in its place. They print forward slashes, although the stored path
// keeps its backslash.
TEST_F(RepackOperation, ValidateGivesDefaultsAndChecksTheInputs)
{
    struct Case {
        std::vector<const char*> pairs;
        int32_t code;
        const char* message;
    };
    // The converter decides how many inputs it takes: none for emptyfile, one for raw, ogg and
    // copypatch, two for patch. Only the number of filled slots matters, not their positions, so a
    // patch with inputs 0 and 2 passes, while input 1 alone counts as 1 and fails.
    const Case cases[] = {
        {{"from", "Data\\a.bin", "size", "1"}, kResultSuccess, ""},
        {{"from", "Data\\a.bin"}, kResultWarning, "No size was given for \"Data/a.bin\". (Repack::Validate)"},
        {{"type", "emptyfile", "from", "Data\\a.bin", "size", "0"},
         kResultError,
         "Converter for \"Data/a.bin\" cannot take 1 input(s). (Repack::Validate)"},
        {{"type", "emptyfile", "to", "Empty.txt", "size", "0"}, kResultSuccess, ""},
        {{"type", "deletemarker", "to", "Old.bin", "size", "0"}, kResultSuccess, ""},
        {{"type", "raw", "input0", "a", "input3_channel1", "b", "to", "x", "size", "1"},
         kResultError,
         "Converter for \"x\" cannot take 2 input(s). (Repack::Validate)"},
        {{"type", "ogg", "to", "x.wav", "size", "1"},
         kResultError,
         "Converter for \"x.wav\" cannot take 0 input(s). (Repack::Validate)"},
        {{"type", "patch", "input1", "p", "to", "x", "size", "1"},
         kResultError,
         "Converter for \"x\" cannot take 1 input(s). (Repack::Validate)"},
        {{"type", "patch", "input0", "a", "input2_channel1", "p", "to", "x", "size", "1"}, kResultSuccess, ""},
        {{"type", "copypatch", "input0_channel1", "p", "size", "1"}, kResultSuccess, ""},
        {{"type", "copypatch", "input0", "a", "input1", "p", "to", "x", "size", "1"},
         kResultError,
         "Converter for \"x\" cannot take 2 input(s). (Repack::Validate)"},
    };
    for (const Case& c : cases) {
        Parsed parsed = Parse(c.pairs);
        ASSERT_EQ(parsed.result.code, 0) << S(parsed.result.message);
        const InstallerResult result = parsed.repack->Validate();
        EXPECT_EQ(result.code, c.code) << c.message;
        EXPECT_EQ(S(result.message), c.message);
    }
    // This parse has neither type nor size. The missing size only brings a warning, so the
    // defaults for "to" and the converter are in place all the same.
    Parsed plain = Parse({"from", "Data\\a.bin"});
    plain.repack->Validate();
    EXPECT_EQ(S(plain.repack->to), "Data\\a.bin") << "to defaults to input 0";
    EXPECT_NE(dynamic_cast<PassthroughConverter*>(plain.repack->converter.get()), nullptr);
    EXPECT_EQ(plain.repack->GetJobSyncFlags(), 1u);
}

// Bytes are the size times the converter's and the target's disk factors, and weight is the size
// times their two duration factors. Comparisons are exact, so doing the sums in double precision
// would fail some rows.
TEST_F(RepackOperation, EstimatesMultiplyInSinglePrecision)
{
    struct Case {
        const char* type;
        const char* size;
        float disk;
        float duration;
        uint64_t bytes;
        float weight;
    };
    // With 1000 bytes, qpkcopy at disk 0.5 and duration 6 gives 500 bytes and a weight of 1000 *
    // 0.2 * 6 = 1200. Byte counts are held between 0 and 0xFFFFFFFF: a negative factor gives 0,
    // and 4294967294 rounds up to 2^32 as a float and is then held at the top. 16777217 is 2^24 +
    // 1, which a float can't hold, so it becomes 16777216.
    const Case cases[] = {
        {"raw", "1000", 1.0f, 1.0f, 1000, 1000.0f},
        {"qpkcopy", "1000", 0.5f, 6.0f, 500, 1200.0f},
        {"ogg", "3", 1.0f, 1.0f, 5, 54.0f},  // 5.7 bytes, the fraction dropped
        {"copypatch", "1000", 0.5f, 6.0f, 500, 6000.0f},
        {"ogg", "4294967294", 1.0f, 1.0f, 0xFFFFFFFFu, 4294967296.0f * 18.0f},
        {"raw", "100", -1.0f, 1.0f, 0, 100.0f},
        {"raw", "4294967294", 1.0f, 1.0f, 0xFFFFFFFFu, 4294967296.0f},
        // 0xFFFFFFFF is "no size", however it was written.
        {"raw", "-1", 0.5f, 6.0f, 1, 1.0f},
        {"raw", "16777217", 1.0f, 1.0f, 16777216, 16777216.0f},  // single precision first
    };
    for (const Case& c : cases) {
        UseTarget(c.disk, c.duration);
        Parsed parsed = Parse({"type", c.type, "from", "a", "size", c.size});
        // Lets a warning through because the "-1" row stores the same value as a missing size,
        // which Validate warns about.
        ASSERT_LE(parsed.repack->Validate().code, kResultWarning);
        ASSERT_EQ(parsed.repack->CalculateDiskSpaceAndInstallDuration().code, 0);
        EXPECT_EQ(parsed.repack->byteCount, c.bytes) << c.type << " " << c.size;
        EXPECT_EQ(parsed.repack->weight, c.weight) << c.type << " " << c.size;
        GetInstallerState().ReleaseRepackTarget();
    }
    UseTarget(1.0f, 1.0f);
    Parsed patch = Parse({"type", "patch", "from", "a", "input1", "p", "size", "1000"});
    ASSERT_EQ(patch.repack->Validate().code, 0);
    ASSERT_EQ(patch.repack->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(patch.repack->byteCount, 1000u);
    // The patch converter weighs 1.5 per byte, so 1000 bytes give 1500 on a target with factors of
    // 1.
    EXPECT_EQ(patch.repack->weight, 1500.0f);
    GetInstallerState().ReleaseRepackTarget();
    UseTarget(0.5f, 6.0f);
    // Not validated on purpose of the check: a missing size gives 1 byte and weight 1 whatever the
    // factors of converter and target are.
    Parsed unsized = Parse({"type", "ogg", "from", "a"});
    EXPECT_EQ(unsized.repack->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(unsized.repack->byteCount, 1u);
    EXPECT_EQ(unsized.repack->weight, 1.0f);
}

TEST_F(RepackOperation, OggIntoAnArchiveTarget)
{
    const std::string container = folder.File("Base.qpk");
    GetInstallerState().SetRepackTarget(
        QPKTarget::Create(container.c_str(), ConflictResolution::Replace(), UninstallInfo::Normal(), ""));
    Parsed parsed = Parse({"type", "ogg", "from", "a.ogg", "to", "a.wav", "size", "1000"});
    ASSERT_EQ(parsed.repack->Validate().code, 0);
    ASSERT_EQ(parsed.repack->CalculateDiskSpaceAndInstallDuration().code, 0);
    // The archive target halves the bytes and multiplies the duration by 6: 1000 * 1.9 * 0.5 = 950
    // bytes, and 1000 * 18 * 6 = 108000 for the weight.
    EXPECT_EQ(parsed.repack->byteCount, 950u);
    EXPECT_EQ(parsed.repack->weight, 108000.0f);
}

TEST_F(RepackOperation, PhasesNeedACurrentTarget)
{
    using Phase = InstallerResult (Repack::*)();
    struct Case {
        Phase phase;
        const char* where;
        const char* call;
    };
    // A null call marks the phases that reach no recording method of FactorTarget. They are
    // checked without a target and skipped in the second loop.
    const Case cases[] = {
        {&Repack::CalculateDiskSpaceAndInstallDuration, "CalculateDiskSpaceAndInstallDuration", nullptr},
        {&Repack::ConflictCheck, "ConflictCheck", "ConflictCheckFile"},
        {&Repack::Preflight, "Preflight", "PreflightFile"},
        {&Repack::Execute, "Execute", nullptr},
        {&Repack::Postflight, "Postflight", "PostflightFile"},
    };
    Parsed parsed = Parse({"from", "Data\\a.bin", "to", "Data\\b.bin", "size", "1"});
    ASSERT_EQ(parsed.repack->Validate().code, 0);
    // No target is set yet, so each phase must return an error that names the phase itself,
    // instead of using a null target.
    for (const Case& c : cases) {
        const InstallerResult result = (parsed.repack.get()->*c.phase)();
        EXPECT_EQ(result.code, kResultError) << c.where;
        EXPECT_EQ(S(result.message), "Repack target was unspecified. (Repack::" + std::string(c.where) + ")");
    }
    FactorTarget* target = UseTarget(1.0f, 1.0f);
    for (const Case& c : cases) {
        if (c.call == nullptr) continue;
        const InstallerResult result = (parsed.repack.get()->*c.phase)();
        EXPECT_EQ(result.code, kResultMessage) << "the target's own result comes back";
        // The target is given the output name, not the input: "Data\b.bin" and not "Data\a.bin".
        EXPECT_EQ(target->calls.back(), std::string(c.call) + " Data\\b.bin");
    }
}

TEST_F(RepackOperation, TakesNoProgressSliceAndSyncsAsItsConverter)
{
    Parsed parsed = Parse({"from", "a", "size", "1"});
    // A weight above zero makes the check count: even then BeginProgress must leave pushed false,
    // and CountExecuted must not raise the shared counter.
    parsed.repack->weight = 5.0f;
    bool pushed = false;
    parsed.repack->BeginProgress(pushed);
    EXPECT_FALSE(pushed);
    const int32_t executed = GetInstallerState().executedOperations;
    parsed.repack->CountExecuted();
    EXPECT_EQ(GetInstallerState().executedOperations, executed);

    EXPECT_EQ(parsed.repack->GetJobSyncFlags(), 2u) << "no converter yet";
    // The flags come from the converter, so they are known right after parsing. The two types that
    // write an item without any input, emptyfile and deletemarker, give 2, the same as a repack
    // without a converter.
    const std::pair<const char*, uint32_t> flags[] = {
        {"raw", 1}, {"qpkcopy", 1}, {"ogg", 1}, {"emptyfile", 2}, {"deletemarker", 2}, {"patch", 1}, {"copypatch", 1}};
    for (const auto& [type, expected] : flags) EXPECT_EQ(Parse({"type", type}).repack->GetJobSyncFlags(), expected);
}

}  // namespace
}  // namespace Corvalde::Installer
