/*
 * Opens, creates, reads, writes, sizes and closes one disk file through a QFileHandle, and edits
 * the file's Finder record by path. A non-empty path is what counts as open, so path and handle
 * are set together on success and dropped together by Close. Create and Adopt first close a file
 * already held, while Open and OpenRF refuse to replace it. Reading, writing, sizing and the
 * Finder calls need an open file and otherwise return an error without touching the disk.
 * ReadWholeFile runs the usual order on a local object: open, size, read, close.
 */
#include "Engine/InstallerFile.h"

#include <cerrno>

#include <unistd.h>

#include "Corvalde/Sys/File.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Platform/FinderInfo.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Installer {
namespace {

// Open flags of a plain file through the archive library: on disk only,
// read and write, else read only.
constexpr uint32_t kOpenReadWriteExisting = 13;
constexpr uint32_t kOpenReadExisting = 9;
// QFileCreateIOUnit: truncate an existing file, or require a new one.
constexpr uint32_t kCreateTruncate = 0x1;
constexpr uint32_t kCreateNew = 0x0;
constexpr uint64_t k4GB = 0x100000000ull;
// Counts the terminating zero, so the longest path EditFinderInfo takes is 1023 bytes.
constexpr std::size_t kPathBufferSize = 1024;

// The archive library looks for a relative name under its base path; a
// plain file's relative path means the working folder.
STL::String AbsoluteForOpen(const STL::String& posix)
{
    // An empty path stays empty, so that Open can reject it; joining would turn it into the
    // working folder itself.
    if (posix.empty() || posix[0] == '/') return posix;
    char folder[4096];
    // Without a working folder the relative path goes on unchanged, and the library then looks for
    // it under its base path.
    if (getcwd(folder, sizeof folder) == nullptr) return posix;
    STL::String joined(folder);
    // Adds a slash only where one is missing: "/tmp/work" and "a.txt" give "/tmp/work/a.txt", and
    // the root "/" gives "/a.txt" rather than "//a.txt".
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(posix);
    return joined;
}

InstallerResult Failure(int32_t code, STL::String message) { return InstallerResult{code, std::move(message)}; }

}  // namespace

// Within a destructor this call reaches this class's Close, not an override, so a subclass with
// work to do on closing must do it before its own part is destroyed. The result is dropped.
InstallerFile::~InstallerFile() { Close(); }

STL::String InstallerFile::GetName() const { return path.empty() ? STL::String("<unknown>") : path; }

// Shared by Create and CreateNew, which differ only in the flags and the message key. The old file
// is closed before the new one is tried, so when creation fails the object holds no file.
InstallerResult InstallerFile::CreateWithFlags(const char* text, uint32_t flags, const char* message)
{
    InstallerResult result;
    if (IsOpen()) FoldResult(result, Close());
    const STL::String posix = ToPosixPath(STL::String(text != nullptr ? text : ""));
    QFileHandle* created = nullptr;
    // A null or empty name fails here. Were it let through, the handle would be held with an empty
    // path, IsOpen would say false and Close would never release it.
    if (posix.empty() || !QFileCreateIOUnit(posix.c_str(), flags, 0, 0, &created)) {
        FoldResult(result, Failure(kResultError, FormatLocalizedMessage(message, posix)));
        return result;
    }
    handle = created;
    path = posix;
    return result;
}

InstallerResult InstallerFile::Create(const char* text)
{
    return CreateWithFlags(text, kCreateTruncate, "{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)");
}

InstallerResult InstallerFile::CreateNew(const char* text)
{
    return CreateWithFlags(text, kCreateNew, "{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::CreateNew)");
}

InstallerResult InstallerFile::Open(const char* text)
{
    const STL::String posix = ToPosixPath(STL::String(text != nullptr ? text : ""));
    if (IsOpen())
        return Failure(kResultError,
                       FormatLocalizedMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)",
                                              posix, path));
    QFileHandle* opened = nullptr;
    // The absolute form serves only the open call. The path kept below is the one given, so
    // messages show it and the Finder calls resolve it again themselves.
    const STL::String where = AbsoluteForOpen(posix);
    // Read-only is tried only after read and write has failed, so success does not promise that
    // the file can be written.
    if (posix.empty() || (QFileOpenFile(nullptr, where.c_str(), kOpenReadWriteExisting, &opened) == 0 &&
                          QFileOpenFile(nullptr, where.c_str(), kOpenReadExisting, &opened) == 0))
        return Failure(kResultError,
                       FormatLocalizedMessage("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", posix));
    handle = opened;
    path = posix;
    return InstallerResult{};
}

