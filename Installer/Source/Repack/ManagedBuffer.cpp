#include "Repack/ManagedBuffer.h"

#include "Corvalde/Sys/Memory.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {

ManagedBuffer<0>::~ManagedBuffer()
{
    // Before the bytes: the Buffer base is destroyed after this body.
    ReleaseHandle();
}

void ManagedBuffer<0>::AttachHandle(QFileHandle* file)
{
    ReleaseHandle();
    if (QFileGetUnit(file) == nullptr) return;
    auto* holder = static_cast<QFileHandle*>(CORVALDE_ALLOC(sizeof(QFileHandle)));
    holder->unit = nullptr;
    QFileCopyFileRef(holder, file);
    handle = holder;
}

void ManagedBuffer<0>::ReleaseHandle()
{
    if (handle == nullptr) return;
    // Releases the unit and frees the holder.
    QFileCloseFile(handle);
    handle = nullptr;
}

}  // namespace Corvalde::Installer
