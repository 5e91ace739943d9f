// Archives of the read suites: built by the reference writer at test time
// from ReadFixtures/*.json, with the reference reader's copy of every file.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"
#include "Quarry/Archive.h"
#include "Quarry/QFileRead.h"
#include "Support/TestFiles.h"

namespace Corvalde::Quarry::ReadTest {

inline std::filesystem::path FixtureDir() { return std::filesystem::path(QUARRY_FIXTURE_DIR) / "Read"; }
inline std::string ArchivePath(const std::string& name) { return (FixtureDir() / (name + ".qpk")).string(); }

// The reference reader's copy of a file of the fixture.
inline std::string ExpectedFile(const std::string& fixture, std::string name)
{
    std::replace(name.begin(), name.end(), '\\', '/');
    return Test::ReadAll(FixtureDir() / (fixture + ".files") / name);
}

inline std::vector<uint8_t> ArchiveBytes(const std::string& fixture)
{
    const std::string text = Test::ReadAll(ArchivePath(fixture));
    return std::vector<uint8_t>(text.begin(), text.end());
}

// An archive opened from its file, closed at the end of the scope.
class OpenedArchive {
public:
    explicit OpenedArchive(const std::string& fixture, int32_t priority = 0, uint32_t flags = 0)
    {
        EXPECT_TRUE(QFileOpenArchive(ArchivePath(fixture).c_str(), priority, flags, &handle_)) << fixture;
    }
    ~OpenedArchive() { Close(); }
    OpenedArchive(const OpenedArchive&) = delete;
    OpenedArchive& operator=(const OpenedArchive&) = delete;
    ArchiveHandle handle() const { return handle_; }
    void Close()
    {
        if (handle_) QFileCloseArchive(handle_);
        handle_ = nullptr;
    }

private:
    ArchiveHandle handle_ = nullptr;
};

// A file handle closed at the end of the scope.
struct OpenedFile {
    QFileHandle* handle = nullptr;
    int32_t kind = 0;
    OpenedFile(ArchiveHandle archive, const char* name, uint32_t flags = 0, const uint8_t* md5 = nullptr)
        : kind(QFileOpenFileEx(archive, name, md5, flags, &handle))
    {
    }
    ~OpenedFile() { QFileCloseFile(handle); }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
};

// count bytes at position, through QFileReadFile; ok tells whether every
// read succeeded.
inline std::string ReadRange(QFileHandle* file, uint64_t position, uint32_t count, bool& ok)
{
    QFileSetFilePointer(file, int64_t(position), nullptr, 0);
    std::string out(count, '\0');
    uint32_t read = 0;
    ok = QFileReadFile(file, out.data(), count, &read);
    out.resize(read);
    return out;
}

// The whole file, or its first 16 MiB when it claims to be larger.
inline std::string ReadWhole(QFileHandle* file, bool& ok)
{
    const int64_t size = QFileGetFileSize(file);
    return ReadRange(file, 0, uint32_t(std::clamp<int64_t>(size, 0, 16 << 20)), ok);
}

}  // namespace Corvalde::Quarry::ReadTest
