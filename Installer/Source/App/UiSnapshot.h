// The model as one JSON object, for the tests of both front ends.
// CORVALDE_UI_SNAPSHOT=FILE (tests only) appends one object per change.
#pragma once

#include <string>

#include "App/UiModel.h"

namespace Corvalde::Installer::Ui {

// A JSON string literal of the text, control characters escaped.
std::string QuoteJson(const std::string& text);
std::string SnapshotJson(const UiModel& model);
// Installs the writer when CORVALDE_UI_SNAPSHOT is set; false otherwise.
bool InstallSnapshotWriter(UiModel& model);

}  // namespace Corvalde::Installer::Ui
