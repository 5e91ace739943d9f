// Jobs and job graphs.
//
// A job takes up to four inputs (JobData), produces one output and may name
// one successor and the successor's input slot that its output fills. A job
// runs once all its inputs are present. A job whose predecessor failed gets
// a placeholder input and its inputFailed flag instead, and is never
// executed: failure travels down a chain without work being done.
//
// A JobGraph collects jobs and their connections (chains and in-trees: a job
// feeds at most one job, several may feed one), and is checked for loops and
// for inputs fed twice or not at all before the job controller runs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/RefCounted.h"

namespace Corvalde::Jobs {

// A job type: four letters whose bytes, read big-endian, spell the code, so
// that MakeType("read") is 0x72656164.
constexpr uint32_t MakeType(const char (&letters)[5])
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(letters[3]));
}

// The type code's four letters into text (at least 5 bytes), for messages;
// bytes that are not printable become '?'. Returns text.
char* TypeText(uint32_t type, char* text);

// The base of every job's input and output. A bare JobData is the
// placeholder that a failed predecessor passes on.
class JobData : public RefCounted<JobData> {
public:
    JobData() = default;
    ~JobData() override = default;
};

class Job : public RefCounted<Job> {
public:
    static constexpr int32_t kMaxInputs = 4;

    // A count above 4 becomes 4, a negative one 0.
    explicit Job(int32_t inputCount);
    // Releases the inputs, the output and the successor.
    ~Job() override;

    // Does the work: reads the inputs, sets the output (SetOutput). The
    // result becomes the job's succeeded flag.
    virtual bool Execute() = 0;
    virtual uint32_t GetType() = 0;
    // True when each of the first input-count slots holds data.
    virtual bool IsReady();

    // Takes a reference on data and drops the slot's previous data. False
    // for a slot outside 0 to 3.
    bool SetInput(int32_t slot, JobData* data);
    JobData* GetInput(int32_t slot) const;
    int32_t GetInputCount() const { return inputCount; }

    // The job holds one reference on its output until it passes it on.
    void SetOutput(JobData* data) { output.Assign(data); }
    JobData* GetOutput() const { return output.Get(); }

    void SetSuccessor(Job* job, int32_t slot);
    Job* GetSuccessor() const { return successor.Get(); }
    int32_t GetSuccessorSlot() const { return successorSlot; }

    // Hands job's result to its successor and returns the successor; empty
    // when there is none (or its slot is not below 4). A job that succeeded
    // with an output moves the output into the successor's slot; otherwise
    // the slot gets a placeholder and the successor's inputFailed flag is
    // set, so it becomes ready but will not execute.
    static RefPtr<Job> PassOutput(Job* job);

    bool GetInputFailed() const { return inputFailed != 0; }
    void SetInputFailed(bool value) { inputFailed = value ? 1 : 0; }
    bool GetSucceeded() const { return succeeded != 0; }
    void SetSucceeded(bool value) { succeeded = value ? 1 : 0; }
    // A run-inline job runs on the thread that starts it (the one in the
    // controller's Update) instead of a pool thread.
    bool GetRunInline() const { return runInline != 0; }
    void SetRunInline(bool value) { runInline = value ? 1 : 0; }

protected:
    int32_t inputCount;
    RefPtr<JobData> inputs[kMaxInputs];
    RefPtr<JobData> output;
    RefPtr<Job> successor;
    int32_t successorSlot = 0;
    uint8_t runInline = 0;
    uint8_t succeeded = 1;
    uint8_t inputFailed = 0;
};

class JobGraph {
public:
    struct Connection {
        int32_t from;
        int32_t to;
        int32_t slot;
    };

    JobGraph();
    // Releases every job.
    ~JobGraph();
    JobGraph(const JobGraph&) = delete;
    JobGraph& operator=(const JobGraph&) = delete;

    // Appends the job (the graph holds a reference) and returns its index;
    // -1 for an empty pointer.
    int32_t AddJob(const RefPtr<Job>& job);
    // Empty when the index is outside the graph.
    RefPtr<Job> GetJob(int32_t index) const;
    int32_t GetJobCount() const;

    // Records that job from's output feeds input slot of job to. Refused
    // (false, nothing recorded) unless both jobs exist, the slot is below
    // to's input count, from feeds nothing yet, nothing feeds (to, slot) yet
    // and the slot holds no data set beforehand.
    bool AddConnection(int32_t from, int32_t to, int32_t slot);
    std::size_t GetConnectionCount() const;
    const Connection* GetConnection(std::size_t index) const;

    // True when no chain of successors loops and each input slot of every
    // job is either set or fed by a connection, not both and not neither.
    bool Validate() const;
    // Sets each connection's source job's successor and successor slot.
    void Connect();

private:
    struct Lists;

    Lists* lists;
};

}  // namespace Corvalde::Jobs
