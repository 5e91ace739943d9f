// The downloader's diagnostic logs, written through the core log.
//
// 1. One process-wide configuration: logging on or off, the level up to
//    which levelled lines are written and the base folder ("Logs/" once the
//    downloader starts; relative folders resolve as the core log resolves
//    relative file names).
// 2. A log that names a sub-folder gets a folder of its own for this
//    process: the sub-folder's name when no such folder exists yet, else
//    the first free name with "-1", "-2", ... added. Later logs of the same
//    process with the same sub-folder share it. Logs are opened from many
//    threads, so the table of folders is guarded.
// 3. Each line goes to the core log on channel 0 (which puts its time
//    prefix before it) and is flushed at once. The core reads "%" sequences
//    in the file-name part of a path, so a "%" there is written as "%%": a
//    log file lands on disk under the name it was given.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalde::Downloader {

class DownloaderLogConfig {
public:
    // The process-wide configuration, built on first use.
    static DownloaderLogConfig& Get();

    bool SetLevel(uint32_t level);
    uint32_t GetLevel() const;
    bool SetEnabled(bool enabled);
    bool IsEnabled() const;
    bool SetFolder(const std::string& folder);
    std::string GetFolder() const;

    // The folder given to asked (a path ending in "/") in this process.
    std::string MakeUniqueFolder(const std::string& asked);
    // Forgets every folder given out. Tests only.
    void ResetForTesting();

    struct Impl;

private:
    DownloaderLogConfig();
    Impl* impl_;
};

// Writes line, without its trailing line feeds, to fileName in the
// downloader log's folder; nothing while the log is off.
void WriteDownloaderLine(const char* fileName, std::string line);

class DownloaderLog {
public:
    // With logging on: path = folder + (the unique folder of folder +
    // subFolder + "/" when subFolder is given and not empty) + fileName.
    // With logging off the path stays empty and the log writes nothing.
    void Open(const char* subFolder, const char* fileName);
    void Write(const char* text) const;
    void Write(const std::string& text) const { Write(text.c_str()); }
    // Only when level is at most the configured level: "text (L:level)".
    void WriteLevel(uint32_t level, const char* text) const;
    void WriteLevel(uint32_t level, const std::string& text) const { WriteLevel(level, text.c_str()); }

    // The core log's file template; empty until opened.
    const std::string& GetPath() const { return path_; }

private:
    std::string path_;
};

}  // namespace Corvalde::Downloader
