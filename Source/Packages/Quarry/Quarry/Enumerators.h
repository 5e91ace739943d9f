// Enumerators: the files, implied folders and delete markers under one
// folder (the mask) of an archive, or of a folder archive on disk.
//
// Flags: 0x1 the whole subtree, 0x2 files, 0x4 folders, 0x8 delete markers,
// 0x10 block order. Next statuses: 0 end, 1 end with an incomplete listfile,
// 2 a file, 3 a folder, 4 a delete marker, 6 a name that did not fit the
// buffer (written cut; the enumeration is over). Names are relative to the
// mask, with '\' separators.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Corvalde/Sys/String.h"
#include "Quarry/Archive.h"

namespace Corvalde::Quarry {

enum EnumeratorFlags : uint32_t {
    kEnumRecursive = 0x1,
    kEnumFiles = 0x2,
    kEnumFolders = 0x4,
    kEnumDeleteMarkers = 0x8,
    kEnumBlockOrder = 0x10,
};

enum EnumeratorStatus : int32_t {
    kEnumEnd = 0,
    kEnumEndIncomplete = 1,
    kEnumFile = 2,
    kEnumFolder = 3,
    kEnumDeleteMarker = 4,
    kEnumNameTooLong = 6,
};

class Enumerator {
public:
    // Takes over the caller's reference on archive.
    Enumerator(Archive* archive, uint32_t flags, std::string mask);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Begin() = 0;
    virtual int32_t Next(char* buffer, uint32_t size) = 0;

protected:
    // Writes text cut to size - 1 and NUL-terminated; false when it was cut.
    static bool Emit(const std::string& text, char* buffer, uint32_t size);

    Archive* archive_;
    uint32_t flags_;
    std::string mask_;  // '\' separators, ending in '\' unless empty
};

class QPKEnumerator : public Enumerator {
public:
    QPKEnumerator(Archive* archive, uint32_t flags, std::string mask);
    ~QPKEnumerator() override;
    bool Begin() override;
    int32_t Next(char* buffer, uint32_t size) override;

protected:
    // What one name of the walk gives: a status to report (the name to
    // write in `text`), or -1 to pass over it. `stay` keeps the cursor on
    // the name (a folder of it was reported).
    int32_t Consider(const std::string& name, std::string& text, bool& stay, uint32_t searchFlags);
    int32_t EndStatus() const { return listfileComplete_ ? kEnumEnd : kEnumEndIncomplete; }

    bool listfileComplete_ = false;
    bool acquired_ = false;
    bool ended_ = false;
    // The cursor: the name it stands on (resumed with lower_bound, so names
    // added or removed meanwhile never invalidate it), or the start.
    bool atStart_ = true;
    bool inclusive_ = true;
    std::string cursor_;
    std::set<std::string, Corvalde::STL::CaseInsensitive> reported_;
};

class QPKEnumeratorBlockOrder : public QPKEnumerator {
public:
    using QPKEnumerator::QPKEnumerator;
    bool Begin() override;
    int32_t Next(char* buffer, uint32_t size) override;

private:
    std::vector<std::pair<std::string, uint32_t>> entries_;
    std::size_t next_ = 0;
};

class OnDiskEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    bool Begin() override;
    int32_t Next(char* buffer, uint32_t size) override;

    // Adds the entries of one folder (relative name, '\' separators) to
    // the lists; links are listed as files only when they lead to a file,
    // and never descended into.
    bool List(const std::string& relative);

private:
    std::string base_;  // the folder, as a path
    std::vector<std::string> files_;
    std::vector<std::string> folders_;
    std::size_t nextFile_ = 0;
    std::size_t nextFolder_ = 0;
    bool ended_ = false;
};

}  // namespace Corvalde::Quarry

bool QFileOpenArchiveEnumerator(ArchiveHandle handle, const char* mask, uint32_t flags,
                                Corvalde::Quarry::Enumerator** out);
int32_t QFileEnumeratorNext(Corvalde::Quarry::Enumerator* enumerator, char* buffer, uint32_t size);
bool QFileCloseEnumerator(Corvalde::Quarry::Enumerator* enumerator);
