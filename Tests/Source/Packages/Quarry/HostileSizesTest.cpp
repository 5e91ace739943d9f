// Archives whose block records claim gigabytes that their stored bytes
// cannot hold: every read path refuses them, and what it costs follows the
// bytes that are there, not the claim. The archives are written at run time
// by the reference writer; each read runs in a child process whose peak
// resident size is compared with this process's size at the fork, so the
// check holds under the sanitizers too. The child also compares its peak
// address space with its size at the start: a buffer of the claimed size
// shows there even while its pages are untouched.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Error.h"
#include "IOTestSupport.h"
#include "ProcessSupport.h"
#include "Quarry/Archive.h"
#include "Quarry/ArchiveNames.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {
namespace {

constexpr long kExtraLimitKiB = 64 * 1024;

// A "Vm..." line of /proc/self/status, in KiB.
long StatusKiB(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return 0;
}

long ResidentKiB()
{
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool ChainHas(const std::string& text)
{
    for (const Error::Record* r = Error::GetChain(); r != nullptr; r = r->previous)
        if (r->module == Error::kModuleArchive && r->text != nullptr && text == r->text) return true;
    return false;
}

// Runs body in a child; its exit status (0 when body held) and the peak
// resident size it added to what it started with.
template <typename Body>
void InChild(const char* what, Body body)
{
    const long before = ResidentKiB();
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const long start = StatusKiB("VmSize");
        const bool held = body();
        const long grown = StatusKiB("VmPeak") - start;
        if (grown >= kExtraLimitKiB) std::fprintf(stderr, "%s: the address space grew by %ld KiB\n", what, grown);
        _exit(!held ? 1 : grown >= kExtraLimitKiB ? 2 : 0);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status)) << what;
    EXPECT_NE(WEXITSTATUS(status), 1) << what << ": the refusal was not as expected";
    EXPECT_NE(WEXITSTATUS(status), 2) << what << ": a buffer of the claimed size was requested";
    EXPECT_LT(usage.ru_maxrss - before, kExtraLimitKiB) << what << ": the child grew by " << usage.ru_maxrss - before
                                                        << " KiB";
}

struct Kind {
    const char* name;
    bool listfileBad;  // the listfile itself is the hostile file
};

const Kind kKinds[] = {{"listfile-size-4g", true},
                       {"single-unit-4g", false},
                       {"single-unit-4g-bzip2", false},
                       {"single-unit-4g-lzma", false},
                       {"single-unit-stored-4g", false},
                       {"size-4g-stored-100", false}};

class QuarryHostileSizes : public testing::TestWithParam<Kind> {
protected:
    // The archive, and the hostile file's name that the writer prints.
    std::string Make(std::string& name)
    {
        const std::string path = folder.File("h.qpk");
        const std::string printed = folder.File("name.txt");
        EXPECT_EQ(QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpkref.py", "mk", "--corrupt",
                                          GetParam().name, path},
                                         printed),
                  0);
        std::ifstream(printed) >> name;
        return path;
    }

    QuarryTest::ScratchFolder folder;
};

