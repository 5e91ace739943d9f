/*
 * Closes the owned handle once: on Close, on reuse of the slot or on destruction.
 */
#include "Repack/HQFileJobData.h"

#include "Quarry/QFile.h"

namespace Corvalde::Installer {

HQFileJobData::~HQFileJobData()
{
    if (handle != nullptr) QFileCloseFile(handle);
}

QFileHandle** HQFileJobData::GetHandleSlot()
{
    Close();
    return &handle;
}

void HQFileJobData::Close()
{
    if (handle != nullptr) QFileCloseFile(handle);
    // Keeps the destructor from closing it again.
    handle = nullptr;
}

}  // namespace Corvalde::Installer
