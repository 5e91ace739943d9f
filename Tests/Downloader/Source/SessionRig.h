// A session under test: a payload in a temporary folder, its metainfo, the
// settings of a session that talks to nobody, and the owner's flags.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "BitTorrentSession.h"
#include "DownloadOwnership.h"
#include "LogFolderScope.h"
#include "MetaInfo.h"
#include "TempFolder.h"
#include "TorrentWriter.h"

namespace Corvalde::Downloader::Testing {

// The members are destroyed in reverse order, so the session goes first, while the flags,
// callbacks, settings and folders it was given still exist. A new member that the session uses
// belongs above it.
struct SessionRig {
    Installer::Testing::TempFolder root;
    Installer::Testing::TempFolder logs;
    LogFolderScope logScope{logs.Path()};
    MetaInfo info;
    DownloadSettings settings;
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> shared{0};
    std::atomic<uint8_t> allowed{1};
    std::atomic<uint8_t> active{1};
    SessionCallbacks callbacks;
    std::unique_ptr<BitTorrentSession> session;

    SessionRig()
    {
        settings.saveFolderMode = 0;
        settings.trackerDisabled = 1;
        settings.upnpMode = 0;
        settings.noLocalPeers = 1;
        settings.sendLocalAddress = 0;
        settings.preferredPort = 0;
        settings.saveFolder = root.File("out");
    }

    // A payload of the given files (name, size) under "src/<name>"; one
    // file makes a single-file torrent.
    void MakePayload(const std::string& name, const std::vector<std::pair<std::string, std::size_t>>& files)
    {
        const std::filesystem::path base = root.File("src");
        std::filesystem::create_directories(base);
        std::string payload;
        for (const auto& [path, size] : files) {
            std::string bytes(size, '\0');
            // The bytes depend only on the position and the length of the name: for a name of 5
            // characters they run 5, 136, 11 (267 & 0xFF). Two files with names of equal length
            // therefore start with the same bytes.
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>((i * 131 + path.size()) & 0xFF);
            // With one file the payload is "src/<name>" itself and the path in the pair only
            // shapes the bytes. With several, "src/<name>" is a folder, so the same argument to
            // MakeTorrent below covers both cases.
            const std::filesystem::path target = files.size() == 1 ? base / name : base / name / path;
            std::filesystem::create_directories(target.parent_path());
            root.Write(std::filesystem::relative(target, root.Path()).string(), bytes);
        }
        std::string bytes;
        std::string error;
        // A failed ASSERT leaves only this function; the calling test goes on with an info that
        // was not filled.
        ASSERT_TRUE(MakeTorrent((base / name).string(), 16384, {{"announce", ""}}, bytes, error)) << error;
        ASSERT_TRUE(ParseMetaInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), info, &error)) << error;
    }

    // MakePayload has to run first, because info is passed on as it stands.
    uint32_t Start(uint32_t profile = 0, const TuningMap* tuning = nullptr)
    {
        session = std::make_unique<BitTorrentSession>(callbacks, 0, nullptr);
        return session->Initialize(settings, &stop, &shared, &allowed, &active, info, tuning, profile, nullptr);
    }
};

}  // namespace Corvalde::Downloader::Testing
