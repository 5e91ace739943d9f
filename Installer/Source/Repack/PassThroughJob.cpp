/*
 * Keeps its own copies of an item's texts in the record, then describes the item in a StreamPlan
 * that the inherited StreamItem loop carries out.
 */
#include "Repack/PassThroughJob.h"

namespace Corvalde::Installer {

namespace {

// A string must not be built from a null pointer, so null becomes empty.
const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

PassThroughJob::PassThroughJob(RepackTarget* target, const char* name, const char* sourceName, const char* options,
                               float weight, uint32_t line)
    : StreamingCopyJob(1, line),
      record{target, TextOrEmpty(name), TextOrEmpty(sourceName), TextOrEmpty(options), weight}
{
}

bool PassThroughJob::Execute()
{
    // The plan's text pointers point into record, which outlives the call.
    StreamPlan plan;
    plan.target = record.target;
    plan.name = record.name.c_str();
    plan.sourceName = record.sourceName.c_str();
    plan.options = record.options.c_str();
    plan.where = "PassThroughJob::Execute";
    plan.advanceProgress = true;
    plan.weight = record.weight;
    return StreamItem(plan);
}

}  // namespace Corvalde::Installer
