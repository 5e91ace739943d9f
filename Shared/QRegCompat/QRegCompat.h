// Settings kept in the shape of a registry: values (number, string, byte
// data) addressed by a key, a value name and root flags, stored in small
// text preference files, one per root and first key component.
//
// Roots, by the flags (tested in this order): bit value 2 "Nexlink" and bit
// value 4 "Local Machine", both below the machine-wide shared folder (its
// sub-folders "Nexlink" and "Corvalde"); otherwise "Current User" in the
// user's preferences folder. A file is read the first time one of its values
// is asked for; values stay in memory and QRegFlush writes them all back.
//
// Every function takes one lock, so any thread may call them. Keys whose
// first component holds a "/", and keys or names whose value path (root,
// key and name joined by backslashes) or file path would not fit 1024
// bytes, are refused. A root whose folder cannot be found is refused too.
#pragma once

#include <cstdint>

constexpr uint32_t kQRegCurrentUser = 1;
constexpr uint32_t kQRegNexlink = 2;
constexpr uint32_t kQRegLocalMachine = 4;

// False for an empty key or name; otherwise the value is replaced.
bool QRegSaveValue(const char* key, const char* name, uint32_t flags, int32_t value);
bool QRegSaveString(const char* key, const char* name, uint32_t flags, const char* text);
bool QRegSaveData(const char* key, const char* name, uint32_t flags, const void* bytes, uint32_t count);

// False for an empty key or name, a missing value or a value of another
// type; out-parameters are then left as they were.
bool QRegLoadValue(const char* key, const char* name, uint32_t flags, int32_t* value);
// Copies at most size - 1 characters and always terminates (size > 0).
bool QRegLoadString(const char* key, const char* name, uint32_t flags, char* buffer, uint32_t size);
// With a buffer and a size above 0: copies min(stored, size) bytes and
// reports the count copied. Otherwise copies nothing and reports the stored
// count. count may be null.
bool QRegLoadData(const char* key, const char* name, uint32_t flags, void* buffer, uint32_t size,
                  uint32_t* count);
// Byte data holding an alias record, resolved to the path of what exists
// there. False when any step fails or the path does not fit the buffer
// (which is then empty).
bool QRegLoadAliasPath(const char* key, const char* name, uint32_t flags, char* path, uint32_t size);

// Marks a value deleted when it is in memory; no file is read, so a value
// never loaded stays in its file. True.
bool QRegDeleteValue(const char* key, const char* name, uint32_t flags);
// Marks every value in memory below the key deleted; false for an empty key.
bool QRegDeleteKey(const char* key, uint32_t flags);

// Writes every file whose values are in memory, each through a new file
// renamed over the old one, so a failed write keeps the old file. A file all
// of whose values were deleted is removed. Then forgets every value, so that
// later reads go back to the files.
void QRegFlush();

// Where the store's log lines go (one line each, no line feed); null
// restores the core log.
void QRegSetLogSink(void (*sink)(const char* line));
