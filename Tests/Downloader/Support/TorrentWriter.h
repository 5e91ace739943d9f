// Writes a metainfo for a payload file or folder through the downloader's
// own encoder, with any extra top-level keys (the maker's keys, which no
// Debian tool writes). The info dictionary is EncodeInfo's, so the info
// hash of a written file equals the SHA-1 of EncodeInfo.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MetaInfo.h"

namespace Corvalde::Downloader::Testing {

// name=value pairs; a value of decimal digits (with an optional leading
// "-") is written as an integer, any other as a string.
using TorrentKeys = std::vector<std::pair<std::string, std::string>>;

// The metainfo bytes for the file or folder at payload (a folder's files in
// byte order of their relative paths). False, with the reason, when the
// payload cannot be read, the piece length is not positive or a key is
// "info". info (when given) receives the record the info was encoded from.
bool MakeTorrent(const std::string& payload, int64_t pieceLength, const TorrentKeys& keys, std::string& out,
                 std::string& error, MetaInfo* info = nullptr);
bool WriteTorrent(const std::string& payload, int64_t pieceLength, const TorrentKeys& keys,
                  const std::string& outPath, std::string& error);

}  // namespace Corvalde::Downloader::Testing
