// The archives that make up the installed product B: which exist once, once
// per locale, which belong to the online service and which must be there.
//
// 1. The list comes from Components.txt in the newest base patch archive
//    (the test layout's first for patch type 2), else from 54 built-in rows.
// 2. Components.txt is all or nothing: a line that is not understood, or an
//    archive path that is absolute, empty or climbs out of the install
//    folder, rejects the whole file and the built-in rows are used. A half
//    read list could drop a required archive without a word.
// 3. The list is read once per planning pass: later callers get the same
//    rows whatever they pass, until ClearProductArchiveList.
#pragma once

#include <cstdint>

#include "Patch/PatchPlanState.h"

namespace Corvalde::Installer {

// {archive path template (install path, base build), folder inside it}.
struct ComponentsSource {
    const char* archiveTemplate;
    const char* folder;
};

// The 54 built-in rows, in order.
const ArchiveList& GetBuiltInArchiveList();

const ArchiveList& GetProductArchiveList(const char* installPath, int32_t baseBuild, int32_t patchType);
// Empties the list, so that the next pass reads it again.
void ClearProductArchiveList();

// One "archive,PATH,REQUIRED,X,Y" line into list; false, nothing added, for
// a line with an empty field or a path that may not be joined to a folder.
bool ParseComponentArchiveLine(const char* line, ArchiveList& list);

namespace PatchList {

bool ReadComponentsFile(const char* installPath, const ComponentsSource* sources, int32_t count, int32_t baseBuild,
                        ArchiveList& list);
// Every line of a Components.txt; false at the first line rejected.
bool ParseComponentList(const char* text, uint32_t length, ArchiveList& list);
bool ParseComponentLine(const char* line, ArchiveList& list);

}  // namespace PatchList

}  // namespace Corvalde::Installer
