/*
 * Turns option texts such as "read:3" into rules of FaultLayer. ReadFaultRequest checks the
 * options and fills a FaultRequest through ParseFaultOption and FaultOperationNamed, without
 * touching the layer; ArmFault later installs the layer and sets the rule. For counting without
 * failures, WatchCalls comes before the run and CountedCalls after it. ArmNumericFault takes an
 * operation code instead of a name and arms directly.
 */
#include "FaultOption.h"

#include <cstdio>

#include "Corvalde/Sys/FileStack.h"
#include "Support/FaultLayer.h"

namespace Toolframe {

namespace File = Corvalde::File;
using Corvalde::Test::FaultLayer;

const char* const kFaultOperationNames = "move, delete, rmdir, mkdir, create, open, read or write";

namespace {

void NarrowToCreates(const FaultOperation& operation)
{
    // "create" and "open" share kOpOpen, so the mode match is what tells them apart. Both callers
    // set the rule for the code first and narrow it afterwards.
    if (operation.createsOnly) FaultLayer::MatchMode(operation.code, File::kOpenExisting, 0);
}

}  // namespace

bool FaultOperationNamed(const std::string& name, FaultOperation& operation)
{
    static const struct {
        const char* name;
        uint32_t code;
        bool createsOnly;
    } kOperations[] = {{"move", File::kOpMove, false},
                       {"delete", File::kOpDelete, false},
                       {"rmdir", File::kOpRemoveDirectory, false},
                       {"mkdir", File::kOpCreateDirectory, false},
                       {"create", File::kOpOpen, true},
                       {"open", File::kOpOpen, false},
                       {"read", File::kOpReadAt, false},
                       {"write", File::kOpWriteAt, false}};
    // An unknown name leaves operation as it was.
    for (const auto& entry : kOperations)
        if (name == entry.name) {
            operation.code = entry.code;
            operation.createsOnly = entry.createsOnly;
            return true;
        }
    return false;
}

bool ParseFaultOption(const std::string& text, FaultOperation& operation, uint32_t& n)
{
    // "read:0x10" gives kOpReadAt and n = 16. "read:0" and "read:" fail, and so does "read:3:8",
    // since the split is at the first colon and "3:8" is not a number. The name is looked up
    // before the number, so operation may already be filled when this returns false; n is written
    // on success alone.
    const std::size_t colon = text.find(':');
    uint64_t number = 0;
    if (colon == std::string::npos || !FaultOperationNamed(text.substr(0, colon), operation) ||
        !ParseUnsigned(text.substr(colon + 1), number) || number == 0 || number > 0xFFFFFFFFu)
        return false;
    n = static_cast<uint32_t>(number);
    return true;
}

bool ReadFaultRequest(const Options& options, FaultRequest& request, std::string& error)
{
    request = FaultRequest{};
    if (options.Has("--fail") && options.Has("--fail-from")) {
        error = "--fail and --fail-from exclude each other";
        return false;
    }
    // With neither option given, name is "--fail", the lookup below finds nothing, and the request
    // stays unarmed, which still counts as success.
    const char* const name = options.Has("--fail-from") ? "--fail-from" : "--fail";
    if (options.Has(name)) {
        if (!ParseFaultOption(options.Get(name), request.operation, request.n)) {
            error = std::string(name) + " OP:N with OP " + kFaultOperationNames + " and N from 1";
            // The operation may have been stored before its number was refused; the reset keeps
            // IsArmed() from reporting a half-read request as armed.
            request = FaultRequest{};
            return false;
        }
        request.from = options.Has("--fail-from");
    }
    if (options.Has("--fail-path")) {
        request.path = options.Get("--fail-path");
        // This check has to follow the parsing above, because IsArmed() is how it learns that a
        // fault option was given.
        if (!request.IsArmed() || request.path.empty()) {
            error = "--fail-path TEXT narrows --fail or --fail-from";
            request = FaultRequest{};
            return false;
        }
    }
    return true;
}

void ArmFault(const FaultRequest& request, FailStyle style)
{
    if (!request.IsArmed()) return;
    FaultLayer::Install();
    const uint32_t code = request.operation.code;
    const char* const filter = request.path.empty() ? nullptr : request.path.c_str();
    if (request.from)
        FaultLayer::FailFrom(code, request.n, 8, filter);
    else if (style == FailStyle::kCallAndRetries)
        FaultLayer::FailCall(code, request.n, 8, filter);
    else
        FaultLayer::FailNth(code, request.n, 8, filter);
    NarrowToCreates(request.operation);
}

void WatchCalls(const FaultOperation& operation)
{
    FaultLayer::Install();
    FaultLayer::Watch(operation.code);
    NarrowToCreates(operation);
}

uint32_t CountedCalls(const FaultOperation& operation)
{
    // The code alone is passed on, so a count for "create" relies on the narrowing set earlier by
    // WatchCalls or ArmFault.
    return FaultLayer::Count(operation.code);
}

bool ArmNumericFault(const char* value)
{
    unsigned code = 0, n = 0, error = 8;
    char tail = 0;
    // The final %c catches text after the third number: "5:2" yields 2 and keeps error at 8,
    // "5:2:13" yields 3, and "5:2:13x" yields 4 and is refused.
    const int got = std::sscanf(value, "%u:%u:%u%c", &code, &n, &error, &tail);
    if (got < 2 || got > 3 || n == 0 || !File::IsOperationCode(code) || code == File::kOpRemoveEntryAt) return false;
    FaultLayer::FailNth(code, n, error);
    return true;
}

}  // namespace Toolframe
