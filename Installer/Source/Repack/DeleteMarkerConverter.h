// The "deletemarker" converter: a marker in the target archive that hides
// the member of that name in the archives below it. Only an archive target
// takes one.
#pragma once

#include "Repack/Converter.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

class DeleteMarkerConverter : public Converter {
public:
    // A marker that cannot be made is tried once more after the member of
    // that name is removed; only the second failure is reported.
    InstallerResult Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackProgress& progress) override;
    // Written on the install thread: the jobs are drained first.
    uint32_t GetJobSyncFlags() override { return kJobSyncBefore; }
    bool AcceptsInputCount(int32_t count) override { return count == 0; }

protected:
    // The archive library's calls; tests replace them.
    virtual bool CreateDeleteMarker(Quarry::Archive* archive, const char* name);
    virtual void RemoveMember(Quarry::Archive* archive, const char* name);
};

}  // namespace Corvalde::Installer
