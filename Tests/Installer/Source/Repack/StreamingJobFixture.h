// What the tests of the streaming copy jobs share: a target that keeps
// the source name, the options and every byte written, and a job whose
// reads follow a script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "Engine/InstallProgress.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Repack/HQFileJobData.h"
#include "RepackJobFixture.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {

inline int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Keeps the source name, the options and every byte written.
class StreamTarget : public RecordingTarget {
public:
    OpenResult Open(const char* name, const char* source, uint32_t size, const char* options,
                    uint32_t flags) override
    {
        sourceName = source != nullptr ? source : "(null)";
        openOptions = options != nullptr ? options : "(null)";
        return RecordingTarget::Open(name, source, size, options, flags);
    }
    InstallerResult Write(QFileHandle* handle, const void* bytes, uint32_t size) override
    {
        all.append(static_cast<const char*>(bytes), size);
        return RecordingTarget::Write(handle, bytes, size);
    }

    std::string sourceName;
    std::string openOptions;
    std::string all;
};

// What a scripted read does: the real read, a failed read, or a read that
// succeeds with no bytes, as a medium that ends early gives.
enum class Read { kReal, kFail, kNothing };

// A streaming job whose reads follow a script, then the real ones.
template <class StreamingJob>
class ScriptedStreamingJob : public StreamingJob {
public:
    using StreamingJob::StreamingJob;

    std::deque<Read> script;
    std::vector<uint32_t> asked;

protected:
    bool ReadPiece(QFileHandle* file, void* bytes, uint32_t count, uint32_t& read) override
    {
        asked.push_back(count);
        const Read next = script.empty() ? Read::kReal : script.front();
        if (!script.empty()) script.pop_front();
        read = 0;
        if (next == Read::kFail) return false;
        if (next == Read::kNothing) return true;
        return StreamingJob::ReadPiece(file, bytes, count, read);
    }
};

// An archive of the members a test names, and jobs given one of them,
// opened for its decoded bytes.
class StreamingJobTest : public RepackJobFixture {
protected:
    ~StreamingJobTest() override
    {
        GetInstallProgress().Reset();
        archive.Close();
    }

    void OpenArchive(const std::vector<TestMember>& members)
    {
        const std::string path = folder.File("source.qpk");
        EXPECT_TRUE(WriteTestArchive(path, members));
        EXPECT_EQ(archive.OpenFromFile(path.c_str(), 2000, 0).code, 0);
        GetInstallProgress().Reset();
    }
    template <class Job>
    Jobs::RefPtr<Job> WithMember(Jobs::RefPtr<Job> job, const char* member, std::deque<Read> script)
    {
        Jobs::RefPtr<HQFileJobData> data(new HQFileJobData);
        const InstallerResult opened =
            QPKFile::OpenFromArchive(member, ContentDigest{}, archive.GetHandle(), 0, data->GetHandleSlot());
        EXPECT_EQ(opened.code, 0) << Text(opened.message);
        job->SetInput(0, data.Get());
        job->script = std::move(script);
        return job;
    }

    TempFolder folder;
    QPKArchive archive;
};

}  // namespace Corvalde::Installer::Testing
