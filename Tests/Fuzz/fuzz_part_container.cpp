// The `.part` container parse: the input is the container of a fixed
// manifest item (Data/f.bin, 81997 bytes, version text 1.0), opened through
// a streaming layer on a private stack, read whole without waiting (zeros
// for what is missing), given one fill-in block and closed.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/FileStack.h"
#include "Streaming/Manifests.h"
#include "Streaming/StreamingLayer.h"

namespace {

namespace File = Corvalde::File;
namespace Streaming = Corvalde::Streaming;
namespace Manifests = Corvalde::Streaming::Manifests;

// Five full 16384-byte blocks and a sixth that holds only 77 bytes, so the container's table has
// six entries.
constexpr uint64_t kSize = 5 * 16384 + 77;

struct Fixture {
    std::string folder, item, part;
    File::Stack stack;
    std::unique_ptr<Streaming::StreamingLayer> layer;

    Fixture()
    {
        // mkdtemp replaces the X's in place, so pattern must be a writable string and holds the
        // real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalde-fuzz-part-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) abort();
        folder = pattern;
        std::filesystem::create_directory(folder + "/Data");
        // The temporary stream closes at the end of this statement, so the manifest is fully on
        // disk before ReadTopLevel opens it.
        std::ofstream(folder + "/Installer.mfil") << "version=1\nData/f.bin;" << kSize << ";1.0;0;\n";
        if (!Manifests::ReadTopLevel((folder + "/Installer.mfil").c_str(), folder.c_str())) abort();
        item = folder + "/Data/f.bin";
        part = item + ".part";
        layer = std::make_unique<Streaming::StreamingLayer>(stack);
        if (!layer->StartStorage() || !layer->Push()) abort();
    }
    ~Fixture()
    {
        // The layer was pushed onto this stack, so the stack shuts down while the layer still
        // exists. The folder goes last, once neither can use its files.
        stack.Shutdown();
        layer.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture& TheFixture()
{
    // Built on the first input and shared by every later one; only the .part file is written
    // afresh for each run.
    static Fixture fixture;
    return fixture;
}

File::OperationBlock Block(uint32_t code, File::Handle handle)
{
    // The braces zero every field, so a caller sets only what it needs: the read below leaves
    // offset at 0 and starts at the front of the file.
    File::OperationBlock block{};
    block.code = code;
    block.handle = handle;
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fixture& f = TheFixture();
    std::ofstream(f.part, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   std::streamsize(size));
    File::OperationBlock open = Block(File::kOpOpen, nullptr);
    open.path = f.item.c_str();
    open.mode = File::kModeReadExisting;
    // The open must succeed whatever bytes the container holds, and it leaves the handle in the
    // block.
    if (!f.stack.Dispatch(&open)) abort();
    File::Handle handle = open.handle;
    std::vector<uint8_t> out(kSize);
    File::OperationBlock read = Block(File::kOpReadAt, handle);
    read.buffer = out.data();
    read.count = uint32_t(kSize);
    read.flags = 2;
    // A damaged or empty container must still yield the full 81997 bytes.
    if (!f.stack.Dispatch(&read) || read.count != kSize) abort();
    std::vector<uint8_t> fill(16384, 0x5A);
    File::OperationBlock write = Block(File::kOpWriteAt, handle);
    write.buffer = fill.data();
    // Covers bytes 16384 to 32767, which is exactly the second block. The write's result is not
    // tested, only the size of the file it leaves.
    write.offset = 16384;
    write.count = 16384;
    write.flags = 0x80;
    f.stack.Dispatch(&write);
    File::OperationBlock close = Block(File::kOpClose, handle);
    f.stack.Dispatch(&close);
    // What was kept is whole: header, table and one slot per present block.
    const uint64_t length = std::filesystem::file_size(f.part);
    // Header and table take 52 + 120 = 172 bytes, so 172 passes with no block and 16556 with one.
    // The lower bound comes first because the unsigned subtraction would wrap on a shorter file.
    if (length < 52 + 20 * 6 || (length - (52 + 20 * 6)) % 16384 != 0) abort();
    Corvalde::Error::SetChain(nullptr);
    return 0;
}
