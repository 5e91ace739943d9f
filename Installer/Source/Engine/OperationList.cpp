/*
 * Takes over operations by pointer and deletes them in Clear, so each must come from new and be
 * added once.
 */
#include "Engine/OperationList.h"

#include "Engine/FileOperation.h"

namespace Corvalde::Installer {

OperationList::~OperationList() { Clear(); }

void OperationList::Add(FileOperation* operation) { operations.push_back(operation); }

void OperationList::Clear()
{
    for (FileOperation* operation : operations) delete operation;
    operations.clear();
    totalDiskSpace = 0;
}

}  // namespace Corvalde::Installer
