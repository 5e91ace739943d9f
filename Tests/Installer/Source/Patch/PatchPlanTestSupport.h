// What the patch-planning tests share: the version tests' temporary folder
// and settings store, a fresh planner state, the fixture symbol tables,
// and small product trees written by the test itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../../../Shared/Version/VersionTestSupport.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTableParser.h"
#include "Patch/PatchPlanState.h"
#include "TestArchive.h"

namespace Corvalde::Installer::Testing {

namespace fs = std::filesystem;

inline std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

inline std::string PatchFixture(const std::string& name)
{
    std::string path = __FILE__;
    return path.substr(0, path.rfind('/')) + "/Fixtures/" + name;
}

class PatchPlanTest : public Version::Testing::VersionTest {
protected:
    void SetUp() override
    {
        VersionTest::SetUp();
        Load(Global::InstallerProductData(), "product_data", "ProductData.xml");
        Load(Global::InstallerLocalization(), "localization", "Localization.xml");
        GetInstallerState().restartMode = 0;
        ClearOptions();
    }
    void TearDown() override
    {
        GetStandInApplicationServices().SetInstallerPath(nullptr);
        Global::InstallerProductData().Clear();
        Global::InstallerLocalization().Clear();
        GetInstallerState().restartMode = 0;
        ClearOptions();
        VersionTest::TearDown();
    }

    // Path() + relative, in installer form ending in "\" for a folder.
    static std::string InstallerForm(const fs::path& folder)
    {
        std::string text = folder.string();
        for (char& c : text)
            if (c == '/') c = '\\';
        return text + "\\";
    }

    // An archive at root/relative, in place of any there.
    static void Archive(const fs::path& root, const std::string& relative, const ArchiveContents& files)
    {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        fs::remove(path);
        ASSERT_TRUE(BuildTestArchive(path.string(), files));
    }

    PatchPlanState& State() { return scoped_.state(); }

private:
    static void Load(SymbolTable& table, const char* element, const char* name)
    {
        SymbolTableParser parser(table, element, true);
        ASSERT_FALSE(IsFailure(parser.LoadXMLFromFile(PatchFixture(name).c_str())));
    }

    ScopedPatchPlanState scoped_;
};

}  // namespace Corvalde::Installer::Testing
