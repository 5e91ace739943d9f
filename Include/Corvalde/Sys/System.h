// The machine the program runs on: processor features, counts and clock,
// installed memory and the machine's name.
//
// Values are cached on first use without locks; every thread computes the
// same answer, so a race only repeats the work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/SystemInfo.h"

namespace Corvalde::System {

// Feature bits of GetCpuFeatures: the platform facility reports them in
// this numbering already.
constexpr uint32_t kFeatureMMX = Platform::kCpuMMX;
constexpr uint32_t kFeatureSSE = Platform::kCpuSSE;
constexpr uint32_t kFeatureSSE2 = Platform::kCpuSSE2;
constexpr uint32_t kFeatureAltiVec = Platform::kCpuAltiVec;
constexpr uint32_t kFeatureSSE3 = Platform::kCpuSSE3;
constexpr uint32_t kFeatureSSE4 = Platform::kCpuSSE4;

struct ProcessorInfo {
    uint32_t version;  // always 1
    uint32_t features;
    uint32_t physicalCount;
    uint32_t logicalCount;
};

// Seeds the C library's rand() with the current time in seconds.
void SeedRandom();

uint32_t GetCpuFeatures();
// Physical processors (cores); the logical count when the topology is
// unknown. Cached after the first non-zero answer.
uint32_t GetProcessorCount();
// Hz; 0 when it cannot be read.
uint64_t GetProcessorFrequency();
// Bytes; 0 when it cannot be read.
uint64_t GetPhysicalMemory();
// Fills the record; always true.
bool GetProcessorInfo(ProcessorInfo* info);
// The machine's name as UTF-8, cut to the buffer; "<unknown>" when the
// system has none. Writes nothing for a null buffer or size 0. Returns buffer.
char* GetMachineName(char* buffer, std::size_t size);

// Run once by the core start-up.
void Startup();

// Forgets the cached values, so that tests can change the platform source.
void ResetCachesForTesting();

}  // namespace Corvalde::System