TEST_P(QuarryHostileSizes, EveryReadPathRefusesInBoundedMemory)
{
    std::string name;
    const std::string path = Make(name);
    ASSERT_FALSE(name.empty());
    const bool listfileBad = GetParam().listfileBad;
    const std::string message = "QFileReadFile - " + path + " - " + name;

    InChild("the names", [&] {
        ArchiveHandle archive = nullptr;
        if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
        const uint8_t complete = AcquireListfile(archive);
        const bool listed = archive->names.count(name) != 0;
        const bool failed = archive->listfileFailed != 0;
        ReleaseListfile(archive);
        QFileCloseArchive(archive);
        // Only the listfile kind loses its names; the others list the file.
        return listfileBad ? complete == 0 && failed : complete == 1 && listed && !failed;
    });
    InChild("a read by handle", [&] {
        ArchiveHandle archive = nullptr;
        if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
        QFileHandle* file = nullptr;
        bool ok = QFileOpenFileEx(archive, name.c_str(), nullptr, 0, &file) == 1;
        static uint8_t piece[1 << 20];
        uint32_t read = 0;
        ok = ok && !QFileReadFile(file, piece, sizeof piece, &read) && read == 0 && ChainHas(message);
        QFileCloseFile(file);
        QFileCloseArchive(archive);
        return ok;
    });
    InChild("a whole-file load", [&] {
        ArchiveHandle archive = nullptr;
        if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
        void* data = nullptr;
        uint64_t size = 0;
        const bool loaded = QFileLoadFile(archive, name.c_str(), &data, &size, 0, 0);
        if (loaded) QFileUnloadFile(data);
        QFileCloseArchive(archive);
        return !loaded && data == nullptr && ChainHas(message);
    });
    InChild("the compact conversion", [&] {
        ArchiveHandle archive = nullptr;
        if (!QFileOpenArchive(path.c_str(), 0, uint32_t(ArchiveOpenFlags::Compact), &archive)) return false;
        AcquireListfile(archive);
        const bool failed = archive->listfileFailed != 0;
        ReleaseListfile(archive);
        QFileCloseArchive(archive);
        return failed == listfileBad;
    });
}

