/*
 * Exercises single jobs and the graph that links them, on the test's own thread. A job collects
 * data in its input slots, is ready once they are filled, and hands its output to one slot of its
 * successor through PassOutput. A graph takes jobs first and connections second; Validate then
 * checks the whole, and Connect turns the connections into successor links. Jobs and data are
 * reference counted, so the shared fixture also checks after each test that nothing is left alive.
 */
#include "Corvalde/Sys/Jobs.h"

#include <gtest/gtest.h>

#include "TestJobs.h"

namespace {

using Corvalde::Jobs::JobGraph;
using Corvalde::Jobs::TypeText;
using TestJobs::Job;
using TestJobs::JobData;
using TestJobs::MakeType;
using TestJobs::RefPtr;
using TestJobs::TestJob;
using TestJobs::Value;

class JobsTest : public testing::Test {
protected:
    void TearDown() override
    {
        // The locals of the test body are gone by now, so a count above zero means that some
        // reference is still held, for example by two jobs that are each other's successor.
        EXPECT_EQ(TestJobs::g_jobsAlive, 0);
        EXPECT_EQ(TestJobs::g_dataAlive, 0);
    }
    RefPtr<Job> Make(int id, int32_t inputs, bool fail = false)
    {
        return RefPtr<Job>(new TestJob(log, id, MakeType("test"), inputs, fail));
    }
    TestJobs::Log log;
};

TEST_F(JobsTest, TypeCodesSpellTheirLettersBigEndian)
{
    static_assert(MakeType("read") == 0x72656164u);
    char text[5];
    EXPECT_STREQ(TypeText(MakeType("dcmp"), text), "dcmp");
    // The bytes are 0x41, 0x00, 0x01 and 0x42; the two that do not print come out as question
    // marks.
    EXPECT_STREQ(TypeText(0x41000142u, text), "A??B");
}

TEST_F(JobsTest, NewJobClampsItsInputCountAndStartsSucceeded)
{
    RefPtr<Job> six = Make(1, 6);
    EXPECT_EQ(six->GetInputCount(), 4);
    EXPECT_EQ(Make(2, -1)->GetInputCount(), 0);
    EXPECT_TRUE(six->GetSucceeded());
    EXPECT_FALSE(six->GetInputFailed());
    EXPECT_FALSE(six->GetRunInline());
    EXPECT_EQ(six->GetSuccessorSlot(), 0);
    EXPECT_EQ(six->GetSuccessor(), nullptr);
    EXPECT_FALSE(six->SetInput(4, nullptr));
    EXPECT_FALSE(six->SetInput(-1, nullptr));
}

TEST_F(JobsTest, ReadyOnceEveryUsedSlotIsFilled)
{
    RefPtr<Job> job = Make(1, 2);
    EXPECT_FALSE(job->IsReady());
    job->SetInput(0, new Value(1));
    EXPECT_FALSE(job->IsReady());
    job->SetInput(1, new Value(2));
    EXPECT_TRUE(job->IsReady());
    job->SetInput(1, new Value(3));  // the previous data is dropped
    EXPECT_EQ(TestJobs::g_dataAlive, 2);
    EXPECT_TRUE(Make(2, 0)->IsReady());
}

TEST_F(JobsTest, DestroyingAJobReleasesInputsOutputAndSuccessor)
{
    RefPtr<Job> job = Make(1, 1);
    job->SetInput(0, new Value(1));
    job->SetOutput(new Value(2));
    // The temporary RefPtr dies at the end of this statement, so job 2 lives on only through the
    // reference that SetSuccessor took.
    job->SetSuccessor(Make(2, 1).Get(), 0);
    EXPECT_EQ(TestJobs::g_jobsAlive, 2);
    job.Reset();
    // TearDown checks that nothing is left.
}

TEST_F(JobsTest, PassOutputMovesTheOutputOfASucceededJob)
{
    RefPtr<Job> first = Make(1, 0);
    RefPtr<Job> second = Make(2, 2);
    second->SetInput(0, new Value(5));
    first->SetSuccessor(second.Get(), 1);
    ASSERT_TRUE(first->Execute());
    JobData* output = first->GetOutput();
    ASSERT_NE(output, nullptr);

    RefPtr<Job> next = Job::PassOutput(first.Get());
    EXPECT_EQ(next, second);
    EXPECT_EQ(first->GetOutput(), nullptr);
    EXPECT_EQ(second->GetInput(1), output);
    // A count of 1 shows that the data was moved, not shared: the slot of the second job is its
    // one holder.
    EXPECT_EQ(output->GetReferenceCount(), 1);
    EXPECT_TRUE(second->IsReady());
    EXPECT_FALSE(second->GetInputFailed());
}

TEST_F(JobsTest, PassOutputOfAFailedJobGivesAPlaceholderAndTheFailedFlag)
{
    RefPtr<Job> first = Make(1, 0, true);
    RefPtr<Job> second = Make(2, 1);
    first->SetSuccessor(second.Get(), 0);
    // PassOutput receives nothing but the job, so the caller must first record the result of
    // Execute in it. The test above can skip this because a new job starts as succeeded.
    first->SetSucceeded(first->Execute());
    EXPECT_FALSE(first->GetSucceeded());

    RefPtr<Job> next = Job::PassOutput(first.Get());
    ASSERT_EQ(next, second);
    EXPECT_TRUE(second->IsReady());
    EXPECT_TRUE(second->GetInputFailed());
    ASSERT_NE(second->GetInput(0), nullptr);
    EXPECT_EQ(dynamic_cast<Value*>(second->GetInput(0)), nullptr);  // a bare JobData

    // A succeeded job without an output fails its successor the same way.
    RefPtr<Job> silent = Make(3, 0);
    RefPtr<Job> after = Make(4, 1);
    silent->SetSuccessor(after.Get(), 0);
    Job::PassOutput(silent.Get());
    EXPECT_TRUE(after->GetInputFailed());

    EXPECT_FALSE(Job::PassOutput(second.Get()));  // no successor
    second->SetSuccessor(first.Get(), 4);
    EXPECT_FALSE(Job::PassOutput(second.Get()));  // slot not below 4
    // Takes back the link to the first job: two jobs left pointing at each other would keep both
    // alive and fail the counts in TearDown.
    second->SetSuccessor(nullptr, 0);
}

TEST_F(JobsTest, GraphRefusesConnectionsThatBreakTheRules)
{
    JobGraph graph;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(graph.AddJob(Make(i, 2)), i);
    EXPECT_EQ(graph.AddJob(RefPtr<Job>()), -1);
    graph.GetJob(3)->SetInput(1, new Value(1));
    // This accepted connection uses up job 0 as a source and slot 0 of job 2, which the first two
    // cases below run into.
    ASSERT_TRUE(graph.AddConnection(0, 2, 0));

    struct Case {
        int32_t from, to, slot;
        const char* why;
    } cases[] = {
        {0, 1, 0, "the source feeds a job already"},
        {1, 2, 0, "the slot is fed already"},
        {1, 3, 1, "the slot was set beforehand"},
        {1, 2, 2, "the slot is not below the input count"},
        {1, 2, -1, "negative slot"},
        {-1, 2, 1, "no such source"},
        {1, 4, 0, "no such target"},
    };
    for (const Case& c : cases) EXPECT_FALSE(graph.AddConnection(c.from, c.to, c.slot)) << c.why;
    EXPECT_EQ(graph.GetConnectionCount(), 1u);
    // Job 1 was the source in most of the refused cases; that it still connects shows that a
    // refusal leaves no trace.
    EXPECT_TRUE(graph.AddConnection(1, 2, 1));
    EXPECT_FALSE(graph.GetJob(4));
    EXPECT_FALSE(graph.GetJob(-1));
}

TEST_F(JobsTest, GraphWithALoopFailsValidation)
{
    JobGraph graph;
    graph.AddJob(Make(0, 1));
    graph.AddJob(Make(1, 1));
    ASSERT_TRUE(graph.AddConnection(0, 1, 0));
    ASSERT_TRUE(graph.AddConnection(1, 0, 0));
    // AddConnection accepts a loop, so Validate has to find it. Connect is not called here, since
    // successor links around a loop would keep the jobs alive.
    EXPECT_FALSE(graph.Validate());

    JobGraph self;
    self.AddJob(Make(2, 1));
    ASSERT_TRUE(self.AddConnection(0, 0, 0));
    EXPECT_FALSE(self.Validate());
}

TEST_F(JobsTest, EverySlotMustBeSetOrFedExactlyOnce)
{
    JobGraph graph;
    graph.AddJob(Make(0, 0));
    graph.AddJob(Make(1, 2));
    ASSERT_TRUE(graph.AddConnection(0, 1, 0));
    EXPECT_FALSE(graph.Validate());  // slot 1 neither set nor fed
    graph.GetJob(1)->SetInput(1, new Value(1));
    EXPECT_TRUE(graph.Validate());
    // Data set after the connection was made gets past the check in AddConnection, so Validate
    // must look at the slots again.
    graph.GetJob(1)->SetInput(0, new Value(2));
    EXPECT_FALSE(graph.Validate());  // slot 0 both set and fed
}

TEST_F(JobsTest, ConnectWiresSuccessorsOfAnInTree)
{
    JobGraph graph;
    graph.AddJob(Make(0, 0));
    graph.AddJob(Make(1, 0));
    graph.AddJob(Make(2, 2));
    // Sources 0 and 1 feed slots 1 and 0, crossed so that a slot taken from the order of the
    // connections would show.
    ASSERT_TRUE(graph.AddConnection(0, 2, 1));
    ASSERT_TRUE(graph.AddConnection(1, 2, 0));
    ASSERT_TRUE(graph.Validate());
    graph.Connect();
    EXPECT_EQ(graph.GetJob(0)->GetSuccessor(), graph.GetJob(2).Get());
    EXPECT_EQ(graph.GetJob(0)->GetSuccessorSlot(), 1);
    EXPECT_EQ(graph.GetJob(1)->GetSuccessorSlot(), 0);
    EXPECT_EQ(graph.GetJob(2)->GetSuccessor(), nullptr);
}

}  // namespace
