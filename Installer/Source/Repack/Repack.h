// The repack element: up to eight inputs (archive members on a channel, or
// plain files) turned into one output item of the current repack target,
// by way of one converter. The engine builds it for the copy, extract and
// move elements too.
//
// 1. The type is matched exactly, unexpanded; a second type fails and the
//    first converter stays. Validate gives the pass-through converter to a
//    repack without one and makes "to" input 0's path when empty.
// 2. size reads the leading decimal number of the expanded text as the C
//    library does, held in 64 bits (saturating) and then cut to 32 bits,
//    so "-1" is 0xFFFFFFFF, "no size". Anything after the digits, such as
//    the "?" of planned sizes, is ignored.
// 3. An md5 of exactly 32 characters is the input's digest (other
//    characters than hex digits count as 0); any other length is ignored.
// 4. Disk bytes and weight are the size times the converter's and the
//    target's factors in single precision, each product rounded, the
//    bytes held between 0 and 0xFFFFFFFF.
// 5. Execute only hands the records to the converter; the job converters
//    return once their chain is queued.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"
#include "Repack/Converter.h"

namespace Corvalde::Installer {

class Repack : public FileOperation {
public:
    static constexpr uint32_t kInputCount = RepackInputs::kInputCount;
    static constexpr uint32_t kChannelCount = 8;
    static constexpr uint32_t kNoSize = 0xFFFFFFFFu;
    // type, from, input0, input1, the 64 inputI_channelJ, md5, the 8
    // md5_inputI, to, size, options and the end mark.
    static constexpr std::size_t kAttributeCount = 4 + kInputCount * kChannelCount + 1 + kInputCount + 3 + 1;
    static const std::array<AttributeEntry<AttributeHandler<Repack>>, kAttributeCount> kAttributes;

    // The parser's factory of the element.
    static void Create(InstallerResult& result, FileOperation** out, const char** attributes);

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Preflight() override;
    InstallerResult Preload() override;
    void BeginProgress(bool& pushed) override;
    void CountExecuted() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;
    uint32_t GetJobSyncFlags() override;

    InstallerResult SetType(const char* value);
    InstallerResult SetTo(const char* value);
    InstallerResult SetSize(const char* value);
    InstallerResult SetOptions(const char* value);
    InstallerResult SetPathAndChannelForInput(const char* value, uint32_t index, uint32_t channel);
    InstallerResult SetMD5ForInput(const char* value, uint32_t index);

    // The number of inputs whose path is not empty.
    int32_t CountInputs() const;

    RepackInputs inputs;
    // Output name and the target's options, both expanded.
    STL::String to;
    STL::String options;
    std::unique_ptr<Converter> converter;
    uint32_t size = kNoSize;

private:
    template <class T>
    InstallerResult SetConverterTo();
    template <uint32_t Index, uint32_t Channel>
    InstallerResult SetInput(const char* value)
    {
        return SetPathAndChannelForInput(value, Index, Channel);
    }
    template <uint32_t Index>
    InstallerResult SetMD5(const char* value)
    {
        return SetMD5ForInput(value, Index);
    }
    // The current target, or the unspecified-target error naming where.
    static InstallerResult CurrentTarget(RepackTarget*& target, const char* where);
    static constexpr std::array<AttributeEntry<AttributeHandler<Repack>>, kAttributeCount> BuildAttributes();
};

}  // namespace Corvalde::Installer
