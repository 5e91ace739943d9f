// The archive library's last error: a code per thread, read by
// QFileGetLastError right after a failing call, and the error names used in
// the texts that failing calls push onto the thread's error chain (module 4).
//
// The code is kept per thread: job workers read archives at the same time,
// and each caller must see the code of its own call.
#pragma once

#include <cstdint>

namespace Corvalde::Quarry {

enum QFileErrorCode : uint32_t {
    QFILE_ERROR_FILE_NOT_FOUND = 2,
    QFILE_ERROR_ACCESS_DENIED = 5,
    QFILE_ERROR_INVALID_HANDLE = 6,
    QFILE_ERROR_END_OF_FILE = 38,
    QFILE_ERROR_INVALID_PARAMETER = 87,
    QFILE_ERROR_CANNOT_CREATE_UNIT = 104,
    QFILE_ERROR_NOT_ARCHIVE = 108,
    QFILE_ERROR_INVALID_PARAMETERS = 110,
    QFILE_ERROR_MEDIA_ERROR = 131,
    QFILE_ERROR_BAD_PATHNAME = 161,
    QFILE_ERROR_FILE_INVALID = 1006,
    QFILE_ERROR_NOT_AUTHENTICATED = 1244,
    QFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
    QFILE_ERROR_COPY_READ_FAILED = 2002,
    QFILE_ERROR_COPY_WRITE_FAILED = 2003,
    QFILE_ERROR_COPY_CLOSE_FAILED = 2004,
};

// The name of a code as the texts spell it; "" for codes without one.
const char* QFileErrorName(uint32_t code);

void SetLastError(uint32_t code);
// Sets the code and pushes the formatted text with that code and module 4.
void SetLastErrorText(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Corvalde::Quarry

uint32_t QFileGetLastError();
