// Facts about the machine: processor features, counts and clock, installed
// memory and the machine's name.
//
// The file-based values (topology, frequency, pretty name) are read below a
// root folder, "/" by default, so that tests can point the readers at a fake
// tree. Tests may also replace the whole source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalde::Platform {

// Feature bits in the core's own numbering.
constexpr uint32_t kCpuMMX = 0x2;
constexpr uint32_t kCpuSSE = 0x4;
constexpr uint32_t kCpuSSE2 = 0x10;
constexpr uint32_t kCpuAltiVec = 0x20;
constexpr uint32_t kCpuSSE3 = 0x80;
constexpr uint32_t kCpuSSE4 = 0x100;

struct SystemInfoSource {
    uint32_t (*cpuFeatures)();
    uint32_t (*logicalProcessors)();
    // 0 when the topology cannot be read.
    uint32_t (*physicalProcessors)();
    // Hz; 0 when unknown.
    uint64_t (*processorFrequency)();
    // Bytes; 0 when unknown.
    uint64_t (*physicalMemory)();
    // Writes the NUL-terminated name into buffer (cut to size); false when
    // the system has no name.
    bool (*machineName)(char* buffer, std::size_t size);
};

uint32_t CpuFeatures();
uint32_t LogicalProcessorCount();
uint32_t PhysicalProcessorCount();
uint64_t ProcessorFrequency();
uint64_t PhysicalMemory();
bool MachineName(char* buffer, std::size_t size);

// Null restores the system source; the source must outlive its installation.
void SetSystemInfoForTesting(const SystemInfoSource* source);
// Folder under which /sys, /proc/cpuinfo and /etc/machine-info are read;
// null restores "/". The text must outlive its installation.
void SetSystemRootForTesting(const char* root);

}  // namespace Corvalde::Platform
