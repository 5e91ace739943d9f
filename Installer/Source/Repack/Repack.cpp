/*
 * Collects the attributes of a repack element into input and output records and runs them through
 * one converter into the current target. A table built at compile time maps each attribute name to
 * a setter; the path, name, size and option setters expand symbols before they store. Validate
 * then fills in defaults, the estimate step derives disk bytes and weight from the size, and
 * Execute packs the fields for the converter. Steps that need the target fetch it afresh through
 * CurrentTarget, so one has to be set in the installer state by then.
 */
#include "Repack/Repack.h"

#include <cstring>
#include <utility>

#include "Corvalde/Sys/Hash.h"
#include "Engine/AttributeParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/RepackTarget.h"
#include "Engine/StringUtilities.h"
#include "Repack/CopyPatchConverter.h"
#include "Repack/DeleteMarkerConverter.h"
#include "Repack/EmptyFileConverter.h"
#include "Repack/OggConverter.h"
#include "Repack/PassthroughConverter.h"
#include "Repack/PatchConverter.h"
#include "Repack/QuarryCopyConverter.h"

namespace Corvalde::Installer {
namespace {

using Entry = AttributeEntry<AttributeHandler<Repack>>;

constexpr uint32_t kGeneratedInputs = Repack::kInputCount * Repack::kChannelCount;
// "input7_channel7" and "md5_input7", with their NULs.
constexpr std::size_t kInputNameSize = 16;
constexpr std::size_t kMD5NameSize = 11;

// The names of the generated attributes: inputI_channelJ at I * 8 + J, and
// md5_inputI at I.
struct GeneratedNames {
    char input[kGeneratedInputs][kInputNameSize];
    char md5[Repack::kInputCount][kMD5NameSize];
};

constexpr void CopyName(char* to, const char* from)
{
    while (*from != '\0') *to++ = *from++;
    *to = '\0';
}

// Overwrites single digits in fixed templates: index 2 and channel 5 change characters 5 and 14 of
// the template to give "input2_channel5". Both counts must therefore stay at 10 or below.
constexpr GeneratedNames MakeGeneratedNames()
{
    GeneratedNames names{};
    for (uint32_t index = 0; index < Repack::kInputCount; ++index) {
        for (uint32_t channel = 0; channel < Repack::kChannelCount; ++channel) {
            char* name = names.input[index * Repack::kChannelCount + channel];
            CopyName(name, "input0_channel0");
            name[5] = static_cast<char>('0' + index);
            name[14] = static_cast<char>('0' + channel);
        }
        CopyName(names.md5[index], "md5_input0");
        names.md5[index][9] = static_cast<char>('0' + index);
    }
    return names;
}

// The attribute table keeps pointers into these arrays, so they need static storage.
constexpr GeneratedNames kGeneratedNames = MakeGeneratedNames();

// The leading decimal number of text as the C library's conversion reads
// it (blanks, an optional sign, digits), held at the 64-bit limits instead
// of overflowing, then cut to 32 bits.
uint32_t ReadSize(const char* text)
{
    const char* at = text;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        ++at;
    }
    // A negative number may reach 2^63, one more than a positive one.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
    uint64_t magnitude = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(*at - '0');
        // Tested before multiplying, so the product cannot overflow. Once at the limit, the value
        // stays there however many digits follow.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // Unsigned negation wraps as two's complement does: "-1" becomes all ones and is cut to
    // 0xFFFFFFFF, while "4294967301" is cut to 5. A saturated positive number also ends as
    // 0xFFFFFFFF, a saturated negative one as 0.
    const uint64_t bits = negative ? uint64_t{0} - magnitude : magnitude;
    return static_cast<uint32_t>(bits);
}

// A single-precision estimate as a 32-bit count: fractions dropped,
// negative values 0, values of 2^32 or more 0xFFFFFFFF.
uint32_t ClampedCount(float value)
{
    // Written as a negation so that NaN gives 0 as well; value <= 0 would let it through to the
    // cast.
    if (!(value > 0.0f)) return 0;
    // Casting a float outside the 32-bit range is undefined, so this comes first. The bound is
    // 2^32 because 0xFFFFFFFF has no exact single-precision form.
    if (value >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

}  // namespace

constexpr std::array<Entry, Repack::kAttributeCount> Repack::BuildAttributes()
{
    // A table entry holds only a member pointer, so index and channel are baked into each setter
    // as template arguments. K is split the way the names were numbered: K = 21 is input 2,
    // channel 5, and so pairs with the name at 21.
    const auto inputHandlers = []<std::size_t... K>(std::index_sequence<K...>) {
        return std::array<AttributeHandler<Repack>, sizeof...(K)>{
            &Repack::SetInput<K / kChannelCount, K % kChannelCount>...};
    }(std::make_index_sequence<kGeneratedInputs>{});
    const auto md5Handlers = []<std::size_t... K>(std::index_sequence<K...>) {
        return std::array<AttributeHandler<Repack>, sizeof...(K)>{&Repack::SetMD5<K>...};
    }(std::make_index_sequence<kInputCount>{});

    std::array<Entry, kAttributeCount> entries{};
    std::size_t at = 0;
    entries[at++] = {"type", &Repack::SetType};
    // This name, "input0" and "input0_channel0" share one setter, so whichever is handled last
    // wins.
    entries[at++] = {"from", &Repack::SetInput<0, 0>};
    entries[at++] = {"input0", &Repack::SetInput<0, 0>};
    // The short form puts input 1 on channel 1, so Preload passes over it; "input1_channel0" is
    // the form that gets it preloaded.
    entries[at++] = {"input1", &Repack::SetInput<1, 1>};
    for (uint32_t k = 0; k < kGeneratedInputs; ++k) entries[at++] = {kGeneratedNames.input[k], inputHandlers[k]};
    entries[at++] = {"md5", &Repack::SetMD5<0>};
    for (uint32_t k = 0; k < kInputCount; ++k) entries[at++] = {kGeneratedNames.md5[k], md5Handlers[k]};
    entries[at++] = {"to", &Repack::SetTo};
    entries[at++] = {"size", &Repack::SetSize};
    entries[at++] = {"options", &Repack::SetOptions};
    // An entry too many for kAttributeCount would index past the array, which constant evaluation
    // rejects at compile time. A count set too high would merely leave more null entries at the
    // end.
    entries[at++] = {nullptr, nullptr};
    return entries;
}

// constinit forces the compile-time build, so the table is ready before any dynamic initialiser
// runs.
constinit const std::array<Entry, Repack::kAttributeCount> Repack::kAttributes = Repack::BuildAttributes();

void Repack::Create(InstallerResult& result, FileOperation** out, const char** attributes)
{
    CreateWithAttributes<Repack>(result, out, attributes);
}

template <class T>
InstallerResult Repack::SetConverterTo()
{
    if (converter)
        return {kResultError,
                FormatUIString("Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)")};
    converter = std::make_unique<T>();
    return {};
}

InstallerResult Repack::SetType(const char* value)
{
    struct TypeEntry {
        const char* name;
        InstallerResult (Repack::*select)();
    };
    static constexpr TypeEntry kTypes[] = {
        {"raw", &Repack::SetConverterTo<PassthroughConverter>},
        {"emptyfile", &Repack::SetConverterTo<EmptyFileConverter>},
        {"qpkcopy", &Repack::SetConverterTo<QuarryCopyConverter>},
        {"deletemarker", &Repack::SetConverterTo<DeleteMarkerConverter>},
        {"ogg", &Repack::SetConverterTo<OggConverter>},
        {"patch", &Repack::SetConverterTo<PatchConverter>},
        {"copypatch", &Repack::SetConverterTo<CopyPatchConverter>},
    };
    for (const TypeEntry& type : kTypes)
        if (std::strcmp(type.name, value) == 0) return (this->*type.select)();
    return UnrecognizedAttribute(value);
}

InstallerResult Repack::SetTo(const char* value)
{
    to = Global::Symbols().Expand(value);
    return {};
}

InstallerResult Repack::SetSize(const char* value)
{
    // The expanded temporary lives until the end of the statement, which keeps its c_str valid
    // throughout ReadSize.
    size = ReadSize(Global::Symbols().Expand(value).c_str());
    return {};
}

InstallerResult Repack::SetOptions(const char* value)
{
    options = Global::Symbols().Expand(value);
    return {};
}

InstallerResult Repack::SetPathAndChannelForInput(const char* value, uint32_t index, uint32_t channel)
{
    // The generated setters stay in range by construction; this guards direct callers of the
    // public method.
    if (index >= kInputCount)
        return {kResultError, FormatUIString("Invalid input index %d. (Repack::SetPathAndChannelForInput)",
                                             static_cast<int32_t>(index))};
    if (channel >= kChannelCount)
        return {kResultError,
                FormatUIString("Invalid channel %d. (Repack::SetPathAndChannelForInput)", static_cast<int32_t>(channel))};
    // An input has one path and one channel, so a later attribute for the same index replaces
    // both.
    inputs.channel[index] = channel;
    inputs.path[index] = Global::Symbols().Expand(value);
    return {};
}

InstallerResult Repack::SetMD5ForInput(const char* value, uint32_t index)
{
    if (index >= kInputCount)
        return {kResultError,
                FormatUIString("Invalid input index %d. (Repack::SetMD5ForInput)", static_cast<int32_t>(index))};
    constexpr std::size_t kDigits = 2 * sizeof(ContentDigest);
    // The exact length also keeps the pairwise reads below inside the string.
    if (std::strlen(value) != kDigits) return {};
    ContentDigest& digest = inputs.digest[index];
    // Two characters make one byte, high digit first: a value starting "3F" gives 0x3F as byte 0.
    for (std::size_t byte = 0; byte < digest.size(); ++byte)
        digest[byte] =
            static_cast<uint8_t>(String::HexValue(value[2 * byte]) << 4 | String::HexValue(value[2 * byte + 1]));
    return {};
}

int32_t Repack::CountInputs() const
{
    // Gaps do not matter: paths at inputs 0 and 3 count as 2.
    int32_t count = 0;
    for (const STL::String& path : inputs.path)
        if (!path.empty()) ++count;
    return count;
}

InstallerResult Repack::CurrentTarget(RepackTarget*& target, const char* where)
{
    target = GetInstallerState().GetRepackTarget();
    if (target != nullptr) return {};
    return {kResultError, FormatUIString("Repack target was unspecified. (Repack::%s)", where)};
}

InstallerResult Repack::Validate()
{
    // Done before the checks, whose messages name the output. It stays empty if input 0 has no
    // path either.
    if (to.empty()) to = inputs.path[0];
    if (!converter) converter = std::make_unique<PassthroughConverter>();
    const int32_t count = CountInputs();
    if (!converter->AcceptsInputCount(count))
        return {kResultError, FormatUIString("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                             ToPosixPath(to), count)};
    // Only a warning, since the estimate step can do without a size.
    if (size == kNoSize)
        return {kResultWarning, FormatUIString("No size was given for \"%s\". (Repack::Validate)", ToPosixPath(to))};
    return {};
}

InstallerResult Repack::CalculateDiskSpaceAndInstallDuration()
{
    RepackTarget* target = nullptr;
    InstallerResult result = CurrentTarget(target, "CalculateDiskSpaceAndInstallDuration");
    if (IsFailure(result)) return result;
    // Has to come before the arithmetic, which would otherwise take the marker for a real size of
    // nearly 4 GB.
    if (size == kNoSize) {
        byteCount = 1;
        weight = 1.0f;
        return result;
    }
    // Without a converter, as before Validate has run, both factors are 1.
    const float diskFactor = converter ? converter->GetDiskSpaceFactor() : 1.0f;
    const float durationFactor = converter ? converter->GetDurationFactor() : 1.0f;
    // Each product is rounded to single precision, as the estimates of
    // every other operation are.
    const float base = static_cast<float>(size);
    const float bytes = base * diskFactor;
    const float scaledBytes = bytes * target->GetDiskSpaceFactor();
    byteCount = ClampedCount(scaledBytes);
    // For example, size 1000 copied by the "qpkcopy" converter (0.2) into an archive target (6.0)
    // gives 200 and then a weight of about 1200.
    const float duration = base * durationFactor;
    weight = duration * target->GetDurationFactor();
    return result;
}

InstallerResult Repack::ConflictCheck()
{
    RepackTarget* target = nullptr;
    InstallerResult result = CurrentTarget(target, "ConflictCheck");
    // On failure the target is null, so the error has to be returned before the call.
    return IsFailure(result) ? result : target->ConflictCheckFile(to.c_str());
}

InstallerResult Repack::Preflight()
{
    RepackTarget* target = nullptr;
    InstallerResult result = CurrentTarget(target, "Preflight");
    return IsFailure(result) ? result : target->PreflightFile(to.c_str());
}

// Only inputs on channel 0 are preloaded: the streamed archives are
// opened there.
InstallerResult Repack::Preload()
{
    const ArchiveView& view = GetInstallerState().GetArchiveView(0);
    InstallerResult result;
    // A failed preload does not end the loop; the remaining inputs still get their turn and
    // FoldResult merges the outcomes.
    for (uint32_t index = 0; index < kInputCount; ++index)
        if (!inputs.path[index].empty() && inputs.channel[index] == 0)
            FoldResult(result, Converter::Preload(inputs.path[index].c_str(), inputs.digest[index], view));
    return result;
}

// A repack takes no slice of its own: its jobs move the bar as they
// finish their items.
void Repack::BeginProgress(bool&) {}

// Nothing is counted here, since the item may still be with its jobs when Execute returns.
void Repack::CountExecuted() {}

InstallerResult Repack::Execute()
{
    RepackTarget* target = nullptr;
    InstallerResult result = CurrentTarget(target, "Execute");
    if (IsFailure(result)) return result;
    // Repeats the default from Validate, so Execute never meets a null converter.
    if (!converter) converter = std::make_unique<PassthroughConverter>();
    RepackOutput output;
    output.target = target;
    output.name = to;
    output.options = options;
    RepackProgress progress;
    progress.size = size;
    // This is the weight left by the estimate step, which must have run earlier for the jobs to
    // move the bar by the right amount.
    progress.weight = weight;
    return converter->Repack(inputs, output, progress);
}

InstallerResult Repack::Postflight()
{
    RepackTarget* target = nullptr;
    InstallerResult result = CurrentTarget(target, "Postflight");
    return IsFailure(result) ? result : target->PostflightFile(to.c_str());
}

uint32_t Repack::GetJobSyncFlags()
{
    // The converter decides, as "qpkcopy" does by asking for no sync; while none is chosen, the
    // answer is kJobSyncBefore.
    return converter ? converter->GetJobSyncFlags() : kJobSyncBefore;
}

}  // namespace Corvalde::Installer
