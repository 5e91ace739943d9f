// What the version tests share: a temporary folder that is also where the
// settings store keeps the user's and the machine-wide values, a clean
// product-B state per test, the fixtures made by the set-up step, and a
// recorder of failed assertions.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Corvalde/Sys/Debug.h"
#include "Platform/AliasRecord.h"
#include "QRegCompat/QRegCompat.h"
#include "Version/ProductTables.h"

namespace Corvalde::Version::Testing {

namespace fs = std::filesystem;

// Made by VersionFixtures.Build: plists/, tree/, bad/ and macho/.
inline std::string Fixture(const std::string& relative)
{
    return std::string(VERSION_FIXTURE_DIR) + "/" + relative;
}

inline void WriteFile(const fs::path& path, const std::string& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

struct AssertRecord {
    std::string expression;
    std::string message;
};

inline std::vector<AssertRecord>& RecordedAsserts()
{
    static std::vector<AssertRecord> records;
    return records;
}

// Failed assertions are recorded instead of stopping the process.
class RecordAsserts {
public:
    RecordAsserts()
    {
        RecordedAsserts().clear();
        previous_ = Debug::SetAssertHook([](const char* expression, const char* message, const char*, int32_t) {
            RecordedAsserts().push_back({expression != nullptr ? expression : "", message != nullptr ? message : ""});
        });
    }
    ~RecordAsserts() { Debug::SetAssertHook(previous_); }
    RecordAsserts(const RecordAsserts&) = delete;
    RecordAsserts& operator=(const RecordAsserts&) = delete;

private:
    Debug::AssertHook previous_;
};

class VersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        std::string pattern = fs::temp_directory_path().string() + "/version.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
        ::setenv("CORVALDE_SHARED_DIR", (root_ / "shared").c_str(), 1);
        ResetVersionStateForTesting();
    }
    void TearDown() override
    {
        ResetVersionStateForTesting();
        QRegFlush();
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path Temp(const std::string& relative = {}) const { return relative.empty() ? root_ : root_ / relative; }

    // A copy of a fixture tree that the test may change.
    fs::path CopyFixture(const std::string& relative, const std::string& as)
    {
        const fs::path target = root_ / as;
        fs::copy(Fixture(relative), target, fs::copy_options::recursive);
        return target;
    }

    // Records folder as the install folder under (key, "InstallPath") in the
    // given root (1 the user's, 2 the machine-wide values).
    static void RecordInstallFolder(int32_t root, const std::string& key, const std::string& folder)
    {
        const std::size_t size = Platform::MakeAliasRecord("", folder.c_str(), nullptr, 0);
        ASSERT_NE(size, 0u);
        std::vector<uint8_t> record(size);
        Platform::MakeAliasRecord("", folder.c_str(), record.data(), record.size());
        ASSERT_TRUE(QRegSaveData(key.c_str(), "InstallPath", root == 1 ? kQRegCurrentUser : kQRegLocalMachine,
                                 record.data(), static_cast<uint32_t>(record.size())));
        QRegFlush();
    }

private:
    static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME", "CORVALDE_SHARED_DIR"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    fs::path root_;
};

}  // namespace Corvalde::Version::Testing
