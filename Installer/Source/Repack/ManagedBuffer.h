// Bytes handed from one job to the next, with an optional archive-library
// file handle attached.
//
// 1. A handle is attached as a holder of its own that shares the unit
//    (QFileCopyFileRef); the bytes are then the stored form of that file's
//    data and the handle carries the block attributes that go with them.
// 2. The destructor releases the attached handle before the bytes are
//    freed, so a compressor whose data source points into the bytes never
//    outlives them.
// 3. Size 0 has no byte array.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/Jobs.h"

struct QFileHandle;

namespace Corvalde::Installer {

template <std::size_t N>
class ManagedBuffer;

template <>
class ManagedBuffer<0> : public Jobs::JobData, public Util::Buffer<0, uint8_t> {
public:
    ManagedBuffer() = default;
    // size bytes, not initialised.
    explicit ManagedBuffer(uint32_t count) { Allocate(count); }
    ~ManagedBuffer() override;

    // A new holder sharing file's unit; a handle attached before is
    // released. An empty or null file attaches nothing.
    void AttachHandle(QFileHandle* file);
    // Null when none is attached.
    QFileHandle* GetHandle() const { return handle; }

private:
    void ReleaseHandle();

    QFileHandle* handle = nullptr;
};

}  // namespace Corvalde::Installer
