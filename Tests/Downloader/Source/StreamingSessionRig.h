// A session in streaming mode without the streaming layer: the payload
// already lies in the save folder as the layer's file would, the storage's
// probe reports a running layer, and a marking file layer gives the file's
// handle layer state, so the storage treats it as streamed.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BitTorrentSession.h"
#include "LayerStateTestLayer.h"
#include "ReportParameter.h"
#include "SessionRig.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader::Testing {

// The constructor puts the files, layer and probe in place; Overwrite() may then damage the
// payload before Start() builds the session. Session(), Handle(), Has() and PeerLog() dereference
// that session, so they need Start() first.
class StreamingSessionRig {
public:
    static constexpr uint32_t kBlock = 16384;

    StreamingSessionRig(uint32_t pieceLength, uint32_t pieceCount)
        : pieceLength_(pieceLength), previousProbe_(SetStreamingLayerProbe({&LayerRuns, &BlockSize}))
    {
        LayerStateTestLayer::Arm(".stream");
        rig.settings.streaming = 1;
        payload.resize(std::size_t(pieceLength) * pieceCount);
        // Without the i / 7 term the bytes would repeat every 256, and pieces of 16384 would all
        // be equal. With it they repeat every 1792 bytes, which does not divide 16384, so
        // neighbouring pieces differ and so do their hashes.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>((i * 131 + i / 7 + 1) & 0xFF);
        std::filesystem::create_directories(rig.root.File("src"));
        std::filesystem::create_directories(rig.root.File("out"));
        const std::string source = rig.root.Write("src/game.stream", payload);
        std::string bytes;
        std::string error;
        // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor
        // cannot use it. The alignment length has the same value as kBlock, which the probe
        // reports.
        EXPECT_TRUE(MakeTorrent(source, pieceLength, {{"announce", ""}, {"alignment length", "16384"}}, bytes, error))
            << error;
        EXPECT_TRUE(ParseMetaInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rig.info, &error))
            << error;
        path = rig.root.Write("out/game.stream", payload);
    }
    ~StreamingSessionRig()
    {
        // The session ends while the layer and the probe are still installed. It must also go here
        // and not with the members: it holds a pointer to statistics, which is declared after rig
        // and so destroyed before it.
        if (rig.session != nullptr) rig.session->Shutdown();
        rig.session.reset();
        LayerStateTestLayer::Disarm();
        SetStreamingLayerProbe(previousProbe_);
    }
    StreamingSessionRig(const StreamingSessionRig&) = delete;
    StreamingSessionRig& operator=(const StreamingSessionRig&) = delete;

    // Changes the layer's copy of the file, as a bad HTTP range would.
    void Overwrite(uint64_t offset, const std::string& bytes) const
    {
        // Opening for both input and output keeps the existing bytes; output alone would truncate
        // the file.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    uint32_t Start()
    {
        rig.session = std::make_unique<BitTorrentSession>(rig.callbacks, 0, &statistics);
        return rig.session->Initialize(rig.settings, &rig.stop, &rig.shared, &rig.allowed, &rig.active, rig.info,
                                       nullptr, 0, nullptr);
    }
    BitTorrentSession& Session() { return *rig.session; }
    File::Handle Handle() { return rig.session->GetStorage()->GetFiles().at(path).handle; }
    bool Has(uint32_t piece) { return rig.session->GetStorageWrapper()->HavePiece(piece); }
    // Widened before the multiplication, so large offsets do not wrap at 32 bits. With pieces of
    // 16384, At(3, 100) is 49252.
    uint64_t At(uint32_t piece, uint32_t within = 0) const { return uint64_t(piece) * pieceLength_ + within; }
    std::string PeerLog() const
    {
        std::ifstream file(rig.session->GetPeerLogObject().GetPath());
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    SessionRig rig;
    CReportParameter statistics;
    std::string payload;
    std::string path;

private:
    static bool LayerRuns() { return true; }
    static uint32_t BlockSize() { return kBlock; }

    uint32_t pieceLength_;
    StreamingLayerProbe previousProbe_;
};

}  // namespace Corvalde::Downloader::Testing
