// What the operation tests share: the text of an STL string, the factory
// run on (name, value) pairs, the phases of an operation that does its work
// elsewhere, environment variables set for one test and put back after, and
// the resets of the global tables and of a run's state.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationRegistry.h"
#include "Operations/OperationFramework.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {

inline std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// The element's object from (name, value) pairs, with the factory's result.
template <class T>
std::unique_ptr<T> Make(InstallerResult& result, std::vector<const char*> pairs)
{
    pairs.push_back(nullptr);
    FileOperation* out = nullptr;
    CreateWithAttributes<T>(result, &out, pairs.data());
    return std::unique_ptr<T>(static_cast<T*>(out));
}

// The same where the factory's result is wanted only now and then.
template <class T>
std::unique_ptr<T> Make(std::vector<const char*> pairs, InstallerResult* parsed = nullptr)
{
    InstallerResult result;
    std::unique_ptr<T> made = Make<T>(result, std::move(pairs));
    if (parsed != nullptr) *parsed = result;
    return made;
}

// An operation that only records what it was given: every phase (the
// validation too, unless it is tested apart) succeeds without a word, and
// it claims no bytes and no time.
inline void ExpectQuietPhases(FileOperation& operation, bool withValidate = true)
{
    std::vector<InstallerResult> phases;
    if (withValidate) phases.push_back(operation.Validate());
    for (const InstallerResult& phase :
         {operation.CalculateDiskSpaceAndInstallDuration(), operation.ConflictCheck(), operation.Preflight(),
          operation.Preload(), operation.Execute(), operation.Postflight()})
        phases.push_back(phase);
    for (const InstallerResult& phase : phases) {
        EXPECT_EQ(phase.code, 0);
        EXPECT_EQ(S(phase.message), "");
    }
    EXPECT_EQ(operation.byteCount, 0u);
    EXPECT_EQ(operation.weight, 0.0f);
    EXPECT_EQ(operation.GetJobSyncFlags(), 2u);
}

// Keeps the named variables as they were and puts them back when it goes,
// set or unset, whatever the test did to them meanwhile.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary folder that is also where this process keeps its preferences
// and shared settings, so the registry stand-in writes nowhere else.
class PreferenceFolders : public TempFolder {
public:
    PreferenceFolders()
    {
        ::setenv("XDG_CONFIG_HOME", File("cfg").c_str(), 1);
        ::setenv("CORVALDE_SHARED_DIR", File("shared").c_str(), 1);
    }

private:
    ScopedEnvironment environment_{"XDG_CONFIG_HOME", "CORVALDE_SHARED_DIR"};
};

// Sets the installer's texts, one (key, text) pair at a time.
inline void SetInstallerTexts(std::initializer_list<std::pair<const char*, const char*>> texts)
{
    for (const auto& [key, text] : texts) Global::InstallerLocalization().Set(key, text);
}

// What a run leaves behind: the registered elements, the installer state,
// the conflict plan and the install log.
inline void ResetRunState()
{
    OperationRegistry::Reset();
    GetInstallerState().Reset();
    GetConflictManager().Reset();
    GetHtmlInstallLog().Clear();
}

// An empty installer state, the symbols as defined and, of the texts, only
// the one every failure message ends with.
class OperationsTest : public testing::Test {
protected:
    void SetUp() override
    {
        GetInstallerState().Reset();
        Global::Symbols().Reset();
        Global::InstallerLocalization().Clear();
        Global::InstallerLocalization().Set("ContactTechSupport", "Call support.");
    }
    void TearDown() override
    {
        GetInstallerState().Reset();
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }
};

}  // namespace Corvalde::Installer::Testing
