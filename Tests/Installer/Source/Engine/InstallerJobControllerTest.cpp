#include "Engine/InstallerJobController.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/System.h"

namespace Corvalde::Installer {
namespace {

using Jobs::MakeType;

// Records the thread count of every pool it is asked to make.
class RecordingController : public InstallerJobController {
public:
    Jobs::WorkerPool* CreateWorkerPool(uint32_t threadCount) override
    {
        threadCounts.push_back(threadCount);
        return InstallerJobController::CreateWorkerPool(threadCount);
    }

    std::vector<uint32_t> threadCounts;
};

// A job of a given type that, once started, waits until the gate opens.
class GatedJob : public Jobs::Job {
public:
    GatedJob(uint32_t type, std::latch* gate, std::atomic<int>* runs) : Job(0), type_(type), gate_(gate), runs_(runs)
    {
    }
    bool Execute() override
    {
        if (gate_ != nullptr) gate_->wait();
        ++*runs_;
        return true;
    }
    uint32_t GetType() override { return type_; }

private:
    uint32_t type_;
    std::latch* gate_;
    std::atomic<int>* runs_;
};

// Opens the gate and runs the controller dry, at the latest when it goes,
// so that a test failing early does not leave the pools waiting.
class Drain {
public:
    Drain(Jobs::JobController& controller, std::latch& gate) : controller_(controller), gate_(gate) {}
    ~Drain() { Open(); }
    void Open()
    {
        if (!open_) gate_.count_down();
        open_ = true;
        while (controller_.Update()) std::this_thread::yield();
    }

private:
    Jobs::JobController& controller_;
    std::latch& gate_;
    bool open_ = false;
};

TEST(EngineInstallerJobController, ThreePoolsAreMadeOnceInReadCpuWriteOrder)
{
    RecordingController controller;
    EXPECT_FALSE(controller.IsConfigured());
    EXPECT_EQ(controller.GetLargestBacklog(), 0);
    EXPECT_EQ(controller.GetLowMark(), 0);
    EXPECT_EQ(controller.GetHighMark(), 0);

    controller.ConfigureJobQueues();
    const auto compute = static_cast<uint32_t>(std::max<int64_t>(1, int64_t{System::GetProcessorCount()} - 2));
    EXPECT_EQ(controller.threadCounts, (std::vector<uint32_t>{1, compute, 1}));
    EXPECT_EQ(controller.GetPoolCount(), 3u);
    EXPECT_EQ(controller.GetReadPool(), 0u);
    EXPECT_EQ(controller.GetCpuPool(), 1u);
    EXPECT_EQ(controller.GetWritePool(), 2u);
    EXPECT_TRUE(controller.IsConfigured());

    // A later run keeps the pools and makes cancelled ones take work again.
    controller.Abort();
    std::atomic<int> runs{0};
    ASSERT_TRUE(controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new GatedJob(MakeType("writ"), nullptr, &runs))));
    controller.Update();
    EXPECT_EQ(controller.GetPendingCount(2), 1u) << "a cancelled pool starts nothing";
    controller.ConfigureJobQueues();
    EXPECT_EQ(controller.threadCounts.size(), 3u);
    EXPECT_EQ(controller.GetPoolCount(), 3u);
    while (controller.Update()) std::this_thread::yield();
    EXPECT_EQ(runs.load(), 1);
}

