/*
 * Tracks nested dataset elements so that the parser can skip the content of named ones:
 * StartDataset pushes a name, EndDataset pops it, and both recompute the active flag from the
 * count of named entries.
 */
#include "Engine/DatasetParser.h"

#include "Engine/AttributeParser.h"

namespace Corvalde::Installer {

bool IsDatasetSelected(const DatasetNames&) { return false; }

namespace {

const AttributeParser<DatasetParser>& DatasetTable()
{
    static const AttributeEntry<InstallerResult (DatasetParser::*)(const char*)> kEntries[] = {
        {"name", &DatasetParser::SetName},
        {"", nullptr},
    };
    static const AttributeParser<DatasetParser> table(kEntries);
    return table;
}

}  // namespace

InstallerResult DatasetParser::SetName(const char* value)
{
    pendingName_ = value;  // as written: names are not expanded
    return {};
}

void DatasetParser::UpdateActive()
{
    active_ = namedEntries_ == 0 ? true : IsDatasetSelected(names_);
}

InstallerResult DatasetParser::StartDataset(const char** attributes)
{
    pendingName_.clear();
    InstallerResult result = DatasetTable().Parse(*this, attributes);
    if (IsFailure(result)) return result;
    if (!pendingName_.empty()) ++namedEntries_;
    names_.push_back(std::move(pendingName_));
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    pendingName_.clear();
    UpdateActive();
    return result;
}

InstallerResult DatasetParser::EndDataset()
{
    if (!names_.empty()) {
        // The count must drop before the pop, while the closing entry's name can still be read.
        if (!names_.back().empty()) --namedEntries_;
        names_.pop_back();
    }
    UpdateActive();
    return {};
}

}  // namespace Corvalde::Installer
