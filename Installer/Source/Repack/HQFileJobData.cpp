#include "Repack/HQFileJobData.h"

#include "Quarry/QFile.h"

namespace Corvalde::Installer {

HQFileJobData::~HQFileJobData()
{
    if (handle != nullptr) QFileCloseFile(handle);
}

QFileHandle** HQFileJobData::GetHandleSlot()
{
    if (handle != nullptr) QFileCloseFile(handle);
    handle = nullptr;
    return &handle;
}

}  // namespace Corvalde::Installer
