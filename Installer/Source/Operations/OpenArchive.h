// The archive element: its start tag opens an archive (or a sub-folder of
// one, as a view) on one of the eight channels for the operations inside it,
// and its end tag closes it again.
//
// 1. Archives are open only in the preload and execute phases; the engine
//    closes whatever is still open when a phase ends.
// 2. Every open that got past validation pushes exactly one entry, with a
//    number of its own, on its channel: the archive, or an empty entry when
//    the archive could not be used. The end tag always pops the newest
//    entry, so a failure inside a nonfatal block never makes the end tag
//    close the enclosing block's archive.
// 3. An archive whose signature check failed is never used, unless the
//    weaksignaturecheck option is given; then the check is a warning.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"
#include "Operations/OperationFramework.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {

class OpenArchive : public FileOperation {
public:
    // The folder the path is appended to.
    enum Origin : int32_t {
        kOriginSource = 0,  // also "disc"
        kOriginTarget = 1,
        kOriginInstaller = 2,
        kOriginBundle = 3,
        kOriginRoot = 4,  // the path as it stands
    };
    using KeyBytes = std::vector<uint8_t, Memory::AllocSTL<uint8_t>>;

    static const AttributeEntry<AttributeHandler<OpenArchive>> kAttributes[];

    InstallerResult Validate() override;
    // Opens as Execute does, but an archive on the target that is not there
    // yet is no error: an earlier phase of this run may still make it.
    InstallerResult Preload() override;
    InstallerResult Execute() override;

    InstallerResult SetOrigin(const char* value);
    InstallerResult SetPath(const char* value);
    InstallerResult SetView(const char* value);
    InstallerResult SetChannel(const char* value);
    InstallerResult SetOptional(const char* value);
    InstallerResult SetSignature(const char* value);

    // Decodes hexadecimal digit pairs into bytes; false, with out empty, for
    // an odd length or a character that is not a hexadecimal digit.
    static bool DecodeKeyField(const STL::String& text, KeyBytes& out);

    STL::String path;
    STL::String view;
    int32_t origin = kOriginSource;
    int32_t channel = 0;
    bool checkSignature = false;
    bool optional = false;
    KeyBytes keyModulus;
    KeyBytes keyExponent;
    STL::String signatureText;

private:
    InstallerResult Open();
    STL::String OriginFolder(bool& found) const;
};

class CloseArchive : public FileOperation {
public:
    CloseArchive() = default;
    ~CloseArchive() override;

    InstallerResult Validate() override;
    // While the streaming layer still has preload requests waiting, the
    // archive's file is kept open by this operation after the pop, so the
    // requests can still read from it.
    InstallerResult Preload() override;
    InstallerResult Execute() override;

    bool HoldsFile() const { return heldFile_.unit != nullptr; }

private:
    QFileHandle heldFile_{};
};

}  // namespace Corvalde::Installer
