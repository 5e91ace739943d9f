// The error handlers: the default one refuses everything; the repair one
// goes on past sector errors and lists them in order.
#include <gtest/gtest.h>

#include <memory>

#include "FileErrorHandler.h"

namespace {

using Corvalde::Quarry::QpkErrorHandler;

// Every answer of a handler except the bad-sector list, in table order.
std::vector<bool> Answers(QpkErrorHandler& handler)
{
    unsigned char byte = 0;
    return {handler.OnOffsetTableError(nullptr),
            handler.OnChecksumTableError(nullptr),
            handler.OnSectorError(7),
            handler.OnRawReadError(nullptr, &byte, 1ull << 40, 1),
            handler.OnFileReadError(nullptr, &byte, 0, 1),
            handler.OnFileWriteError(nullptr, &byte, 0, 1)};
}

TEST(QuarryErrorHandler, DefaultHandlerRefusesEveryError)
{
    std::unique_ptr<QpkErrorHandler> handler(Corvalde::Quarry::NewErrorHandler(0));
    EXPECT_EQ(Answers(*handler), std::vector<bool>(6, false));
    std::vector<uint32_t> sectors{1};
    EXPECT_FALSE(handler->GetBadSectors(sectors));
    EXPECT_EQ(sectors, std::vector<uint32_t>{1});
}

TEST(QuarryErrorHandler, RepairHandlerGoesOnPastSectorErrorsOnly)
{
    std::unique_ptr<QpkErrorHandler> handler(Corvalde::Quarry::NewErrorHandler(0x800));
    ASSERT_NE(dynamic_cast<Corvalde::Quarry::QpkRepairErrorHandler*>(handler.get()), nullptr);
    std::vector<uint32_t> sectors{99};
    EXPECT_TRUE(handler->GetBadSectors(sectors));
    EXPECT_TRUE(sectors.empty());
    EXPECT_EQ(Answers(*handler), (std::vector<bool>{false, false, true, false, false, false}));
    EXPECT_TRUE(handler->OnSectorError(3));
    EXPECT_TRUE(handler->OnSectorError(7));
    EXPECT_TRUE(handler->GetBadSectors(sectors));
    EXPECT_EQ(sectors, (std::vector<uint32_t>{7, 3, 7}));
}

}  // namespace
