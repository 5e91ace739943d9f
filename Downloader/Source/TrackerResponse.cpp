// Decoding of a tracker's announce answer.
//
// 1. Anything but a bencoded dictionary, or a dictionary without "peers"
//    (and without a failure), is bad data.
// 2. A failure reason ends the reading: nothing else of that answer counts.
// 3. Elements of "peers" and "server list" that are not what they should
//    be are skipped; "direct" "url" goes through the server text expansion,
//    which caps the URLs it yields.
#include <cstring>

#include "Bencode.h"
#include "TrackerClient.h"

namespace Corvalde::Downloader {
namespace {

// Keeps the low 32 bits and reads them as signed, so an oversized integer wraps instead of
// saturating: 4294967297 gives 1 and 4294967295 gives -1.
int32_t Low32(int64_t value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu));
}

ServerEntry Server(const std::string& url, int32_t begin, int32_t end)
{
    ServerEntry entry;
    entry.url = url;
    entry.begin = begin;
    entry.end = end;
    return entry;
}

// Checks the kind of every value it looks up before using it, so a part of the wrong kind is
// passed over without spoiling the others. URLs expanded from "url" are appended before those of
// "server list", so they come first in response.servers.
void ReadDirect(const BencodeValue& direct, TrackerResponse& response)
{
    if (direct.kind != BencodeValue::kDictionary) return;
    const BencodeValue& threshold = direct["threshold"];
    if (threshold.kind == BencodeValue::kInteger) response.threshold = Low32(threshold.integer);
    const BencodeValue& url = direct["url"];
    // An expanded URL has no range of its own and gets begin 0 and end -1; entries of "server
    // list" bring their own two numbers.
    if (url.kind == BencodeValue::kString)
        for (const std::string& each : ExpandServerUrls(url.text)) response.servers.push_back(Server(each, 0, -1));
    const BencodeValue& list = direct["server list"];
    if (list.kind != BencodeValue::kList) return;
    for (const BencodeValue& element : *list.list) {
        const BencodeValue& begin = element["begin"];
        const BencodeValue& end = element["end"];
        const BencodeValue& text = element["url"];
        // All three values must have the right kind. One that does not drops only this entry, and
        // the loop goes on with the next.
        if (begin.kind != BencodeValue::kInteger || end.kind != BencodeValue::kInteger ||
            text.kind != BencodeValue::kString)
            continue;
        response.servers.push_back(Server(text.text, Low32(begin.integer), Low32(end.integer)));
    }
}

// Accepts both forms of "peers": one packed string, which is handed over whole to
// DecodeCompactPeers, or a list with a dictionary for each peer.
void ReadPeers(const BencodeValue& peers, TrackerResponse& response)
{
    if (peers.kind == BencodeValue::kString) {
        DecodeCompactPeers(reinterpret_cast<const uint8_t*>(peers.text.data()), peers.text.size(), response.peers);
        return;
    }
    if (peers.kind != BencodeValue::kList) return;
    for (const BencodeValue& element : *peers.list) {
        if (element.kind != BencodeValue::kDictionary) continue;
        PeerAddress peer;
        // A missing or mistyped field does not drop the peer: the address or id becomes empty and
        // the port 0, and the peer is still appended.
        peer.ip = element["ip"].kind == BencodeValue::kString ? element["ip"].text : std::string();
        peer.port = element["port"].kind == BencodeValue::kInteger ? Low32(element["port"].integer) : 0;
        peer.peerId = element["peer id"].kind == BencodeValue::kString ? element["peer id"].text : std::string();
        response.peers.push_back(std::move(peer));
    }
}

}  // namespace

// Works through the answer in a fixed order: failure, warning, direct data, own address, peers. An
// answer that turns out to lack "peers" is marked as bad data, but the warning, servers and
// address read before that stay in the response.
void TrackerClient::ParseResponse(const uint8_t* bytes, std::size_t count, TrackerResponse& response)
{
    response.Reset();
    // The count is tested first, so that an empty answer is never indexed. A bencoded dictionary
    // starts with 'd'.
    if (count == 0 || bytes[0] != 'd') {
        response.badData = true;
        return;
    }
    std::size_t position = 0;
    const BencodeValue top = DecodeValue(bytes, position, count);
    // A leading 'd' does not prove that the rest decodes, so the kind of the result is checked as
    // well.
    if (top.kind != BencodeValue::kDictionary) {
        response.badData = true;
        return;
    }
    if (top.Has("failure reason")) {
        const BencodeValue& reason = top["failure reason"];
        response.failure = true;
        if (reason.kind == BencodeValue::kString)
            response.failureText = reason.text;
        else
            response.failureCode = Low32(reason.integer);
        return;
    }
    // Unlike a failure, a warning does not end the reading.
    if (top.Has("warning")) {
        const BencodeValue& warning = top["warning"];
        response.warning = true;
        if (warning.kind == BencodeValue::kString)
            response.warningText = warning.text;
        else
            response.warningCode = Low32(warning.integer);
    }
    ReadDirect(top["direct"], response);
    if (top["ip"].kind == BencodeValue::kString) response.ip = top["ip"].text;
    // Only a missing key is bad data here; an empty list is a valid answer that brings no peers.
    if (!top.Has("peers")) {
        response.badData = true;
        return;
    }
    ReadPeers(top["peers"], response);
}

}  // namespace Corvalde::Downloader