InstallerResult InstallerFile::Adopt(InstallerFile& other)
{
    InstallerResult result;
    // Without this check, adopting itself would close the very file that was to be kept.
    if (&other == this) return result;
    if (IsOpen()) FoldResult(result, Close());
    handle = other.handle;
    // This object's path is empty by now, so the swap hands other an empty one. Together with the
    // cleared handle this leaves a single owner to close the file.
    path.swap(other.path);
    other.handle = nullptr;
    other.path.clear();
    return result;
}

InstallerResult InstallerFile::OpenRF(const char* text)
{
    // Open would refuse too, but only after the suffix is added; checking here lets the message
    // name the file as the caller gave it.
    if (IsOpen())
        return Failure(kResultError,
                       FormatLocalizedMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)",
                                              text != nullptr ? text : "", path));
    // Joined whole: a formatter's buffer would cut a long path.
    STL::String fork(text != nullptr ? text : "");
    fork.append("/..namedfork/rsrc");
    return Open(fork.c_str());
}

InstallerResult InstallerFile::Read(uint32_t count, void* destination)
{
    if (!IsOpen())
        return Failure(kResultError, FormatLocalizedMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Read)"));
    uint32_t done = 0;
    // A short read counts as a failure, so success means that exactly count bytes arrived. A count
    // of 0 succeeds without calling the library or touching destination.
    const bool ok = count == 0 || (QFileReadFile(handle, destination, count, &done) && done == count);
    if (!ok) {
        // Taken before the message is built, since the calls made for it could replace the last
        // error.
        const uint32_t error = File::GetLastError();
        return Failure(kResultError,
                       FormatLocalizedMessage("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                                              error, path, GetDiskNameForPath(path)));
    }
    return InstallerResult{};
}

InstallerResult InstallerFile::Overwrite(uint32_t count, const void* data)
{
    if (!IsOpen())
        return Failure(kResultError,
                       FormatLocalizedMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Overwrite)"));
    return OverwriteHandle(handle, count, data);
}

// Needs only a handle, so it also serves callers that have no InstallerFile; the name in the
// message is therefore asked of the handle. It makes no open check: file must be a valid handle.
InstallerResult InstallerFile::OverwriteHandle(QFileHandle* file, uint32_t count, const void* data)
{
    if (QFileWriteFile(file, data, count)) return InstallerResult{};
    const STL::String name = ToPosixPath(STL::String(IOUnitGetName(file)));
    return Failure(kResultError, FormatLocalizedMessage("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                                                        name, GetDiskNameForPath(name)));
}

InstallerResult InstallerFile::GetFileSize(uint32_t& size)
{
    if (!IsOpen())
        return Failure(kResultError,
                       FormatLocalizedMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::GetFileSize)"));
    const int64_t answer = QFileGetFileSize(handle);
    // Must come before the unsigned cast below, where -1 would turn into a huge number and pass
    // for a file over 4 GB. size is left untouched here.
    if (answer < 0)
        return Failure(kResultError,
                       FormatLocalizedMessage("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                              File::GetLastError(), path));
    // A file of exactly 4 GB - 1 bytes also yields 0xFFFFFFFF, but with a plain result, so only
    // the warning code tells the two apart.
    if (static_cast<uint64_t>(answer) >= k4GB) {
        size = 0xFFFFFFFFu;
        return Failure(kResultWarning,
                       FormatLocalizedMessage("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)", path));
    }
    size = static_cast<uint32_t>(answer);
    return InstallerResult{};
}

InstallerResult InstallerFile::Resize(uint32_t size)
{
    if (!IsOpen())
        return Failure(kResultError, FormatLocalizedMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Resize)"));
    bool ok = QFileSetFileSize(handle, size);
    if (ok) {
        // The size is asked for again after the change: it has to be readable and below 4 GB for
        // the call to succeed.
        const int64_t answer = QFileGetFileSize(handle);
        ok = answer >= 0 && static_cast<uint64_t>(answer) < k4GB;
    }
    if (ok) return InstallerResult{};
    return Failure(kResultError,
                   FormatLocalizedMessage("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                                          File::GetLastError(), path, size));
}

InstallerResult InstallerFile::Close()
{
    if (!IsOpen()) return InstallerResult{};
    const bool closed = QFileCloseFile(handle);
    // Read straight after the close, before another call can replace it.
    const uint32_t error = File::GetLastError();
    // Handle and path go even when the close failed, so a later Close, the destructor's included,
    // does nothing instead of using the old handle again. The name moves to closedPath for the
    // message.
    handle = nullptr;
    STL::String closedPath;
    closedPath.swap(path);
    if (closed) return InstallerResult{};
    return Failure(kResultError, FormatLocalizedMessage("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                                        error, closedPath));
}

void InstallerFile::CloseQuietly()
{
    // The path outlives this call, so IsOpen still says true afterwards; the null handle is what
    // makes a second call do nothing.
    if (!IsOpen() || handle == nullptr) return;
    QFileCloseFileDiscardCache(handle);
    handle = nullptr;
}

namespace {

// Selects the bytes EditFinderInfo replaces and the method its messages name.
enum class FinderField { Flags, TypeAndCreator };

// Reads the whole record, changes only the chosen field and writes it all back, so the other bytes
// keep their values. The caller picks the code a failure carries; parameters of the field not
// chosen are ignored.
InstallerResult EditFinderInfo(const STL::String& path, FinderField field, int32_t code, uint16_t flags,
                               uint32_t fileType, uint32_t creator)
{
    const bool isFlags = field == FinderField::Flags;
    const STL::String posix = ToPosixPath(path);
    if (posix.size() + 1 > kPathBufferSize || !Platform::FinderInfoPathExists(posix.c_str())) {
        // errno means something only if the path check ran. An overlong path skips that check, so
        // its error is supplied by hand.
        const int32_t error = posix.size() + 1 > kPathBufferSize ? ENAMETOOLONG : errno;
        return Failure(code, FormatLocalizedMessage(
                                 isFlags ? "{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetFinderFlags/FSPathMakeRef)"
                                         : "{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator/FSPathMakeRef)",
                                 error, posix));
    }
    Platform::FinderInfoRecord record;
    if (!Platform::ReadFinderInfo(posix.c_str(), record))
        return Failure(code, FormatLocalizedMessage(
                                 isFlags ? "{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetFinderFlags)"
                                         : "{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)",
                                 int32_t{errno}, posix));
    // Stores the highest byte first whatever the machine's byte order: 0x01020304 at 4 puts 01,
    // 02, 03, 04 into bytes 4 to 7.
    auto put32 = [&record](std::size_t at, uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) record[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    if (isFlags) {
        // Flags take bytes 8 and 9, high byte first: 0x1234 is stored as 0x12, 0x34.
        record[8] = static_cast<uint8_t>(flags >> 8);
        record[9] = static_cast<uint8_t>(flags);
    } else {
        put32(0, fileType);
        put32(4, creator);
    }
    if (!Platform::WriteFinderInfo(posix.c_str(), record))
        return Failure(code, FormatLocalizedMessage(
                                 isFlags ? "{Error%dWriting%s} {ContactTechSupport} (InstallerFile::SetFinderFlags)"
                                         : "{Error%dWriting%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)",
                                 int32_t{errno}, posix));
    return InstallerResult{};
}

}  // namespace

InstallerResult InstallerFile::SetFinderFlags(uint16_t flags)
{
    if (!IsOpen())
        return Failure(kResultError,
                       FormatLocalizedMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::SetFinderFlags)"));
    // Works through the path, not the open handle; the open check above is what guarantees there
    // is a path.
    return EditFinderInfo(path, FinderField::Flags, kResultError, flags, 0, 0);
}

InstallerResult InstallerFile::SetTypeAndCreator(uint32_t fileType, uint32_t creator)
{
    if (!IsOpen())
        return Failure(kResultError,
                       FormatLocalizedMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)"));
    // A failed edit is only a warning here, while the same failure in SetFinderFlags is an error.
    return EditFinderInfo(path, FinderField::TypeAndCreator, kResultWarning, 0, fileType, creator);
}

InstallerResult InstallerFile::ReadWholeFile(const char* text, Util::Buffer<0, uint8_t>& buffer)
{
    InstallerFile file;
    InstallerResult result = file.Open(text);
    if (!IsFailure(result)) {
        uint32_t size = 0;
        InstallerResult sized = file.GetFileSize(size);
        if (sized.code == kResultWarning && size == 0xFFFFFFFFu) {
            // 4 GB or more cannot be held; reading 4 GB - 1 bytes would pass
            // a cut file off as the whole.
            sized = Failure(kResultError,
                            FormatLocalizedMessage("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::ReadWholeFile)",
                                                   file.path));
        }
        FoldResult(result, std::move(sized));
        if (!IsFailure(result)) {
            buffer.Resize(size);
            // An empty file is a success with an empty buffer, and no read is made.
            if (size != 0) FoldResult(result, file.Read(size, buffer.data));
        }
    }
    // Covers a failed open as well, so neither a partly read file nor the buffer's earlier content
    // is left for the caller.
    if (IsFailure(result)) buffer.Resize(0);
    file.Close();
    return result;
}

}  // namespace Corvalde::Installer
