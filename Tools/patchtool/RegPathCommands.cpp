// patchtool reg-path set ROOT KEY VALUE PATH
// patchtool reg-path get ROOT KEY VALUE
//
// set stores an alias record of PATH (made absolute) under the value in
// ROOT (1 the user's, 2 the machine-wide values) and flushes the store;
// get reads the value as the component locators do and prints path=.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Platform/AliasRecord.h"
#include "QRegCompat/QRegCompat.h"
#include "ToolFrame.h"
#include "Version/RegistryPath.h"

namespace Toolframe {
namespace {

namespace V = Corvalde::Version;

int Set(const V::RegistryPath& record, const std::string& target)
{
    char absolute[1024];
    if (!Corvalde::File::MakeAbsolutePath(target.c_str(), absolute, sizeof absolute))
        return BadInput("path too long: %s", target.c_str());
    const uint32_t flags = record.root == V::RegistryPath::kCurrentUser ? kQRegCurrentUser : kQRegLocalMachine;
    const std::size_t size = Corvalde::Platform::MakeAliasRecord("", absolute, nullptr, 0);
    if (size == 0) return BadInput("no alias record for %s", absolute);
    std::vector<uint8_t> bytes(size);
    Corvalde::Platform::MakeAliasRecord("", absolute, bytes.data(), bytes.size());
    const bool saved = QRegSaveData(record.key.c_str(), record.valueName.c_str(), flags, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()));
    QRegFlush();
    if (!saved) return kFailed;
    std::printf("key=%s\nvalue=%s\npath=%s\n", record.key.c_str(), record.valueName.c_str(), absolute);
    return kOk;
}

int RegPathGroup(const Arguments& args)
{
    const char* usage = "reg-path set ROOT KEY VALUE PATH | reg-path get ROOT KEY VALUE";
    if (args.size() < 4) return Usage("%s", usage);
    int64_t root = 0;
    if (!ParseInt(args[1], root) || root < INT32_MIN || root > INT32_MAX) return Usage("%s", usage);
    const V::RegistryPath record(static_cast<int32_t>(root), args[2], args[3]);
    if (args[0] == "set" && args.size() == 5) {
        if (root != V::RegistryPath::kCurrentUser && root != V::RegistryPath::kLocalMachine)
            return Usage("reg-path set: ROOT is 1 or 2");
        return Set(record, args[4]);
    }
    if (args[0] == "get" && args.size() == 4) {
        std::string path;
        if (!record.Read(path)) return kFailed;
        std::printf("path=%s\n", path.c_str());
        return kOk;
    }
    return Usage("%s", usage);
}

TOOL_GROUP("reg-path", "install-folder records (reg-path set ROOT KEY VALUE PATH | reg-path get ROOT KEY VALUE)",
           RegPathGroup);

}  // namespace
}  // namespace Toolframe
