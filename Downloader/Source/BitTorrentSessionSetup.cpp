// Set-up and tear-down of a BitTorrent session, and the small services the
// session gives its parts (logs, status texts, the peer id).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "BitTorrentSession.h"
#include "Choker.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/Time.h"
#include "DownloadProgressMeter.h"
#include "DownloaderUtil.h"
#include "Glue/Conn.h"
#include "Glue/NetConn.h"
#include "HttpPieceSource.h"
#include "MachineFacts.h"
#include "PiecePicker.h"
#include "PieceRequester.h"
#include "RateMeasure.h"
#include "ReportParameter.h"
#include "StorageWrapper.h"
#include "StreamingBridge.h"
#include "TorrentStorage.h"
#include "TrackerClient.h"

namespace Corvalde::Downloader {

namespace {

// Room for 1024 bytes of path text and the closing zero. The folder and file callbacks write their
// answer into a buffer of this size, so CopyNameBounded and the check on what comes back both
// depend on it.
constexpr std::size_t kSavePathSize = 1025;

// Held around both AcquireDownloadOwnership and ReleaseDownloadOwnership, so sessions of one
// process take and give up ownership one at a time.
std::mutex g_ownershipMutex;
std::mutex g_peerIdMutex;
// Guarded by g_peerIdMutex. It goes into the peer id hash and grows with every id made, so two
// sessions with the same user, host and MAC address still hash different input.
uint32_t g_peerIdCounter = 0;

// Null: the process-wide bridge.
std::atomic<StreamingBridge*> g_bridge{nullptr};

// An empty result means the folder could not be read. ChooseSaveLocation tests for that before it
// restores the folder; the path builders simply put "/" after whatever comes back.
std::string WorkingDirectory()
{
    char buffer[4096];
    return File::GetWorkingDirectory(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string LastPiece(const std::string& text)
{
    const std::vector<std::string> pieces = SplitText(text, '/');
    return pieces.empty() ? std::string() : pieces.back();
}

std::string Lower(std::string text)
{
    return ToLowerCopy(text);
}

// stat follows links, so a link to a folder counts as a folder. An empty path, a missing entry or
// a failed call gives false.
bool IsDirectory(const std::string& path)
{
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The absolute form of path with ".", ".." and empty elements resolved by
// text alone; no link is followed.
std::string LexicalAbsolute(const std::string& path)
{
    std::string whole = path;
    // A relative path is taken from the working folder. With /home/u as working folder,
    // "a/../b//c" becomes "/home/u/b/c".
    if (whole.empty() || whole[0] != '/')
        whole = WorkingDirectory() + "/" + whole;
    std::vector<std::string> kept;
    for (const std::string& piece : SplitText(whole, '/')) {
        if (piece.empty() || piece == ".")
            continue;
        if (piece == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../x" gives "/x".
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    return "/" + JoinTexts(kept, "/");
}

// Copies at most 1024 bytes of the name, cut before a UTF-8 continuation.
void CopyNameBounded(const std::string& name, char* buffer)
{
    // The buffer must hold kSavePathSize bytes. name[length] is the first byte left out; while it
    // is a continuation byte the cut moves back, so no character is split. If a two-byte character
    // sits at offsets 1023 and 1024 of a 1025-byte name, length goes from 1024 to 1023 and the
    // whole character is left out.
    std::size_t length = std::min(name.size(), kSavePathSize - 1);
    if (length < name.size())
        while (length > 0 && (static_cast<uint8_t>(name[length]) & 0xC0) == 0x80)
            --length;
    std::memcpy(buffer, name.data(), length);
    buffer[length] = '\0';
}

}  // namespace

// Passing null goes back to the process-wide bridge. The result is the bridge that was in effect
// and is not null, so a caller can hand it back later to restore it. Only the pointer is stored:
// the bridge must outlive its use, and it must not be swapped while a session streams, because
// Initialize and Shutdown each look it up anew for Start and Stop.
StreamingBridge* SetStreamingBridge(StreamingBridge* bridge)
{
    StreamingBridge* previous = g_bridge.exchange(bridge);
    return previous != nullptr ? previous : &ProcessStreamingBridge::Get();
}

StreamingBridge& GetStreamingBridge()
{
    StreamingBridge* bridge = g_bridge.load();
    return bridge != nullptr ? *bridge : ProcessStreamingBridge::Get();
}

BitTorrentSession::BitTorrentSession(const SessionCallbacks& callbacks, uint32_t kind, CReportParameter* statistics)
    : callbacks_(callbacks), kind_(kind), statistics_(statistics)
{
    status_.stallTime = Time::GetSeconds();
    wake_.Create();
}

BitTorrentSession::~BitTorrentSession()
{
    Shutdown();
}

// Returns 1, the failure result of Initialize, so a step can end with "return Fail(...)". The code
// carries a byte count for disk space errors and 0 for the others used here. A null text sets the
// error without a log line.
uint32_t BitTorrentSession::Fail(uint32_t kind, uint64_t code, const char* text)
{
    if (text != nullptr)
        PeerLog(text);
    errorKind_ = kind;
    errorCode_ = code;
    result_ = 1;
    status_.state = 5;
    return 1;
}

// Later sources win: the profile function fills settings_ first, then a non-zero threshold from
// settings_ replaces directThreshold_, and last a key of the profile's own section replaces that.
// The function also sets the socket buffer sizes through a static call on Net::Conn, not on one
// connection.
void BitTorrentSession::ApplyTuning(void (*apply)(DownloadSettings&, const TuningMap&), const char* section,
                                    int32_t receive, int32_t send)
{
    // Stands in for a missing map, so the code below needs no null checks. It is static because
    // map is a reference that must stay valid through the whole function.
    static const TuningMap kEmpty;
    const TuningMap& map = tuningMap_ != nullptr ? *tuningMap_ : kEmpty;
    apply(settings_, map);
    if (settings_.directDownloadThreshold != 0)
        directThreshold_ = settings_.directDownloadThreshold;
    bufferFirst_ = receive;
    bufferSecond_ = send;
    const std::string prefix = section;
    // Keys are the section name directly followed by the setting, such as
    // "[DownloaderFast]directDownloadThreshold". A result of -1 is taken as "not set" and leaves
    // the earlier value.
    const int32_t threshold = ReadTuningValue(map, (prefix + "directDownloadThreshold").c_str());
    if (threshold != -1)
        directThreshold_ = static_cast<uint32_t>(threshold);
    const int32_t sendKey = ReadTuningValue(map, (prefix + "SendBufSize").c_str());
    const int32_t receiveKey = ReadTuningValue(map, (prefix + "RcvBufSize").c_str());
    // The two sizes are replaced as a pair: if just one key is set, both defaults stay.
    if (sendKey != -1 && receiveKey != -1) {
        bufferFirst_ = sendKey;
        bufferSecond_ = receiveKey;
    }
    Net::Conn::SetSocketBufferSizes(bufferFirst_, bufferSecond_);
}

void BitTorrentSession::ApplyNormalTuning()
{
    ApplyTuning(&ApplyNormalProfile, "[Downloader]", 8192, 32768);
}

void BitTorrentSession::ApplyFastTuning()
{
    ApplyTuning(&ApplyFastProfile, "[DownloaderFast]", 8192, 32768);
}

void BitTorrentSession::ApplyBackgroundTuning()
{
    ApplyTuning(&ApplyBackgroundProfile, "[BackgroundDownloader]", 3072, 3072);
}

// The 20 bytes are the 5-byte head, then 10 bytes hashed from user, host, MAC address and counter,
// then 5 bytes from the same hash continued over the folder. The key is 8 hex characters from the
// last 4 bytes of that second digest, which the id itself does not contain.
void BitTorrentSession::MakePeerId(std::array<uint8_t, 20>& peerId, std::array<uint8_t, 8>& key,
                                   const std::string& folder)
{
    const uint8_t head[5] = {'C', 'V', 'L', 0x00, 0x02};
    std::memcpy(peerId.data(), head, sizeof head);
    Hash::SHA1::Context a;
    Hash::SHA1::Init(a);
    {
        std::lock_guard lock(g_peerIdMutex);
        // Zeroed first, because the six bytes hashed below are used whatever GetMacAddress does.
        uint8_t mac[kMacAddressBufferSize] = {};
        GetMacAddress(mac);
        const std::string login = GetUserName();
        const std::string host = GetHostName();
        Hash::SHA1::Update(a, login.data(), login.size());
        Hash::SHA1::Update(a, host.data(), host.size());
        Hash::SHA1::Update(a, mac, 6);
        // Written out low byte first, so the hashed bytes do not depend on the machine's byte
        // order.
        const uint8_t counter[4] = {uint8_t(g_peerIdCounter), uint8_t(g_peerIdCounter >> 8),
                                    uint8_t(g_peerIdCounter >> 16), uint8_t(g_peerIdCounter >> 24)};
        Hash::SHA1::Update(a, counter, sizeof counter);
        ++g_peerIdCounter;
    }
    // The copy must be taken before Final closes the first context. It lets the second hash go on
    // from the same input without reading user, host and MAC address again.
    Hash::SHA1::Context b = a;
    uint8_t digest[20];
    Hash::SHA1::Final(a, digest);
    std::memcpy(peerId.data() + 5, digest, 10);
    Hash::SHA1::Update(b, folder.data(), folder.size());
    Hash::SHA1::Final(b, digest);
    std::memcpy(peerId.data() + 15, digest, 5);
    const std::string hex = HexText(digest + 16, 4);
    std::memcpy(key.data(), hex.data(), 8);
}

// Each call moves the counter on, so it gives a new id and key even when the folder is unchanged.
// Unlike step 7 of Initialize, it passes an empty save folder on as it is.
void BitTorrentSession::MakePeerId()
{
    MakePeerId(peerId_, key_, settings_.saveFolder);
    status_.peerIdText = GetPeerIdText();
}

std::string BitTorrentSession::GetPeerIdText() const
{
    // The length is passed explicitly because the id has a zero byte at index 3, where a C string
    // would end.
    return EscapeUnprintable(std::string_view(reinterpret_cast<const char*>(peerId_.data()), peerId_.size()), false);
}

// Works in two parts: the owner may first be asked for the save folder or file, then the data path
// is derived from savePathHint. False means that the owner gave no usable answer; a hint that
// cannot be resolved just leaves the data path empty.
bool BitTorrentSession::ChooseSaveLocation(const MetaInfo& info)
{
    const bool severalFiles = info.files.size() >= 2;
    if (settings_.saveFolderMode != 0) {
        const std::string saved = WorkingDirectory();
        char buffer[kSavePathSize];
        CopyNameBounded(info.name, buffer);
        // A torrent of two or more files needs a folder, a smaller one a file name. A callback
        // that is not set counts as a refusal.
        auto choose = severalFiles ? callbacks_.chooseFolder : callbacks_.chooseFile;
        const bool accepted = choose != nullptr && choose(buffer, callbacks_.user);
        // The callback may change the working folder, and the relative paths built later depend on
        // it, so it is put back even when the choice was refused.
        if (!saved.empty())
            File::SetWorkingDirectory(saved.c_str());
        // The callee writes a path back: it must end within the buffer.
        if (!accepted || std::memchr(buffer, '\0', kSavePathSize) == nullptr || buffer[0] == '\0')
            return false;
        if (!severalFiles) {
            struct stat existing {};
            // lstat does not follow links, so an old regular file at the chosen path is removed,
            // while a link or a folder there is left alone.
            if (lstat(buffer, &existing) == 0 && S_ISREG(existing.st_mode))
                unlink(buffer);
        }
        settings_.saveFolder = buffer;
    }
    std::string dataPath;
    const std::string& hint = settings_.savePathHint;
    if (hint.empty()) {
        dataPath.clear();
    } else if (settings_.saveFolder.empty()) {
        char bundle[4096];
        char joined[4096];
        // Without a save folder the hint is taken relative to the bundle folder. If either call
        // fails, dataPath stays empty.
        if (Process::GetBundleDirectory(bundle, sizeof bundle)
            && File::JoinPath(joined, sizeof joined, bundle, hint.c_str()) != nullptr)
            dataPath = joined;
    } else {
        // For a single file the data path is the save folder's own path with empty elements
        // dropped. For several files the hint is appended, replacing a last element that already
        // names it in another case: "/games/Data" with the hint "data" gives "/games/data", and
        // "/games" with "Data" gives "/games/Data".
        std::vector<std::string> pieces = SplitText(settings_.saveFolder, '/');
        if (severalFiles) {
            if (!pieces.empty() && Lower(pieces.back()) == Lower(LastPiece(hint)))
                pieces.pop_back();
            pieces.push_back(hint);
        }
        std::vector<std::string> kept;
        for (std::string& piece : pieces)
            if (!piece.empty())
                kept.push_back(std::move(piece));
        dataPath = "/" + JoinTexts(kept, "/");
    }
    status_.dataPath = dataPath;
    // From here on savePathHint holds the derived path and no longer the text the owner passed in.
    settings_.savePathHint = dataPath;
    return true;
}

// Builds the name that stands for this download's place on disk and takes ownership of it. On
// success ownerLock_ is set and Shutdown releases it. Without a save folder the name comes from
// the working folder, the torrent's name and, for a single-file torrent, the file's path.
bool BitTorrentSession::AcquireOwnership(const MetaInfo& info)
{
    const std::string& folder = settings_.saveFolder;
    std::string name;
    if (!folder.empty()) {
        name = folder;
        // The torrent's name is added unless the folder already ends in it: "/d" with the name
        // "game" gives "/d/game", and "/d/game" stays as it is.
        if (info.files.size() >= 2 && info.name != LastPiece(folder)) {
            if (name.empty() || name.back() != '/')
                name += "/";
            name += info.name;
        }
        if (severalSessions_) {
            if (name.back() != '/')
                name += "/";
            // With the info hash in the name, different torrents in one folder get different
            // names. The text is set in step 4 of Initialize, which must therefore come before
            // this call.
            name += status_.infoHashText;
        }
    } else {
        name = WorkingDirectory() + "/" + info.name;
        if (info.totalLength > 0 && !info.files.empty())
            name += "/" + info.files[0].path;
    }
    // Five tries with 10 ms between them, so about 40 ms of waiting before giving up. The mutex is
    // taken after the sleep and let go at the end of each round, so another session can release
    // its ownership meanwhile.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0)
            usleep(10000);
        std::lock_guard lock(g_ownershipMutex);
        ownerLock_ = AcquireDownloadOwnership(name.c_str());
        if (ownerLock_ != nullptr)
            return true;
    }
    return false;
}

// Turns the torrent's file entries into paths on disk, sums the length and fills the status
// fields. Nothing is created here; the result says whether every path stays below the data folder.
bool BitTorrentSession::LayOutFiles(const MetaInfo& info)
{
    const std::string& folder = settings_.saveFolder;
    files_ = info.files;
    std::string dataFolder;
    // A positive total length marks the single-file form. In the other form the total is added up
    // from the entries.
    if (info.totalLength > 0) {
        totalLength_ = static_cast<uint64_t>(info.totalLength);
        if (!files_.empty() && !folder.empty()) {
            MetaInfo::FileEntry& entry = files_[0];
            // With an existing folder "/d" the file "a.bin" becomes "/d/a.bin". If "/d/b.bin" is
            // given and is not a folder, the file takes that path itself, unless severalSessions_
            // is set.
            const std::string withSlash = folder.back() == '/' ? folder : folder + "/";
            // A folder given for a single file holds it.
            if (severalSessions_ || IsDirectory(folder))
                entry.path = withSlash + entry.path;
            else
                entry.path = folder;
        }
        status_.folderText = files_.empty() ? std::string() : files_[0].path;
        dataFolder = folder.empty() ? WorkingDirectory() : IsDirectory(folder) || severalSessions_ ? folder : "";
        if (dataFolder.empty()) {
            // Here the save path names the file, so the folder to stay inside is its parent:
            // "/d/b.bin" gives "/d/".
            const std::size_t slash = status_.folderText.rfind('/');
            dataFolder = slash == std::string::npos ? WorkingDirectory() : status_.folderText.substr(0, slash + 1);
        }
    } else {
        std::vector<std::string> pieces;
        if (!folder.empty())
            pieces.push_back(folder);
        std::string name = info.name;
        // Keeps the root folder from being doubled: saving "game" into "/d/Game" puts the files
        // straight below "/d/Game". The comparison ignores case.
        if (!info.ignoreRoot && (folder.empty() || Lower(name) != Lower(LastPiece(folder))))
            pieces.push_back(info.name);
        std::string joined = JoinTexts(pieces, "/");
        status_.folderText = joined.empty() ? "./" : joined;
        totalLength_ = 0;
        for (MetaInfo::FileEntry& entry : files_) {
            std::vector<std::string> full = pieces;
            full.push_back(entry.path);
            entry.path = JoinTexts(full, "/");
            totalLength_ += static_cast<uint64_t>(entry.length);
        }
        // The limit is the save folder without the torrent's name, so a name that climbs out is
        // caught too: folder "/d", name ".." and file "x" resolve to "/x", which is not below
        // "/d/".
        dataFolder = folder.empty() ? WorkingDirectory() : folder;
    }
    status_.displayName = !info.downloadLabel.empty() ? info.downloadLabel : status_.folderText;
    // Until the stored pieces have been checked, the whole length counts as left.
    status_.totalLength = status_.amountLeft = status_.shownAmountLeft = totalLength_;
    return FilesStayInside(dataFolder);
}

// A joined path that leaves the download's folder is refused before any
// folder or file is made.
bool BitTorrentSession::FilesStayInside(const std::string& dataFolder)
{
    std::string root = LexicalAbsolute(dataFolder);
    // The closing slash makes the comparison end at an element border. Without it a file in
    // "/d/dl2" would pass as lying inside "/d/dl".
    if (root.back() != '/')
        root += "/";
    for (const MetaInfo::FileEntry& entry : files_) {
        const std::string absolute = LexicalAbsolute(entry.path);
        // The size test matters when the root is "/": an entry that resolves to "/" itself matches
        // the prefix but names no file.
        if (absolute.compare(0, root.size(), root) != 0 || absolute.size() == root.size()) {
            PeerLog("file entry leaves the download folder: " + entry.path);
            return false;
        }
    }
    return true;
}

// Both calls on storage_ before Initialize set up what it will work with. Normally the torrent's
// own files are stored; with altStorageFlag the data is cut into numbered files in the save folder
// instead.
bool BitTorrentSession::InitializeStorage(const MetaInfo& info, const char* metaHostPath)
{
    if (metaHostPath != nullptr && metaHostPath[0] != '\0')
        storage_->SetMetaHostFile(metaHostPath);
    storage_->SetTrailerOwner(infoHash_);
    if (!settings_.altStorageFlag)
        return storage_->Initialize(files_, settings_.preallocate != 0, profile_ == 1);
    std::vector<MetaInfo::FileEntry> chunks;
    // A total of 10 with a chunk length of 4 gives the files "0" and "1" of 4 bytes and "2" of 2
    // bytes. Without a chunk length a single file "0" holds everything, and a total of 0 gives no
    // files.
    const uint64_t chunk = info.chunkLength > 0 ? static_cast<uint64_t>(info.chunkLength) : totalLength_;
    uint64_t left = totalLength_;
    for (uint64_t i = 0; left > 0 && chunk > 0; ++i) {
        const uint64_t part = std::min(chunk, left);
        chunks.push_back({JoinTexts({settings_.saveFolder, std::to_string(i)}, "/"), static_cast<int64_t>(part)});
        left -= part;
    }
    return storage_->Initialize(chunks, settings_.preallocate != 0, false);
}

// Tries the preferred port, then each port from minPort to maxPort until one works. A session that
// gets no port still goes on, with condition 4 set, because this does not fail Initialize.
void BitTorrentSession::Listen()
{
    bool listening = false;
    if (settings_.preferredPort != 0 && settings_.preferredPort <= 0xFFFF)
        listening = connections_->Listen(static_cast<uint16_t>(settings_.preferredPort), settings_.listenFlag != 0);
    if (listening) {
        listenPort_ = settings_.preferredPort;
    } else {
        // The counter is wider than a port on purpose: with maxPort 65535 it reaches 65536 and the
        // loop ends, where a 16-bit counter would wrap to 0.
        for (uint32_t port = settings_.minPort; port <= settings_.maxPort && port <= 0xFFFF; ++port)
            if (connections_->Listen(static_cast<uint16_t>(port), settings_.listenFlag != 0)) {
                listenPort_ = port;
                listening = true;
                break;
            }
    }
    if (!listening) {
        PeerLog("couldn't start server");
        AddCondition(4);
    }
}

// Returns 0 when the session is ready and 1 on failure, with the reason in errorKind_. If a stop
// was requested by the end of the piece check, it returns 2 when nothing is left to fetch and 3
// otherwise. The flag pointers and tuningMap are kept as pointers, so they must outlive the
// session's use of them. Objects built before a failure stay in place until Shutdown.
uint32_t BitTorrentSession::Initialize(const DownloadSettings& settings, std::atomic<uint8_t>* ownerStop,
                                       std::atomic<uint8_t>* sharedFlag, std::atomic<uint8_t>* downloadAllowed,
                                       std::atomic<uint8_t>* active, const MetaInfo& info, const TuningMap* tuningMap,
                                       uint32_t profile, const char* metaHostPath)
{
    // 1. Copies and the owner's flags.
    settings_ = settings;
    downloadDisabled_.store(settings.downloadDisabled, std::memory_order_relaxed);
    uploadOnly_.store(settings.uploadOnly, std::memory_order_relaxed);
    ownerStop_ = ownerStop;
    sharedFlag_ = sharedFlag;
    downloadAllowed_ = downloadAllowed;
    active_ = active;
    tuningMap_ = tuningMap;
    result_ = 3;

    // 2. Tuning profile.
    switch (profile) {
    case 0: ApplyNormalTuning(); break;
    case 1: ApplyBackgroundTuning(); break;
    case 2: ApplyFastTuning(); break;
    default:
        // This exit and those of steps 5 and 6 set the error directly, leaving status_.state as it
        // was; Fail would also set it to 5.
        errorKind_ = kErrorProfile;
        result_ = 1;
        return 1;
    }
    profile_ = status_.profile = profile;

    // 3. Tracker client.
    tracker_ = std::make_unique<TrackerClient>();
    SetStatusText("Downloader initializing...");

    // 4. Info hash: over the info dictionary's own bytes, as every other
    // client and tracker computes it.
    infoHash_ = info.infoHash;
    infoHashAdler_ = Hash::Adler32(infoHash_.data(), infoHash_.size(), 0);
    status_.infoHashText = HexText(infoHash_.data(), infoHash_.size());
    if (statistics_ != nullptr)
        statistics_->infoHashText = status_.infoHashText;
    std::array<uint8_t, 20> reencoded{};
    const std::string encoded = EncodeInfo(info);
    Hash::SHA1::Compute(reencoded.data(), encoded.data(), encoded.size());
    // A mismatch changes nothing but a log line. The result is kept in a variable because the peer
    // log is not open before step 8.
    const bool extraKeys = reencoded != infoHash_;

    // 5. Save location.
    if (!ChooseSaveLocation(info)) {
        errorKind_ = kErrorSaveLocation;
        result_ = 1;
        return 1;
    }

    // 6. Single-owner lock.
    if (!AcquireOwnership(info)) {
        errorKind_ = kErrorOwnership;
        result_ = 1;
        return 1;
    }

    // 7. Peer id.
    std::string idFolder = settings_.saveFolder;
    // Uses the folder as step 5 may have changed it, so the id must be made after that step. An
    // empty folder is replaced by the place where the files will land.
    if (idFolder.empty()) {
        idFolder = WorkingDirectory();
        if (!info.ignoreRoot && !info.name.empty())
            idFolder += "/" + info.name;
    }
    MakePeerId(peerId_, key_, idFolder);
    status_.peerIdText = GetPeerIdText();

    // 8. Peer log.
    peerLogFolder_ = EscapeUnprintable(
        std::string_view(reinterpret_cast<const char*>(peerId_.data()), peerId_.size()), true);
    // The log's folder is named after the peer id, so step 7 has to run first.
    peerLog_.Open(peerLogFolder_.c_str(), "peer.log");
    PeerLog("infohash: " + status_.infoHashText);
    if (extraKeys)
        PeerLog("info dictionary holds keys beyond the five; using the hash of its bytes");

    // 9. Tracker URLs.
    // Split as written: two empty texts still give the client one, empty,
    // URL. The other trackers of a standard torrent follow the announce.
    const bool ownUrl = !settings_.announceUrl.empty();
    std::vector<std::string> urls = SplitText(ownUrl ? settings_.announceUrl : info.announce, '|');
    if (urls.empty())
        urls.emplace_back();
    // An announce URL from the settings replaces the torrent's trackers altogether; its list is
    // left out as well.
    if (!ownUrl)
        urls.insert(urls.end(), info.announceList.begin(), info.announceList.end());
    tracker_->SetUrls(std::move(urls));

    // 10. Files and lengths.
    pieceLength_ = info.pieceLength;
    chunkLength_ = info.chunkLength;
    pieceCount_ = info.pieceCount > 0 ? static_cast<uint32_t>(info.pieceCount) : 0;
    pieceHashes_ = info.pieces;
    // The result is acted on after state 1 has been reported, so the owner sees the name and
    // length of a refused download too, but before the storage object exists.
    const bool inside = LayOutFiles(info);

    // 11. Storage.
    status_.state = 1;
    ReportStatus();
    if (!inside)
        return Fail(kErrorStorage, 0, "could not initialize storage");
    SetStatusText("initializing storage...");
    storage_ = std::make_unique<TorrentStorage>();
    if (info.alignmentLength > 0)
        settings_.preallocate = 1;

    // 12. Streaming mode.
    if (settings_.streaming) {
        // These settings take effect later, when InitializeStorage reads preallocate and step 14
        // reads checkHashes, so they must be changed before both.
        settings_.preallocate = 1;
        settings_.checkHashes = 0;
        if (info.alignmentLength <= 0)
            return Fail(kErrorStorage, 0, "It's not a valid torrent file for streaming.");
        StreamingBridge& bridge = GetStreamingBridge();
        // The bridge serves one session at a time. Streaming mode is set on the storage before the
        // bridge starts, and Shutdown uses that mode to decide whether the bridge has to be
        // stopped.
        if (bridge.IsStarted())
            return Fail(kErrorStorage, 0, "could not set the storage to the streaming mode");
        if (!storage_->SetStreamingMode(info.alignmentLength, info.pieceLength))
            return Fail(kErrorStorage, 0, "could not set the storage to the streaming mode");
        if (!bridge.Start(*this))
            return Fail(kErrorStorage, 0, "could not create the thread for streaming");
    }

    // 13.
    if (!InitializeStorage(info, metaHostPath)) {
        const std::string first = files_.empty() ? std::string() : files_[0].path;
        // Zero free space is what tells a full disk from other storage failures; the error code
        // then carries the total length.
        if (GetFreeDiskSpace(first.c_str()) == 0)
            return Fail(kErrorDiskSpace, totalLength_, "insufficient disk space");
        return Fail(kErrorStorage, 0, "could not initialize storage");
    }

    // 14. Storage wrapper and the check of stored pieces.
    PeerLog("starting m_storageWrapper->Initialize");
    storageWrapper_ = std::make_unique<StorageWrapper>();
    // The owner's flag is a lock-free byte; the wrapper reads it as one.
    storageWrapper_->Initialize(this, storage_.get(), settings_.requestSize,
                                reinterpret_cast<const uint8_t*>(pieceHashes_.data()), pieceCount_,
                                static_cast<int32_t>(pieceLength_), settings_.wrapperParameter,
                                settings_.checkHashes != 0, reinterpret_cast<const volatile uint8_t*>(ownerStop_),
                                profile_ == 1, settings_.metaDataFile != 0, statistics_);
    PeerLog("starting m_storageWrapper->Initialize ended.");

    // 15.
    if (IsStopRequested())
        return storageWrapper_->GetAmountLeft() == 0 ? 2 : 3;

    // 16. Disk space. Without a save folder the files lie below the working
    // folder, whose free space is the one that matters.
    diskFolder_ = settings_.altStorageFlag ? settings_.saveFolder
                                           : (files_.empty() ? settings_.saveFolder : files_[0].path);
    const uint64_t free = GetFreeDiskSpace(diskFolder_.c_str());
    const uint64_t missing = storageWrapper_->GetAmountLeft();
    // Only bytes not yet stored count. With noDiskPause set the session fails and reports the
    // shortfall: 700 missing with 500 free gives 200. Otherwise it goes on, so that stored pieces
    // can still be uploaded.
    if (free < missing) {
        if (settings_.noDiskPause)
            return Fail(kErrorDiskSpace, missing - free, nullptr);
        PeerLog("Insufficient disk space, but going on to keep uploading.");
        AddCondition(16);
    }
    // Starts as "not paused" even after a shortage, so the first CheckDiskSpace that finds too
    // little space sees a change and replaces condition 16 with 17.
    diskPaused_ = 0;
    PeerLog("storage initialized.");

    // 17. Choker, measures, progress meter, picker.
    choker_ = std::make_unique<Choker>(*this, settings_.maxUploads, settings_.minUploads);
    const double window = settings_.rateWindow;
    uploadMeasure_ = std::make_unique<RateMeasure>(window, double(settings_.uploadRateFudge));
    downloadMeasure_ = std::make_unique<RateMeasure>(window, 1.0);
    peerDownloadMeasure_ = std::make_unique<RateMeasure>(window, 1.0);
    localDownloadMeasure_ = std::make_unique<RateMeasure>(window, 1.0);
    localUploadMeasure_ = std::make_unique<RateMeasure>(window, 1.0);
    fastUploadMeasure_ = std::make_unique<RateMeasure>(window, 1.0);
    fastDownloadMeasure_ = std::make_unique<RateMeasure>(window, 1.0);
    progressMeter_ = std::make_unique<DownloadProgressMeter>(static_cast<int64_t>(missing));
    picker_ = std::make_unique<PiecePicker>(pieceCount_, static_cast<int32_t>(settings_.pickerParameter));
    // Pieces found on disk are marked as complete before the requester is given the picker.
    for (uint32_t i = 0; i < pieceCount_; ++i)
        if (storageWrapper_->HavePiece(i))
            picker_->Complete(i);

    // 18. HTTP piece source.
    httpSource_ = std::make_unique<HttpPieceSource>(
        *this, *storageWrapper_, *downloadMeasure_, *progressMeter_, window, static_cast<uint32_t>(pieceLength_),
        static_cast<uint64_t>(chunkLength_ > 0 ? chunkLength_ : 0), pieceCount_, directThreshold_, info.servers,
        fastDownloadMeasure_.get());
    if (settings_.directDownloadThreshold != 0)
        httpSource_->SetThresholdCeiling(settings_.directDownloadThreshold);

    // 19. Requester and connection manager.
    RequesterMeters meters;
    // These are plain pointers to measures the session owns, so the requester has to go before
    // them, as it does in Shutdown.
    meters.download = downloadMeasure_.get();
    meters.peerDownload = peerDownloadMeasure_.get();
    meters.localDownload = localDownloadMeasure_.get();
    meters.fastDownload = fastDownloadMeasure_.get();
    meters.progress = progressMeter_.get();
    requester_ = std::make_unique<PieceRequester>(*this, *storageWrapper_, *picker_, pieceCount_, meters);
    connections_ = MakeSessionConnections(*this);
    peers_ = MakeSessionPeers(*this);

    // 20. Tracker.
    tracker_->Init(*this, settings_);
    if (!tracker_->PickTracker()) {
        // running_ is still unset here, so a later Shutdown makes no UPnP call for a port that was
        // not opened.
        connections_->Close();
        return Fail(kErrorTracker, 0, nullptr);
    }
    {
        std::lock_guard lock(peerQueueLock_);
        running_ = 1;
    }

    // 21. This host's address.
    if (settings_.sendLocalAddress) {
        Net::Address address{};
        NetConnMakeAddress(NetConnResolve(nullptr), 0, address);
        char text[64];
        NetConnAddressText(address, text, sizeof text);
        localAddress_ = text;
        localAddress_ = localAddress_.substr(0, localAddress_.find(':'));
    }

    // 22. Listening port.
    PeerLog("tracker has been initialized.");
    PeerLog("creating a port to listen...");
    // The query is made twice, with 0 before Listen has picked a port and with 1 afterwards, when
    // listenPort_ holds the outcome.
    if (callbacks_.upnpQuery != nullptr)
        callbacks_.upnpQuery(listenPort_, 0, callbacks_.user);
    Listen();

    // 23.
    status_.peerIdText = GetPeerIdText();
    status_.listenPort = listenPort_;
    status_.localAddress = localAddress_;
    // A state of 4 that was set earlier is kept; any other becomes 3.
    if (status_.state != 4)
        status_.state = 3;
    if (callbacks_.upnpQuery != nullptr)
        callbacks_.upnpQuery(listenPort_, 1, callbacks_.user);
    if (callbacks_.upnpControl != nullptr)
        callbacks_.upnpControl(localAddress_.c_str(), listenPort_, callbacks_.user);

    // 24.
    peers_->RegisterLocalPeer();
    if (statistics_ != nullptr)
        statistics_->startTime = Time::GetSeconds();
    errorKind_ = kErrorNone;
    return 0;
}

// A second call returns at once, so an explicit call may be followed by the destructor. It also
// has to cope with an Initialize that ended early, hence the null checks on whatever may not have
// been built.
void BitTorrentSession::Shutdown()
{
    if (shutDone_)
        return;
    shutDone_ = true;
    wake_.Signal();
    // Reported while the parts still exist, before any of them is stopped or destroyed.
    ReportStatus();
    if (storage_ != nullptr && storage_->IsStreaming())
        GetStreamingBridge().Stop(*this);
    // Withdraws the mapping with an empty address and an all-ones port. It must come before
    // running_ is cleared below, since that flag shows whether Initialize got past the tracker
    // step.
    if (callbacks_.upnpControl != nullptr && running_)
        callbacks_.upnpControl("", ~0u, callbacks_.user);
    {
        std::lock_guard lock(peerQueueLock_);
        running_ = 0;
    }
    // Stopping the tracker first: its announce thread calls back into the
    // session and the manager.
    if (tracker_ != nullptr && !trackerStopped_)
        tracker_->Stop();
    // Needs the wrapper and its storage, so it comes before their resets.
    if (storageWrapper_ != nullptr)
        storageWrapper_->SaveMetaData();
    // The manager first: the network thread asks the peers about addresses
    // until the manager is gone. The peers go under the queue's lock, which
    // the manager thread's tick holds.
    connections_.reset();
    {
        std::lock_guard lock(peerQueueLock_);
        peers_.reset();
    }
    // Users go before what they use: the HTTP source and the requester refer to the wrapper, the
    // measures and the progress meter, the requester also to the picker, and the wrapper to the
    // storage.
    httpSource_.reset();
    requester_.reset();
    storageWrapper_.reset();
    storage_.reset();
    choker_.reset();
    uploadMeasure_.reset();
    downloadMeasure_.reset();
    progressMeter_.reset();
    peerDownloadMeasure_.reset();
    picker_.reset();
    tracker_.reset();
    localDownloadMeasure_.reset();
    localUploadMeasure_.reset();
    fastUploadMeasure_.reset();
    fastDownloadMeasure_.reset();
    // Released last, once the storage is gone, so another session cannot take over the files while
    // this one still has them in use. The pointer is null if ownership was not obtained.
    if (ownerLock_ != nullptr) {
        std::lock_guard lock(g_ownershipMutex);
        ReleaseDownloadOwnership(ownerLock_);
        ownerLock_ = nullptr;
    }
}

bool BitTorrentSession::HasEnoughDiskSpace() const
{
    const uint64_t free = GetFreeDiskSpace(diskFolder_.c_str());
    const uint64_t missing = storageWrapper_ != nullptr ? storageWrapper_->GetAmountLeft() : 0;
    // Either 524288 free bytes or room for everything missing is enough. With 300000 free, 200000
    // missing passes and 400000 does not. Before the wrapper exists missing is 0, so the answer is
    // true.
    return free >= 524288 || free >= missing;
}

// Acts only when the state changes, so repeated calls do not repeat log lines or conditions. With
// noDiskPause set it does nothing, since a shortage then fails Initialize instead.
void BitTorrentSession::CheckDiskSpace()
{
    if (settings_.noDiskPause)
        return;
    const uint8_t paused = HasEnoughDiskSpace() ? 0 : 1;
    if (paused == diskPaused_)
        return;
    diskPaused_ = paused;
    if (!paused) {
        PeerLog("There is enough disk space. resumed downloader.");
        RemoveCondition(17);
        RemoveCondition(16);
        // Sets the next rechoke to one second from now.
        nextRechoke_ = Time::GetMilliseconds() + 1000;
    } else {
        PeerLog("Insufficient disk space, paused downloading but keep uploading.");
        AddCondition(17);
        RemoveCondition(16);
    }
}

void BitTorrentSession::AppendMetaName(std::string& text) const
{
    const auto* id = reinterpret_cast<const char*>(peerId_.data());
    // The copy stops at the id's first zero byte. For an id from MakePeerId that is index 3, so
    // the name is "CVL", the 8 key characters and ".meta"; the key is what tells sessions apart.
    text.append(id, strnlen(id, peerId_.size()));
    text.append(reinterpret_cast<const char*>(key_.data()), key_.size());
    text += ".meta";
}

// A null file or text counts as empty, so the line still carries the prefix. The first argument is
// not used.
void BitTorrentSession::WriteLog(uint32_t, const char* file, const char* text)
{
    // The line goes to the downloader log's folder, and nowhere while that
    // log is off, as every other downloader log line does.
    WriteDownloaderLine(file != nullptr ? file : "", logPrefix_ + (text != nullptr ? text : ""));
}

// The text goes straight to the owner's callback and is not kept in status_; without a callback it
// is dropped.
void BitTorrentSession::SetStatusText(const char* text)
{
    if (callbacks_.message != nullptr)
        callbacks_.message(text, callbacks_.user);
}

void BitTorrentSession::PeerLog(const std::string& text)
{
    peerLog_.Write(text);
}

// The escaped peer id from step 8 of Initialize. A later MakePeerId() does not change it, so it
// keeps naming the folder the log was opened in.
std::string BitTorrentSession::GetLogFolder() const
{
    return peerLogFolder_;
}

}  // namespace Corvalde::Downloader
