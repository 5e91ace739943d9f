/*
 * Drives a stack of file layers through its life: built on first use, extended by a pushed layer,
 * torn down by Shutdown. A request travels as an OperationBlock, and the layer that gets it either
 * answers or hands it to the layer beneath. The two slot functions below leave their traces in
 * file-level globals, so a test clears those before it counts. Most tests shut down a Stack of
 * their own, while the last two go through the free functions of Corvalde::File.
 */
#include "Corvalde/Sys/FileStack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "FileTestSupport.h"

namespace File = Corvalde::File;
using File::OperationBlock;
using File::StackLayer;

namespace {

std::atomic<int> gMarkCalls{0};
std::vector<uint32_t> gSeenCodes;

bool MarkPathType(StackLayer*, OperationBlock* block)
{
    ++gMarkCalls;
    block->info->type = 7;
    return true;
}

bool RecordAndPassDown(StackLayer* layer, OperationBlock* block)
{
    gSeenCodes.push_back(block->code);
    return File::PassDown(layer, block);
}

OperationBlock PathTypeBlock(const char* path)
{
    OperationBlock block{};
    block.code = File::kOpGetPathType;
    block.path = path;
    block.info = &block.infoStorage;
    return block;
}

}  // namespace

TEST(FileStack, FirstOperationBuildsPosixOverEmptyAndIsPerformed)
{
    File::Stack stack;
    EXPECT_FALSE(stack.IsBuilt());
    OperationBlock block = PathTypeBlock("/");
    ASSERT_TRUE(stack.Dispatch(&block));
    EXPECT_EQ(block.info->type, File::kPathDirectory);
    ASSERT_TRUE(stack.IsBuilt());
    StackLayer* top = stack.Top();
    EXPECT_EQ(top->identity, &File::PosixLayer);
    ASSERT_NE(top->next, nullptr);
    EXPECT_EQ(top->next->identity, &File::EmptyLayer);
    EXPECT_EQ(top->next->next, nullptr);
    stack.Shutdown();
}

TEST(FileStack, ConcurrentFirstCallsBuildOneStack)
{
    File::Stack stack;
    constexpr int kThreads = 8;
    // The latch holds the threads until all eight have started, so that their first calls overlap
    // while the stack is still unbuilt.
    std::latch start(kThreads);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            OperationBlock block = PathTypeBlock("/");
            if (stack.Dispatch(&block) && block.info->type == File::kPathDirectory) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads);
    // Two layers and no more: a second build on top of the first would leave a third one here.
    EXPECT_EQ(stack.Top()->next->next, nullptr);
    stack.Shutdown();
}

TEST(FileStack, PushFillsEmptySlotsFromTheLayerBeneath)
{
    File::Stack stack;
    // Top also builds a fresh stack. The layer is copied by value, which leaves the comparison
    // below independent of what Push does to the chain.
    StackLayer beneath = *stack.Top();
    StackLayer layerTemplate{};
    layerTemplate.identity = &layerTemplate;
    layerTemplate.slots[File::SlotOf(File::kOpGetPathType)] = &MarkPathType;
    StackLayer* top = stack.Push(layerTemplate);
    EXPECT_EQ(top->identity, &layerTemplate);
    EXPECT_EQ(top->next->identity, &File::PosixLayer);
    for (std::size_t k = 0; k < File::kSlotCount; ++k) {
        if (k != File::SlotOf(File::kOpGetPathType)) {
            EXPECT_EQ(top->slots[k], beneath.slots[k]) << "slot " << k;
        }
    }

    gMarkCalls = 0;
    OperationBlock type = PathTypeBlock("/");
    ASSERT_TRUE(stack.Dispatch(&type));
    EXPECT_EQ(type.info->type, 7u);
    // An empty slot answers exactly as the layer beneath.
    OperationBlock root{};
    root.code = File::kOpGetRootLength;
    root.path = "/Volumes/Disk/x";
    ASSERT_TRUE(stack.Dispatch(&root));
    // The root length includes the slash after the volume name: "/Volumes/" is 9 characters and
    // "Disk/" another 5, which makes 14.
    EXPECT_EQ(root.offset, 14);
    // Operations sent to a given layer bypass the ones above it.
    File::FileInfo info{};
    EXPECT_TRUE(StackLayer::GetFileInfo(top->next, "/", info));
    EXPECT_EQ(info.type, File::kPathDirectory);
    // Still 1 from the dispatch above: the request sent to top->next started beneath MarkPathType.
    EXPECT_EQ(gMarkCalls.load(), 1);
    stack.Shutdown();
}

