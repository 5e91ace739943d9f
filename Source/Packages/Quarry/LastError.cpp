// The archive library's last error, one word per thread.
#include "Quarry/LastError.h"

#include <cstdarg>
#include <cstdio>

#include "Corvalde/Sys/Error.h"

namespace Corvalde::Quarry {
namespace {

// Records archive failures per thread: both setters overwrite the calling thread's code, and
// QFileGetLastError reads it back without clearing it, so a code stays until the next one is
// stored on that thread. SetLastErrorText also hands a formatted message to Error::Push.
thread_local uint32_t lastError = 0;

struct ErrorName {
    uint32_t code;
    const char* name;
};

// A code without a row here makes QFileErrorName return its fallback, so a new code needs a row
// too.
constexpr ErrorName kErrorNames[] = {
    {QFILE_ERROR_FILE_NOT_FOUND, "QFILE_ERROR_FILE_NOT_FOUND"},
    {QFILE_ERROR_INVALID_HANDLE, "QFILE_ERROR_INVALID_HANDLE"},
    {QFILE_ERROR_NOT_ARCHIVE, "QFILE_ERROR_NOT_ARCHIVE"},
    {QFILE_ERROR_INVALID_PARAMETERS, "QFILE_ERROR_INVALID_PARAMETERS"},
    {QFILE_ERROR_BAD_PATHNAME, "QFILE_ERROR_BAD_PATHNAME"},
    {QFILE_ERROR_FILE_INVALID, "QFILE_ERROR_FILE_INVALID"},
    {QFILE_ERROR_NOT_AUTHENTICATED, "QFILE_ERROR_NOT_AUTHENTICATED"},
    {QFILE_ERROR_CANNOT_CREATE_COPY_FILE, "QFILE_ERROR_CANNOT_CREATE_COPY_FILE"},
    {QFILE_ERROR_COPY_READ_FAILED, "QFILE_ERROR_COPY_READ_FAILED"},
    {QFILE_ERROR_COPY_WRITE_FAILED, "QFILE_ERROR_COPY_WRITE_FAILED"},
    {QFILE_ERROR_COPY_CLOSE_FAILED, "QFILE_ERROR_COPY_CLOSE_FAILED"},
};

}  // namespace

const char* QFileErrorName(uint32_t code)
{
    for (const ErrorName& e : kErrorNames)
        if (e.code == code) return e.name;
    // An unlisted code gives an empty string, not null, so callers can print the result unchecked.
    return "";
}

void SetLastError(uint32_t code) { lastError = code; }

void SetLastErrorText(uint32_t code, const char* format, ...)
{
    lastError = code;
    char text[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts longer messages to 2047 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Error::Push(code, text, Error::kModuleArchive);
}

}  // namespace Corvalde::Quarry

uint32_t QFileGetLastError() { return Corvalde::Quarry::lastError; }