// The header's sector size is a claim too: with shift 22 a sector is 2 GiB,
// but a partial read of a 5000-byte file buffers only what the file holds,
// and a one-sector file claiming 2 GiB over 5000 bytes (zlib or bzip2) is
// refused before its sector is buffered.
TEST(QuarryHostileSizesHeader, HugeSectorSizeBuffersWhatTheFileHolds)
{
    QuarryTest::ScratchFolder folder;
    const std::string json = folder.File("d.json");
    std::ofstream(json) << "{\"sector_shift\": 22, \"files\": [{\"name\": \"a.txt\", \"size\": 5000, "
                           "\"fill\": \"text\"}, {\"name\": \"b.bin\", \"kind\": \"single\", \"size\": 3000}, "
                           "{\"name\": \"z.txt\", \"size\": 5000, \"fill\": \"text\", \"claimed_size\": 2147483647}, "
                           "{\"name\": \"j.txt\", \"size\": 5000, \"fill\": \"text\", \"methods\": [\"0x10\"], "
                           "\"claimed_size\": 2147483647}]}";
    const std::string path = folder.File("s.qpk");
    ASSERT_EQ(QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpkref.py", "mk", "--json", json, path}), 0);
    for (const char* name : {"a.txt", "b.bin"}) {
        InChild(name, [&] {
            ArchiveHandle archive = nullptr;
            if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
            void* whole = nullptr;
            uint64_t size = 0;
            bool ok = QFileLoadFile(archive, name, &whole, &size, 0, 0);
            QFileHandle* file = nullptr;
            ok = ok && QFileOpenFileEx(archive, name, nullptr, 0, &file) == 1;
            uint8_t piece[10] = {};
            uint32_t read = 0;
            ok = ok && QFileSetFilePointer(file, 1, nullptr, 0) == 1 && QFileReadFile(file, piece, 10, &read) &&
                 read == 10 && std::memcmp(piece, static_cast<uint8_t*>(whole) + 1, 10) == 0;
            QFileCloseFile(file);
            QFileUnloadFile(whole);
            QFileCloseArchive(archive);
            return ok;
        });
    }
    for (const char* name : {"z.txt", "j.txt"}) {
        InChild(name, [&] {
            ArchiveHandle archive = nullptr;
            if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
            void* whole = nullptr;
            uint64_t size = 0;
            bool ok = !QFileLoadFile(archive, name, &whole, &size, 0, 0);
            QFileHandle* file = nullptr;
            ok = ok && QFileOpenFileEx(archive, name, nullptr, 0, &file) == 1;
            static uint8_t piece[1 << 20];
            uint32_t read = 0;
            ok = ok && !QFileReadFile(file, piece, sizeof piece, &read) &&
                 ChainHas("QFileReadFile - " + path + " - " + name);
            QFileCloseFile(file);
            QFileCloseArchive(archive);
            return ok;
        });
    }
}

// A patch file whose entry claims 0xF0000000 patched bytes while its patch
// states 12: refused before a buffer of the claim is made, through a handle
// and a whole-file load.
// A new-style patch of a copy transform whose "PTCH" chunk states
// targetSize while the transform holds only payload, against an empty base.
std::string CopyPatchStating(uint32_t targetSize, const std::string& payload)
{
    auto le32 = [](std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
    };
    std::string md5(4 + 4 + 32, '\0');
    md5.replace(0, 4, "MD5_");
    md5[4] = 40;
    // The source digest is the empty base's, so the base is found; the
    // target's is no real one (the size check comes first).
    const unsigned char emptyMd5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                        0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    md5.replace(8, 16, reinterpret_cast<const char*>(emptyMd5), 16);
    md5.replace(24, 16, 16, '\x01');
    std::string xfrm = "XFRM";
    le32(xfrm, uint32_t(12 + payload.size()));
    xfrm += "COPY" + payload;
    std::string patch = "PTCH";
    le32(patch, uint32_t(16 + md5.size() + xfrm.size()));
    le32(patch, 0);
    le32(patch, targetSize);
    return patch + md5 + xfrm;
}

TEST(QuarryHostileSizesPatch, PatchedSizeClaimIsCheckedFirst)
{
    QuarryTest::ScratchFolder folder;
    auto make = [&](const std::string& name, const std::string& files) {
        const std::string json = folder.File(name + ".json");
        std::ofstream(json) << "{\"files\": [" << files << "]}";
        const std::string path = folder.File(name);
        EXPECT_EQ(QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpkref.py", "mk", "--json", json, path}),
                  0);
        return path;
    };
    std::ofstream(folder.File("stating.ptch"), std::ios::binary) << CopyPatchStating(0xF0000000, "patched text");
    const std::string base = make("base.qpk", "{\"name\": \"x.bin\", \"data\": \"\"}");
    // The entry claims what its patch does not state; then the patch states
    // it too, which no patch of its few bytes can make from an empty base.
    const char* const entries[] = {
        "{\"name\": \"x.bin\", \"kind\": \"patch\", \"data\": \"patched text\", \"claimed_size\": 4026531840}",
        "{\"name\": \"x.bin\", \"patch_from\": \"stating.ptch\", \"claimed_size\": 4026531840}",
    };
    const std::string message = "(size mismatch: the patch does not fit its base or its entry) - x.bin";
    for (const char* entry : entries) {
        SCOPED_TRACE(entry);
        const std::string patch = make("patch.qpk", entry);
        InChild("the patched read", [&] {
            ArchiveHandle a = nullptr, b = nullptr;
            if (!QFileOpenArchive(base.c_str(), 0, 0, &a) || !QFileOpenArchive(patch.c_str(), 10, 0, &b)) return false;
            QFileHandle* file = nullptr;
            bool ok = QFileOpenFile(nullptr, "x.bin", 0, &file) == 1 && QFileGetFileSize(file) == 0xF0000000;
            static uint8_t piece[1 << 20];
            uint32_t read = 0;
            ok = ok && !QFileReadFile(file, piece, sizeof piece, &read) && ChainHas(message);
            QFileCloseFile(file);
            Error::SetChain(nullptr);
            void* data = nullptr;
            uint64_t size = 0;
            ok = ok && !QFileLoadFile(nullptr, "x.bin", &data, &size, 0, 0) && ChainHas(message);
            QFileCloseArchive(b);
            QFileCloseArchive(a);
            return ok;
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, QuarryHostileSizes, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) {
                             std::string text = info.param.name;
                             for (char& c : text)
                                 if (c == '-') c = '_';
                             return text;
                         });

}  // namespace
}  // namespace Corvalde::Quarry
