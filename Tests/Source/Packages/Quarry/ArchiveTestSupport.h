// Opening test archives: from bytes in memory or from a scratch file.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Buffer.h"
#include "IOTestSupport.h"
#include "QpkTestArchive.h"
#include "Quarry/Archive.h"
#include "Quarry/LastError.h"

namespace Corvalde::Quarry::QpkTest {

// An archive opened on a memory unit that holds a copy of the bytes.
class MemoryArchive {
public:
    MemoryArchive(const std::vector<uint8_t>& bytes, uint32_t flags = 0, int32_t priority = 0,
                  const char* name = "memory.qpk")
    {
        buffer_.Allocate(bytes.size());
        if (!bytes.empty()) std::memcpy(buffer_.data, bytes.data(), bytes.size());
        QFileHandle* unit = nullptr;
        EXPECT_TRUE(QFileCreateMemoryIOUnit(&unit, &buffer_));
        opened_ = QFileOpenArchiveFromIOUnit(unit, name, priority, flags, &handle_);
        error_ = QFileGetLastError();
        QFileCloseFile(unit);
    }
    ~MemoryArchive()
    {
        if (handle_) QFileCloseArchive(handle_);
    }
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    bool opened() const { return opened_; }
    uint32_t error() const { return error_; }
    ArchiveHandle handle() const { return handle_; }
    // The archive with its tables loaded (the caller holds no lock: tests
    // run on one thread).
    Archive* Loaded()
    {
        ArchiveLock hold(handle_);
        if (hold) LoadArchiveTables(hold.get());
        return hold.get();
    }

private:
    Util::Buffer<0, unsigned char> buffer_;
    ArchiveHandle handle_ = nullptr;
    bool opened_ = false;
    uint32_t error_ = 0;
};

}  // namespace Corvalde::Quarry::QpkTest
