// A fresh process-wide manifest container for each test, with a base
// directory below a temporary folder, and the fixtures' folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Streaming/Manifests.h"

namespace StreamingTest {

namespace Manifests = Corvalde::Streaming::Manifests;

// The folder comes from a macro that the build has to define, so the tests find their fixtures
// whatever the working directory is.
inline std::filesystem::path ManifestFixtures()
{
    return STREAMING_MANIFEST_FIXTURES;
}

class ManifestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string.
        // Afterwards pattern holds the name of the folder that was created.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalde-manifest-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        base = folder / "base";
        std::filesystem::create_directory(base);
        // Destroy has to come before the first Container() call, or the base directory would be
        // set on the container of an earlier test. Clearing the error chain keeps older records
        // out of Errors().
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        ASSERT_TRUE(Container().SetBaseDirectory(base.c_str()));
    }
    void TearDown() override
    {
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        // With an error code, remove_all reports a failed clean-up there instead of throwing out
        // of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    static Manifests::Container& Container() { return Manifests::Get(); }

    // The streaming module's records, oldest first.
    static std::vector<std::string> Errors()
    {
        std::vector<const Corvalde::Error::Record*> found;
        Corvalde::Error::FindByModule(Corvalde::Error::GetChain(), Corvalde::Error::kModuleStreaming, found);
        std::vector<std::string> texts;
        // The search yields the newest record first, so walking it backwards gives the order in
        // which the errors were raised.
        for (auto record = found.rbegin(); record != found.rend(); ++record) texts.emplace_back((*record)->text);
        return texts;
    }

    void Write(const std::filesystem::path& path, const std::string& text)
    {
        // Missing parent folders are made first, since ofstream creates a file but no directories.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Every path below a folder, relative to it.
    static std::set<std::string> Walk(const std::filesystem::path& top)
    {
        std::set<std::string> paths;
        // Directories are listed as well as files, so an expected set has to name both.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
            paths.insert(std::filesystem::relative(entry.path(), top).string());
        return paths;
    }

    std::filesystem::path folder;
    std::filesystem::path base;
};

}  // namespace StreamingTest
