// Jobs: inputs, output, successor and the hand-over of a result.
#include "Corvalde/Sys/Jobs.h"

namespace Corvalde::Jobs {

char* TypeText(uint32_t type, char* text)
{
    for (int i = 0; i < 4; ++i) {
        const auto letter = static_cast<unsigned char>(type >> (24 - 8 * i));
        text[i] = (letter >= 0x20 && letter < 0x7f) ? static_cast<char>(letter) : '?';
    }
    text[4] = '\0';
    return text;
}

Job::Job(int32_t count) : inputCount(count < 0 ? 0 : (count > kMaxInputs ? kMaxInputs : count)) {}

Job::~Job() = default;

bool Job::IsReady()
{
    for (int32_t slot = 0; slot < inputCount; ++slot)
        if (!inputs[slot]) return false;
    return true;
}

bool Job::SetInput(int32_t slot, JobData* data)
{
    if (slot < 0 || slot >= kMaxInputs) return false;
    inputs[slot].Assign(data);
    return true;
}

JobData* Job::GetInput(int32_t slot) const
{
    return (slot >= 0 && slot < kMaxInputs) ? inputs[slot].Get() : nullptr;
}

void Job::SetSuccessor(Job* job, int32_t slot)
{
    successor.Assign(job);
    successorSlot = slot;
}

RefPtr<Job> Job::PassOutput(Job* job)
{
    if (job == nullptr || !job->successor || job->successorSlot < 0 || job->successorSlot >= kMaxInputs)
        return {};
    RefPtr<Job> next = job->successor;
    if (job->succeeded != 0 && job->output) {
        next->SetInput(job->successorSlot, job->output.Get());
        job->output.Reset();
    } else {
        // A placeholder fills the slot so that the successor becomes ready
        // and comes back through the controller, failed, without running.
        next->SetInput(job->successorSlot, new JobData());
        next->inputFailed = 1;
    }
    return next;
}

}  // namespace Corvalde::Jobs
