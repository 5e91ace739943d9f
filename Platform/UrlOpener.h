// Opens a link in the user's browser with xdg-open, started without a
// shell. Only http, https, ftp and mailto are opened, and the one file: URL
// the caller names as its own (the notes page it built); anything else is
// refused with a log line, since a default application for a file or a
// custom scheme can start programs.
//
// CORVALDE_TEST_OPEN_URL_LOG=FILE (tests only) appends the URL to FILE
// instead of opening it.
#pragma once

#include <string>

namespace Corvalde::Platform {

// Whether OpenUrl would open url.
bool IsOpenableUrl(const std::string& url, const std::string& ownFileUrl);
// True when the URL was handed on.
bool OpenUrl(const std::string& url, const std::string& ownFileUrl = std::string());

}  // namespace Corvalde::Platform
