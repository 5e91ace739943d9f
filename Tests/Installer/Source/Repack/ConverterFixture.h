// What the converter tests share: archives written and opened on the
// installer state's channels and among its shared archives, and whole
// repacks run through their converters, chains and jobs into real targets
// with the chain trace recorded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/QFileRead.h"
#include "RepackJobFixture.h"
#include "RepackTargetFixture.h"
#include "Repack/ChainBuilders.h"
#include "Repack/Converter.h"
#include "Repack/Repack.h"

namespace Corvalde::Installer::Testing {

inline ContentDigest DigestOf(const std::string& bytes)
{
    ContentDigest digest{};
    Hash::MD5::Compute(digest.data(), bytes.data(), bytes.size());
    return digest;
}

// A temporary target folder with archives opened on the installer state's
// channels and among its shared archives; the state's reset closes them.
class ConverterFixture : public RepackTargetFixture {
protected:
    ConverterFixture()
    {
        const char* const kTexts[][2] = {{"File%sNotFound", "The file %s was not found."},
                                         {"ErrorReading%s", "Error reading %s."},
                                         {"ErrorWriting%s", "Error writing %s."}};
        for (const auto& text : kTexts) Global::InstallerLocalization().Set(text[0], text[1]);
    }

    // Writes an archive of name with the members and opens it.
    Quarry::Archive* OpenArchive(const std::string& name, const std::vector<TestMember>& members,
                                 uint32_t sectorSize = 4096)
    {
        const std::string path = source.File(name);
        EXPECT_TRUE(WriteTestArchive(path, members, sectorSize));
        InstallerState& state = GetInstallerState();
        ++state.archivePriority;
        Quarry::Archive* archive = nullptr;
        EXPECT_TRUE(QFileOpenArchive(path.c_str(), static_cast<int32_t>(state.archivePriority), 0, &archive));
        names[archive] = name;
        return archive;
    }
    void Push(int32_t channel, const std::string& name, const std::vector<TestMember>& members,
              uint32_t sectorSize = 4096)
    {
        GetInstallerState().PushArchive(channel, OpenArchive(name, members, sectorSize));
    }
    void PushShared(const std::string& name, const std::vector<TestMember>& members)
    {
        GetInstallerState().PushCommonArchive(OpenArchive(name, members));
    }
    // The archive that LocateInput found, by the name it was written as;
    // "" for none, "missing" with the failure.
    std::string Locate(int32_t channel, const char* input, const ContentDigest& digest = ContentDigest{})
    {
        LocatedInput located;
        const InstallerResult result =
            LocateInput(input, digest, GetInstallerState().GetArchiveView(channel), located);
        lastName = S(located.name);
        lastMessage = S(result.message);
        if (IsFailure(result)) return "missing";
        return located.archive == nullptr ? "" : names[located.archive];
    }

    TempFolder source;
    std::map<Quarry::Archive*, std::string> names;
    std::string lastName;
    std::string lastMessage;
};

// Whole repacks through their converters, chains and jobs, into real
// targets.
class ConverterChains : public ConverterFixture {
protected:
    ConverterChains()
    {
        GetInstallerState().statusQueue.Clear();
        ConfigureJobs();
        SetJobTexts();
        SetChainTraceHook(&ConverterChains::Trace);
        traces.clear();
    }
    ~ConverterChains() override
    {
        SetChainTraceHook(nullptr);
        InstallerEngine::AbortJobs();
    }

    static void Trace(const char* event, const char* name, const char* detail)
    {
        traces.push_back(std::string(event) == "chain" ? std::string(name) + " " + detail
                                                       : std::string(event) + " " + name + " " + detail);
    }

    std::unique_ptr<Repack> MakeRepack(std::vector<const char*> pairs)
    {
        pairs.push_back(nullptr);
        FileOperation* out = nullptr;
        InstallerResult parsed;
        Repack::Create(parsed, &out, pairs.data());
        EXPECT_EQ(parsed.code, 0) << S(parsed.message);
        std::unique_ptr<Repack> repack(dynamic_cast<Repack*>(out));
        EXPECT_LE(repack->Validate().code, kResultWarning);
        return repack;
    }
    // Executes the repacks, runs their jobs, releases the target and
    // commits; the statuses the jobs pushed.
    std::vector<InstallerStatus> Run(const std::vector<Repack*>& repacks)
    {
        for (Repack* repack : repacks) {
            const InstallerResult executed = repack->Execute();
            EXPECT_LE(executed.code, kResultMessage) << S(executed.message);
        }
        RunDry();
        std::vector<InstallerStatus> statuses = TakeStatuses();
        EXPECT_EQ(GetInstallerState().ReleaseRepackTarget().code, 0);
        Commit();
        return statuses;
    }
    std::string Installed(const std::string& name) const { return TempFolder::Read(folder.File(name)); }

    static inline std::vector<std::string> traces;
};

}  // namespace Corvalde::Installer::Testing
