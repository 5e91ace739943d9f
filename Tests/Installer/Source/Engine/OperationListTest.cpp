/*
 * Checks that clearing the operation list deletes its operations in the order they were added,
 * passes over null entries and resets the disk space total. Counted writes its id to the globals
 * from its destructor, which lets the test see both the deletions and their order.
 */
#include "Engine/OperationList.h"

#include <gtest/gtest.h>

#include "Engine/FileOperation.h"

namespace Corvalde::Installer {
namespace {

int g_deleted[4];
int g_deletedCount = 0;
class Counted : public FileOperation {
public:
    explicit Counted(int id) : id_(id) {}
    ~Counted() override { g_deleted[g_deletedCount++] = id_; }
    InstallerResult Validate() override { return {}; }
    InstallerResult Execute() override { return {}; }

private:
    int id_;
};

TEST(EngineOperationList, ClearDeletesInOrderSkippingNulls)
{
    OperationList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.totalDiskSpace, 0u);
    list.Add(new Counted(1));
    list.Add(nullptr);
    list.Add(new Counted(2));
    list.totalDiskSpace = 1ull << 40;
    EXPECT_FALSE(list.IsEmpty());
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.totalDiskSpace, 0u);
    ASSERT_EQ(g_deletedCount, 2);
    EXPECT_EQ(g_deleted[0], 1);
    EXPECT_EQ(g_deleted[1], 2);
}

}  // namespace
}  // namespace Corvalde::Installer
