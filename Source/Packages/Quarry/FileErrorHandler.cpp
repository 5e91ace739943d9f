// The file error handlers of archived units.
//
// 1. The default handler refuses every error, so each failure reaches the
//    caller unchanged.
// 2. The repair handler accepts sector errors only, recording each sector,
//    and hands the list out; every other error is refused as by default.
#include "FileErrorHandler.h"

namespace Corvalde::Quarry {

QpkErrorHandler::~QpkErrorHandler() = default;
bool QpkErrorHandler::OnOffsetTableError(IOUnit*) { return false; }
bool QpkErrorHandler::OnChecksumTableError(IOUnit*) { return false; }
bool QpkErrorHandler::OnSectorError(uint32_t) { return false; }
bool QpkErrorHandler::OnRawReadError(IOUnit*, void*, uint64_t, uint32_t) { return false; }
bool QpkErrorHandler::OnFileReadError(IOUnit*, void*, uint64_t, uint32_t) { return false; }
bool QpkErrorHandler::OnFileWriteError(IOUnit*, const void*, uint64_t, uint32_t) { return false; }
bool QpkErrorHandler::GetBadSectors(std::vector<uint32_t>&) { return false; }

bool QpkRepairErrorHandler::OnSectorError(uint32_t sector)
{
    badSectors_.push_back(sector);
    return true;
}

bool QpkRepairErrorHandler::GetBadSectors(std::vector<uint32_t>& out)
{
    out = badSectors_;
    return true;
}

QpkErrorHandler* NewErrorHandler(uint32_t openFlags)
{
    if (openFlags & 0x800) return new QpkRepairErrorHandler;
    return new QpkErrorHandler;
}

}  // namespace Corvalde::Quarry