TEST(FileStack, FullTemplateIsCopiedUnchanged)
{
    File::Stack stack;
    StackLayer layerTemplate{};
    layerTemplate.identity = &layerTemplate;
    for (auto& slot : layerTemplate.slots) slot = &RecordAndPassDown;
    StackLayer* below = stack.Top();
    StackLayer* top = stack.Push(layerTemplate);
    EXPECT_EQ(top->next, below);
    EXPECT_EQ(std::memcmp(top->slots, layerTemplate.slots, sizeof top->slots), 0);
    stack.Shutdown();
}

TEST(FileStack, UnhandledOperationsFail)
{
    File::Stack stack;
    OperationBlock reserved{};
    reserved.code = File::kOpReserved;
    // Cleared first, so that the 9 read back must come from this dispatch.
    File::SetLastError(0);
    EXPECT_FALSE(stack.Dispatch(&reserved));
    EXPECT_EQ(File::GetLastError(), 9u);

    OperationBlock bogus{};
    bogus.code = 10;
    EXPECT_FALSE(stack.Dispatch(&bogus));

    // The empty layer fails everything without recording an error.
    File::SetLastError(0);
    OperationBlock block = PathTypeBlock("/");
    EXPECT_FALSE(File::Dispatch(stack.Top()->next, &block));
    EXPECT_EQ(File::GetLastError(), 0u);
    stack.Shutdown();
}

TEST(FileStack, ShutdownSendsCode120ThenFreesEveryLayer)
{
    File::Stack stack;
    StackLayer layerTemplate{};
    for (auto& slot : layerTemplate.slots) slot = &RecordAndPassDown;
    stack.Push(layerTemplate);
    // Cleared after Push, so that the list holds only what Shutdown sends. The recorder sits in
    // every slot, so no operation could pass the layer unseen.
    gSeenCodes.clear();
    stack.Shutdown();
    EXPECT_EQ(gSeenCodes, std::vector<uint32_t>{File::kOpShutdown});
    EXPECT_EQ(stack.Top(), nullptr);
    OperationBlock block = PathTypeBlock("/");
    // A stack that was shut down is not built again by the next operation, unlike a fresh one.
    EXPECT_FALSE(stack.Dispatch(&block));

    // Shutdown must not build a stack merely to tear it down, yet it still ends it: Top returns
    // null here instead of building.
    File::Stack neverBuilt;
    neverBuilt.Shutdown();
    EXPECT_FALSE(neverBuilt.IsBuilt());
    EXPECT_EQ(neverBuilt.Top(), nullptr);
}

TEST(FileStack, FrontEndCountsAndInfoOnFailure)
{
    FileTest::ScratchFolder dir;
    const std::string path = dir / "f";
    FileTest::WriteRaw(path, "0123456789");
    EXPECT_EQ(File::GetPathType(nullptr), 0u);
    EXPECT_EQ(File::GetPathType((dir / "missing").c_str()), 0u);
    EXPECT_FALSE(File::IsFile(dir.path().c_str()));
    EXPECT_TRUE(File::IsDirectory(dir.path().c_str()));

    File::Handle reader = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::kModeReadExisting, reader));
    char data[4] = {'a', 'b', 'c', 'd'};
    uint32_t count = 4;
    EXPECT_FALSE(File::WriteAt(reader, data, 0, count, 0));
    EXPECT_EQ(count, 4u);  // unchanged on failure
    // System errors are recorded as 100 plus errno; with EBADF being 9 on Linux, that is 109.
    EXPECT_EQ(File::GetLastError(), 100u + EBADF);
    File::Close(reader);

    File::Handle writer = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), 0x1002, writer));
    count = 4;
    EXPECT_FALSE(File::ReadAt(writer, data, 0, count, 0));
    // A failed read sets the count to 0, whereas the failed write above left its 4 alone.
    EXPECT_EQ(count, 0u);
    File::Close(writer);

    // Even a null path yields a readable record, with type and size zero.
    const File::FileInfo* info = File::GetFileInfoPtr(nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, 0u);
    EXPECT_EQ(info->size, 0u);
}

TEST(FileStackDeathTest, AfterShutdownEveryFrontEndFails)
{
    // The statement runs in a child process, so shutting the module down does not spoil the stack
    // for other tests. The child reports through its exit code: 0 only if every call failed.
    EXPECT_EXIT(
        {
            File::ModuleShutdown();
            File::Handle h = nullptr;
            char buffer[64];
            bool allFail = File::GetPathType("/") == 0 && !File::Open("/dev/null", File::kOpenRead, h) &&
                           !File::IsRootedPath("/") && !File::GetWorkingDirectory(buffer, sizeof buffer) &&
                           File::GetFreeSpace("/") == 0 && !File::CreateDirectory("/", true);
            std::_Exit(allFail ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
