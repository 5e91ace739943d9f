// A streaming layer on a private stack over the POSIX layer (with the
// fault layer between them when asked), over a manifest of a few items
// below a temporary folder, with their reference contents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Streaming/Manifests.h"
#include "Streaming/StreamingLayer.h"
#include "Support/FaultLayer.h"
#include "Support/StackCalls.h"
#include "Support/TestRequestServer.h"

namespace StreamingTest {

namespace Streaming = Corvalde::Streaming;
namespace Manifests = Corvalde::Streaming::Manifests;
namespace File = Corvalde::File;
namespace Calls = StackCalls;
using Streaming::kStreamingBlockSize;

// Gives each test a temporary folder with a manifest, reference contents and a streaming layer on
// its own file stack. SetUp writes the files and calls Load, which reads the manifest and has
// BuildLayer make the stack and layer; Drop takes them down again. Tests call Load after changing
// the manifest, or BuildLayer alone to act as a restarted process on the same files. The helpers
// then open items, store blocks from the references and read back block states. With blocks of
// 16384 bytes, this size is 81920 + 100 = 82020.
constexpr uint64_t kABinSize = 5 * kStreamingBlockSize + 100;  // 6 blocks, the last 100 bytes

// Produces the same bytes for the same seed on every run, with a xorshift generator. Its state
// must not be zero, or it would stay zero; the 32-bit seed cannot clear the constant's upper half.
inline std::vector<uint8_t> Pattern(uint64_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x >> 24);
    }
    return bytes;
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class StreamingLayerFixture : public ::testing::Test {
public:
    // One manifest line. An item of size 0 gets no reference file and no entry in references.
    struct Item {
        std::string name;
        uint64_t size;
        uint32_t flags;
    };

    // Override this to test other items; SetUp calls it once the base folder is known.
    virtual std::vector<Item> Items() const
    {
        return {{"Data/a.bin", kABinSize, 0},
                {"Data/odd.bin", kStreamingBlockSize + 1, 0},
                {"Data/noc.bin", 40000, 4},
                {"Data/sub", 0, 0}};
    }

    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the string must be writable and holds
        // the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalde-stream-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        base = folder / "base";
        std::filesystem::create_directories(base / "Data");
        uint32_t seed = 1;
        std::string text = "version=1\n";
        for (const Item& item : Items()) {
            // The first item becomes "Data/a.bin;82020;1.0;0;".
            text += item.name + ";" + std::to_string(item.size) + ";" + version + ";" + std::to_string(item.flags) +
                    ";\n";
            if (item.size == 0) continue;
            // Only the last part of the name is used, so two items with the same file name in
            // different folders would share one reference file.
            const std::filesystem::path ref = folder / (std::filesystem::path(item.name).filename().string() + ".ref");
            WriteFile(ref, Pattern(item.size, seed++));
            references[item.name] = ref.string();
        }
        manifest = base / "Installer.mfil";
        std::ofstream(manifest) << text;
        Load();
    }

    void Load()
    {
        // The layer goes before the manifests it works on are destroyed. On the first call there
        // is nothing to drop.
        Drop();
        Manifests::Destroy();
        Corvalde::Error::SetChain(nullptr);
        // No source line: nothing to link the files to, which the layer
        // does not need.
        ASSERT_TRUE(Manifests::ReadTopLevel(manifest.c_str(), base.c_str()));
        Manifests::Get().LinkItems();
        BuildLayer(false);
    }

    // A fresh stack and layer, as a new process would have them.
    void BuildLayer(bool withFault)
    {
        Drop();
        stack = std::make_unique<File::Stack>();
        // The fault layer is pushed first, so it lies below the streaming layer and sees the calls
        // that layer passes down.
        if (withFault) stack->Push(Corvalde::Test::FaultLayer::Template());
        layer = std::make_unique<Streaming::StreamingLayer>(*stack);
        ASSERT_TRUE(layer->StartStorage());
        ASSERT_TRUE(layer->Push());
    }

    // The stack's shutdown reaches the layer, which goes after it.
    void Drop()
    {
        // The order matters: the server works on the layer, and the layer was built on the stack,
        // so each goes before what it refers to. Calling this twice does no harm.
        server.reset();
        if (stack) stack->Shutdown();
        layer.reset();
        stack.reset();
    }

    void TearDown() override
    {
        Drop();
        Manifests::Destroy();
        // The faults are static, not part of the stack, so a test that stopped early could
        // otherwise leave one armed for the next test.
        Corvalde::Test::FaultLayer::Reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string Path(const std::string& relative) const { return (base / relative).string(); }
    std::vector<uint8_t> Reference(const std::string& name) const
    {
        // Throws for a name without a reference, such as an item of size 0.
        std::ifstream in(references.at(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void StartServer(const std::string& name, uint32_t classMask = 0x7F)
    {
        // Drop ends the server, so it has to be started again after each BuildLayer or Load.
        server = std::make_unique<TestRequestServer>(*layer, references.at(name), classMask);
        server->Start();
    }

    File::Handle OpenStreamed(const std::string& name, uint32_t mode = File::kModeReadExisting)
    {
        File::Handle handle = nullptr;
        // These checks do not stop the test, so after a failed open the caller goes on with
        // whatever handle came back.
        EXPECT_TRUE(Calls::Open(*stack, Path(name), mode, handle)) << name;
        EXPECT_TRUE(layer->IsStreamHandle(handle)) << name;
        return handle;
    }

    Streaming::StreamRecord* RecordOf(File::Handle handle) const
    {
        Streaming::StreamState* state = layer->StateOf(handle);
        // Null either when the handle has no stream state or when its state has no record, as for
        // Data/noc.bin.
        return state != nullptr ? state->record : nullptr;
    }

    std::vector<uint32_t> States(File::Handle handle) const
    {
        std::vector<uint32_t> states;
        Streaming::StreamRecord* record = RecordOf(handle);
        Streaming::BlockEntry block{};
        // GetBlock fails past the last block, which ends the loop, so Data/a.bin gives six states.
        for (std::size_t i = 0; layer->GetBlock(record, i, block); ++i) states.push_back(block.state);
        return states;
    }

    uint32_t PresentCount(File::Handle handle) const
    {
        uint32_t n = 0;
        for (uint32_t state : States(handle)) n += state == Streaming::kBlockPresent ? 1 : 0;
        return n;
    }

    // Fill-in writes of the listed blocks from the reference.
    bool Fill(File::Handle handle, const std::string& name, const std::vector<uint32_t>& blocks)
    {
        const std::vector<uint8_t> ref = Reference(name);
        bool ok = true;
        for (uint32_t index : blocks) {
            const uint64_t at = uint64_t(index) * kStreamingBlockSize;
            // The last block is cut to the file's end: block 5 of Data/a.bin starts at 81920 and
            // has 100 bytes. The index must lie inside the file, as the subtraction is unsigned.
            const uint32_t length = uint32_t(std::min<uint64_t>(kStreamingBlockSize, ref.size() - at));
            // The write stands before "&& ok" so that the remaining blocks are still written after
            // one fails.
            ok = Calls::WriteAt(*stack, handle, ref.data() + at, at, length, 0x80) && ok;
        }
        return ok;
    }

    uint64_t FileLength(const std::string& relative) const { return std::filesystem::file_size(base / relative); }

    std::string version = "1.0";
    std::filesystem::path folder, base, manifest;
    std::map<std::string, std::string> references;
    // Members are destroyed in reverse order, so server, layer and stack would go in the same
    // order as in Drop.
    std::unique_ptr<File::Stack> stack;
    std::unique_ptr<Streaming::StreamingLayer> layer;
    std::unique_ptr<TestRequestServer> server;
};

}  // namespace StreamingTest
