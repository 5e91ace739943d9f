// The repack target of a write job and the item handle that its Open
// returned. The target is not owned (it lives until the engine has waited
// for every job of its block), and the record does not close the item:
// the write job closes or aborts it.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Jobs.h"
#include "Engine/InstallerResult.h"

struct QFileHandle;

namespace Corvalde::Installer {

class RepackTarget;

class RepackTargetData : public Jobs::JobData {
public:
    explicit RepackTargetData(RepackTarget* target) : target(target) {}
    ~RepackTargetData() override = default;

    RepackTarget* GetTarget() const { return target; }
    // Null until Open made an item, and again once it was closed.
    QFileHandle* GetFile() const { return file; }
    // The target's Open with flags 0x400; the handle is kept whatever the
    // result, so that a warned item can still be aborted.
    InstallerResult Open(const char* name, const char* sourceName, uint32_t size, const char* options);
    // Forgets the handle once the item was closed or aborted.
    void ForgetFile() { file = nullptr; }

private:
    RepackTarget* target;
    QFileHandle* file = nullptr;
};

}  // namespace Corvalde::Installer