TEST(EngineInstallerJobController, TypeCodesGoToTheirPools)
{
    InstallerJobController controller;
    controller.ConfigureJobQueues();
    struct Case {
        uint32_t type;
        uint32_t pool;
    };
    // Codes without a mapping ("psup", the patch set-up job) go to pool 0.
    const Case cases[] = {{MakeType("read"), 0}, {MakeType("dcmp"), 1}, {MakeType("cmpr"), 1},
                          {MakeType("ptch"), 1}, {MakeType("ogwa"), 1}, {MakeType("blke"), 1},
                          {MakeType("writ"), 2}, {MakeType("psst"), 2}, {MakeType("cppt"), 2},
                          {MakeType("psup"), 0}, {MakeType("WRIT"), 0}};
    std::atomic<int> runs{0};
    for (const Case& c : cases) {
        char name[5];
        ASSERT_TRUE(controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new GatedJob(c.type, nullptr, &runs))));
        for (uint32_t pool = 0; pool < 3; ++pool)
            EXPECT_EQ(controller.GetPendingCount(pool), pool == c.pool ? 1u : 0u)
                << Jobs::TypeText(c.type, name) << " pool " << pool;
        // Nothing starts before Update, so the next case sees empty pools.
        controller.CancelAll();
        controller.ResetQueues();
    }

    // A write job runs on the write pool's worker.
    std::latch gate{1};
    Drain drain(controller, gate);
    ASSERT_TRUE(controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new GatedJob(MakeType("writ"), &gate, &runs))));
    controller.Update();
    EXPECT_EQ(controller.GetRunningCount(2), 1u);
    EXPECT_EQ(controller.GetRunningCount(0) + controller.GetRunningCount(1), 0u);
}

TEST(EngineInstallerJobController, RefusedLimitsKeepTheOldMarks)
{
    InstallerJobController controller;
    ASSERT_TRUE(controller.SetQueueLimits(50, 200));
    struct Case {
        int32_t low;
        int32_t high;
        bool accepted;
    };
    const Case cases[] = {{-1, 10, false}, {10, -1, false}, {201, 200, false}, {-5, -1, false},
                          {7, 7, true},    {0, 0, true},    {50, 200, true}};
    int32_t low = 50;
    int32_t high = 200;
    for (const Case& c : cases) {
        EXPECT_EQ(controller.SetQueueLimits(c.low, c.high), c.accepted) << c.low << "," << c.high;
        if (c.accepted) {
            low = c.low;
            high = c.high;
        }
        EXPECT_EQ(controller.GetLowMark(), low);
        EXPECT_EQ(controller.GetHighMark(), high);
    }
}

TEST(EngineInstallerJobController, MarksCompareTheLargestBacklogOfThePools)
{
    InstallerJobController controller;
    controller.ConfigureJobQueues();
    ASSERT_TRUE(controller.SetQueueLimits(2, 4));
    std::latch gate{1};
    std::atomic<int> runs{0};
    Drain drain(controller, gate);
    // The write worker takes the first job and holds it; the rest wait.
    auto queue = [&](const char (&type)[5], int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new GatedJob(MakeType(type), &gate, &runs))));
    };
    queue("writ", 1);
    controller.Update();
    ASSERT_EQ(controller.GetRunningCount(2), 1u);
    // One read job waits too (no Update starts it): the marks look at the
    // largest backlog, not at the sum.
    queue("read", 1);

    struct Step {
        int more;  // further write jobs
        int32_t backlog;
        bool above;
        bool below;
    };
    const Step steps[] = {{1, 1, false, true}, {1, 2, false, true}, {1, 3, false, false},
                          {1, 4, false, false}, {1, 5, true, false}};
    for (const Step& step : steps) {
        queue("writ", step.more);
        EXPECT_EQ(controller.GetLargestBacklog(), step.backlog);
        EXPECT_EQ(controller.IsAboveHighWaterMark(), step.above) << step.backlog;
        EXPECT_EQ(controller.IsBelowLowWaterMark(), step.below) << step.backlog;
    }
    queue("dcmp", 6);
    EXPECT_EQ(controller.GetLargestBacklog(), 6) << "the CPU pool's backlog counts as well";
    // Once the gate opens the backlog drains back below the low mark.
    drain.Open();
    EXPECT_TRUE(controller.IsBelowLowWaterMark());
    EXPECT_EQ(controller.GetLargestBacklog(), 0);
    EXPECT_EQ(runs.load(), 13);
}

}  // namespace
}  // namespace Corvalde::Installer
