// The readers behind ComponentLocator::DecodeVersion, one per kind of place:
// a bundle's component XML (kinds 4 and 8), an application's Info.plist
// version (5), component XML inside an archive (6) and in an executable's
// section (9). Every other kind finds nothing on this platform.
#include <cstdio>
#include <string>
#include <vector>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Version/ComponentLocator.h"
#include "Version/ComponentXML.h"
#include "Version/InfoPlist.h"
#include "Version/MachO.h"

namespace Corvalde::Version {
namespace {

constexpr std::size_t kJoinedSize = 1025;

// Closes the handle on every return path, but only if the open succeeded. Copying is deleted
// because two owners would close the same handle twice.
class OpenFile {
public:
    explicit OpenFile(const std::string& path, uint32_t mode) { ok_ = File::Open(path.c_str(), mode, handle_); }
    ~OpenFile()
    {
        if (ok_) File::Close(handle_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    bool ok() const { return ok_; }
    File::Handle get() const { return handle_; }

private:
    File::Handle handle_ = nullptr;
    bool ok_ = false;
};

// Reads Contents/Resources/CorvaldeComponent.xml below the located bundle. The components carry
// the bundle's path, not that of the XML file.
bool DecodeBundleXML(const std::string& located, std::vector<Component>& out)
{
    char path[kJoinedSize];
    if (File::JoinPath(path, sizeof path, located.c_str(), "Contents") == nullptr ||
        File::JoinPath(path, sizeof path, path, "Resources") == nullptr ||
        File::JoinPath(path, sizeof path, path, "CorvaldeComponent.xml") == nullptr)
        return false;
    File::FileInfo info{};
    // The size is checked before the buffer is allocated; the 4 MiB limit also keeps the later
    // cast to uint32_t from losing bits.
    if (!File::GetFileInfoByPath(path, info) || info.type != File::kPathFile || info.size > kMaximumComponentXMLSize)
        return false;
    // Read only: an installed product may sit where we cannot write.
    OpenFile file(path, File::kModeReadExisting);
    if (!file.ok()) return false;
    std::string text(info.size, '\0');
    // An empty file skips the read and is then refused by ParseComponentXML, as empty text is not
    // well-formed XML.
    if (!text.empty() && !File::ReadExact(file.get(), text.data(), static_cast<uint32_t>(text.size()))) return false;
    return ParseComponentXML(out, located, text);
}

// Makes up a single "Game" component from the bundle's version, using only the fourth part as its
// version text: 1.2.3.4567 becomes product "Ash" with version "4567", and 0.2.3.4567 becomes
// "AshT" with the same version.
bool DecodeInfoPlist(const std::string& located, std::vector<Component>& out)
{
    VersionNumber version;
    if (ReadInfoPlistVersion(located, version)) {
        // Product A's test builds carry major version 0.
        out.push_back(Component{version.parts[0] != 0 ? "Ash" : "AshT", "Game", located,
                                std::to_string(version.parts[3])});
    }
    // DecodeVersion clears out before calling, so a non-empty list means the version was read.
    return !out.empty();
}

// The archive counterpart of OpenFile. As a local declared before the file data is loaded, it
// closes the archive only after that data has been unloaded.
class OpenArchive {
public:
    explicit OpenArchive(const std::string& path) { ok_ = QFileOpenArchive(path.c_str(), 0, 0, &handle_); }
    ~OpenArchive()
    {
        if (ok_) QFileCloseArchive(handle_);
    }
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;
    bool ok() const { return ok_; }
    ArchiveHandle get() const { return handle_; }

private:
    ArchiveHandle handle_ = nullptr;
    bool ok_ = false;
};

bool DecodeArchiveXML(const std::string& located, std::vector<Component>& out)
{
    std::string archivePath;
    std::string inner;
    // For a located path ending in "patch.VT2Archive#enUS", inner is "enUS" and the name looked up
    // becomes "enUS\CorvaldeComponent.xml"; without "#" the file is looked for at the archive's
    // root.
    SplitLocatorPath(located, archivePath, inner);
    // The archive's own separator; it finds names in either form.
    const std::string name = inner.empty() ? "CorvaldeComponent.xml" : inner + "\\CorvaldeComponent.xml";
    OpenArchive archive(archivePath);
    if (!archive.ok()) return false;
    // A missing file reads as an empty text, which is no description.
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive.get(), name.c_str(), 0, &file) == 0) return ParseComponentXML(out, located, {});
    // The file is opened once just to learn its size, so that an oversized one is refused before
    // QFileLoadFile brings it into memory.
    const int64_t size = QFileGetFileSize(file);
    QFileCloseFile(file);
    if (size < 0 || static_cast<uint64_t>(size) > kMaximumComponentXMLSize) return false;
    void* data = nullptr;
    uint64_t loaded = 0;
    if (!QFileLoadFile(archive.get(), name.c_str(), &data, &loaded, 1, 0)) return ParseComponentXML(out, located, {});
    // The loaded length is checked again because it comes from a separate call than the size
    // above. The view borrows data, so parsing must finish before the unload; the components hold
    // their own string copies.
    const bool ok = loaded <= kMaximumComponentXMLSize &&
                    ParseComponentXML(out, located, std::string_view(static_cast<const char*>(data), loaded));
    QFileUnloadFile(data);
    return ok;
}

// The component XML is taken from the CORVALDECOMPONENT section of the __TEXT segment; an
// executable without it gives no components.
bool DecodeExecutable(const std::string& located, std::vector<Component>& out)
{
    OpenFile file(located, File::kModeReadExisting);
    if (!file.ok()) return false;
    std::string text;
    if (!ReadMachOSection(text, file.get(), "__TEXT", "CORVALDECOMPONENT")) return false;
    return ParseComponentXML(out, located, text);
}

}  // namespace

// Locates first, then picks the reader by kind. After a false return out may still hold components
// parsed before an XML error, so callers must go by the result, as FindComponent does.
bool ComponentLocator::DecodeVersion(std::vector<Component>& out) const
{
    out.clear();
    std::string located;
    if (!Locate(located)) return false;
    switch (kind) {
        case kDecodeInvalid:
            CORVALDE_ASSERT_MSG(false, "Attempting to decode invalid locator");
            return false;
        // These kinds fail quietly, so a blueprint may list them and FindComponent moves on;
        // kDecodeInvalid and unknown values also raise an assertion.
        case kDecodeNone:
        case kDecodeFile2:
        case kDecodeFile3:
        case kDecodeFile7:
        case kDecodeBinary:
            return false;
        case kDecodeBundleXML:
        case kDecodeBundleXML8:
            return DecodeBundleXML(located, out);
        case kDecodeInfoPlist:
            return DecodeInfoPlist(located, out);
        case kDecodeArchiveXML:
            return DecodeArchiveXML(located, out);
        case kDecodeExecutable:
            return DecodeExecutable(located, out);
        default: {
            char message[1200];
            // snprintf cuts the message to fit, so a very long located path is shortened rather
            // than written past the buffer.
            std::snprintf(message, sizeof message, "Unrecognized decode type '%d' for '%s'", kind, located.c_str());
            CORVALDE_ASSERT_MSG(false, message);
            return false;
        }
    }
}

}  // namespace Corvalde::Version
