// An open archive-library file handle carried between jobs: an archived
// member, or a compressor handle of the target archive. The record owns
// the handle and closes it when the last reference goes.
#pragma once

#include "Corvalde/Sys/Jobs.h"

struct QFileHandle;

namespace Corvalde::Installer {

class HQFileJobData : public Jobs::JobData {
public:
    explicit HQFileJobData(QFileHandle* handle = nullptr) : handle(handle) {}
    ~HQFileJobData() override;

    QFileHandle* GetHandle() const { return handle; }
    // For the calls that open straight into the record; closes what the
    // slot held.
    QFileHandle** GetHandleSlot();
    // Closes the handle now; the record stays empty.
    void Close();

private:
    QFileHandle* handle;
};

}  // namespace Corvalde::Installer
