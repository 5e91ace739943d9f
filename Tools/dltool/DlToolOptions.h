// Options that several dltool groups share: repeated options and the
// settings record's --set FIELD=VALUE.
#pragma once

#include <string>
#include <vector>

#include "DownloadSettings.h"
#include "MetaInfo.h"
#include "ToolFrame.h"

namespace Toolframe {

// Takes every "name VALUE" pair out of args (from index first on) into
// values, in order; the rest is returned. False when name ends the list.
bool TakeRepeated(Arguments& args, std::size_t first, const char* name, std::vector<std::string>& values);

// Splits "KEY=VALUE" at its first "="; false when there is none.
bool SplitAssignment(const std::string& text, std::string& key, std::string& value);

// Writes each FIELD=VALUE of sets through SetSettingByName; a usage message
// (and false) for a bad one.
bool ApplySettingAssignments(const std::vector<std::string>& sets, Corvalde::Downloader::DownloadSettings& settings);

// --log DIR turns the downloader log on in DIR; without it the log is off,
// so that no command leaves log files in the working directory.
void ApplyLogOption(const Options& options);

// The payload's byte space of a torrent: its files below source (or source
// itself for a single-file torrent) end to end, as the torrent lists them.
// False, with a message, when a file does not hold its listed length.
bool ReadPayload(const Corvalde::Downloader::MetaInfo& info, const std::string& source, std::string& bytes);

}  // namespace Toolframe
