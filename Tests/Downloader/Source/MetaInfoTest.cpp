#include "MetaInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Bencode.h"
#include "Corvalde/Sys/Hash.h"
#include "LogFolderScope.h"
#include "TempFolder.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;

// A dictionary from already encoded values, keys in byte order.
std::string Dict(const std::map<std::string, std::string>& entries)
{
    // Dict({{"length", I(100)}}) gives "d6:lengthi100ee". Values are inserted as they are, so a
    // plain string has to go through S first.
    std::string out = "d";
    for (const auto& [key, value] : entries) out += EncodeString(key) + value;
    return out + "e";
}
std::string List(const std::vector<std::string>& values)
{
    std::string out = "l";
    for (const std::string& value : values) out += value;
    return out + "e";
}
std::string S(const std::string& text) { return EncodeString(text); }
std::string I(int64_t value) { return EncodeInteger(value); }
// A digest has 20 bytes. The content is filler, since parsing has no data to check it against;
// only the number of digests matters.
std::string Digests(int count) { return S(std::string(20 * static_cast<std::size_t>(count), 'p')); }

// The defaults fit together: 100 bytes in pieces of 64 need 2 digests. A caller who changes one
// number has to adjust the others, or the parser refuses the count.
std::string SingleInfo(int64_t length = 100, int64_t pieceLength = 64, int pieces = 2)
{
    return Dict({{"length", I(length)}, {"name", S("game.bin")}, {"piece length", I(pieceLength)},
                 {"pieces", Digests(pieces)}});
}

bool Parse(const std::string& bytes, MetaInfo& info, std::string* reason = nullptr)
{
    // Passes the size explicitly, because the bytes may contain NULs.
    return ParseMetaInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), info, reason);
}

std::array<uint8_t, 20> Sha1(const std::string& bytes)
{
    std::array<uint8_t, 20> digest{};
    Hash::SHA1::Compute(digest.data(), bytes.data(), bytes.size());
    return digest;
}

TEST(MetaInfo, ReadsTheMakersKeys)
{
    // The second entry is dropped because its "begin" is a string. In the last one, 4294967297 is
    // 2^32 + 1 and comes out as 1, its low 32 bits; its URL is kept although it names no host.
    const std::string serverList =
        List({Dict({{"begin", I(0)}, {"end", I(9)}, {"url", S("http://s1/a")}}),
              Dict({{"begin", S("0")}, {"end", I(9)}, {"url", S("http://bad/")}}),
              Dict({{"begin", I(10)}, {"end", I(-1)}, {"url", S("http://s2/b")}}),
              Dict({{"begin", I(4294967297)}, {"end", I(3)}, {"url", S("nohost")}})});
    const std::string info = Dict({{"chunk length", I(7)}, {"length", I(100)}, {"name", S("game.bin")},
                                   {"piece length", I(64)}, {"pieces", Digests(2)}});
    // Mixes valid keys with odd ones: "announce" has the wrong type and reads as absent, the mac
    // launch target wins over the general one, and any nonzero "disable p2p" counts as true.
    const std::string bytes = Dict({{"announce", I(5)},
                                    {"launch target", S("a.app")},
                                    {"mac launch target", S("b.app")},
                                    {"direct download", S("http://10.0.0.[5-6]/dl/x|http://h/y")},
                                    {"server list", serverList},
                                    {"disable p2p", I(2)},
                                    {"ignore root", I(0)},
                                    {"choose path", I(4294967298)},
                                    {"alignment length", I(16384)},
                                    {"locale", S("deDE")},
                                    {"info", info}});
    MetaInfo meta;
    ASSERT_TRUE(Parse(bytes, meta));
    EXPECT_EQ(meta.announce, "");
    EXPECT_EQ(meta.launchTarget, "b.app");
    EXPECT_TRUE(meta.disableP2P);
    EXPECT_FALSE(meta.ignoreRoot);
    EXPECT_EQ(meta.choosePath, 2);  // low 32 bits
    // The key is absent, and -1 keeps that apart from a given 0.
    EXPECT_EQ(meta.autoLaunch, -1);
    EXPECT_EQ(meta.alignmentLength, 16384);
    // Without a top-level "chunk length" the piece length, 64, is used.
    EXPECT_EQ(meta.chunkLength, 64);  // "chunk length" inside info is not read
    EXPECT_EQ(meta.locale, "deDE");
    // Three URLs from "direct download" come first, followed by the three usable entries of the
    // server list.
    ASSERT_EQ(meta.servers.size(), 6u);
    const char* urls[] = {"http://10.0.0.5/dl/x", "http://10.0.0.6/dl/x", "http://h/y", "http://s1/a", "http://s2/b",
                          "nohost"};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(meta.servers[i].url, urls[i]);
    EXPECT_EQ(meta.servers[0].host, "10.0.0.5");
    EXPECT_EQ(meta.servers[0].path, "dl/x");
    // A URL from "direct download" has no range of its own, so its end is -1.
    EXPECT_EQ(meta.servers[2].end, -1);
    EXPECT_EQ(meta.servers[3].end, 9);
    EXPECT_EQ(meta.servers[4].begin, 10);
    EXPECT_EQ(meta.servers[5].begin, 1);
    EXPECT_EQ(meta.servers[5].path, "nohost");
    ASSERT_EQ(meta.files.size(), 1u);
    EXPECT_EQ(meta.files[0].path, "game.bin");
    EXPECT_EQ(meta.totalLength, 100);
    EXPECT_EQ(meta.pieceCount, 2);

    MetaInfo chunked;
    // At the top level, outside info, the key does count and replaces the piece length.
    ASSERT_TRUE(Parse(Dict({{"chunk length", I(32)}, {"info", SingleInfo()}}), chunked));
    EXPECT_EQ(chunked.chunkLength, 32);
}

TEST(MetaInfo, InfoHashIsTheRawSpan)
{
    // Canonical: the raw span and EncodeInfo agree.
    const std::string canonical = SingleInfo();
    MetaInfo meta;
    // The bytes behind the closing "e" are ignored and do not enter the hash.
    ASSERT_TRUE(Parse(Dict({{"info", canonical}}) + "trailing bytes ATEM", meta));
    EXPECT_EQ(meta.infoHash, Sha1(canonical));
    EXPECT_EQ(EncodeInfo(meta), canonical);

    // "private" is left out of EncodeInfo, but counts for every peer.
    const std::string withPrivate = Dict({{"length", I(100)}, {"name", S("game.bin")}, {"piece length", I(64)},
                                          {"pieces", Digests(2)}, {"private", I(1)}});
    MetaInfo privateMeta;
    ASSERT_TRUE(Parse(Dict({{"info", withPrivate}}), privateMeta));
    EXPECT_EQ(privateMeta.infoHash, Sha1(withPrivate));
    // Hashing a re-encoded info would give another torrent's identity, which is why the hash has
    // to come from the bytes as received.
    EXPECT_NE(privateMeta.infoHash, Sha1(EncodeInfo(privateMeta)));

    // A single file of length 0 re-encodes in the multi-file form.
    MetaInfo empty;
    // No data needs no digests, so an empty "pieces" string is valid here.
    ASSERT_TRUE(Parse(Dict({{"info", SingleInfo(0, 64, 0)}}), empty));
    ASSERT_EQ(empty.files.size(), 1u);
    EXPECT_EQ(empty.files[0].length, 0);
    // The form changes from a single "length" to a "files" list, so EncodeInfo does not give back
    // the input for this case.
    EXPECT_EQ(EncodeInfo(empty), Dict({{"files", List({Dict({{"length", I(0)}, {"path", List({S("game.bin")})}})})},
                                       {"name", S("game.bin")}, {"piece length", I(64)}, {"pieces", S("")}}));
}

TEST(MetaInfo, MultiFilePathsJoinAndReencodeAsLists)
{
    const std::string files = List({Dict({{"length", I(10)}, {"path", List({S("a"), S("b")})}}),
                                    Dict({{"path", List({S("c")})}})});
    // The files hold 10 + 0 bytes, which fit in a single piece of 16, hence one digest.
    const std::string info =
        Dict({{"files", files}, {"name", S("root")}, {"piece length", I(16)}, {"pieces", Digests(1)}});
    MetaInfo meta;
    ASSERT_TRUE(Parse(Dict({{"info", info}}), meta));
    ASSERT_EQ(meta.files.size(), 2u);
    EXPECT_EQ(meta.files[0].path, "a/b");
    EXPECT_EQ(meta.files[1].length, 0);
    EXPECT_EQ(meta.totalLength, 0);
    EXPECT_EQ(meta.infoHash, Sha1(info));
    // The absent length is written as 0.
    const std::string canonical = Dict({{"files", List({Dict({{"length", I(10)}, {"path", List({S("a"), S("b")})}}),
                                                         Dict({{"length", I(0)}, {"path", List({S("c")})}})})},
                                        {"name", S("root")}, {"piece length", I(16)}, {"pieces", Digests(1)}});
    EXPECT_EQ(EncodeInfo(meta), canonical);
}

TEST(MetaInfo, AnnounceListKeepsNewHttpTrackersInTierOrder)
{
    const std::string tiers = List({List({S("http://a/announce"), S("udp://u:1/announce")}),
                                    List({S("http://b/announce"), S("http://a/announce"), I(3)}), S("http://c/"),
                                    List({S("http://main/announce")})});
    MetaInfo meta;
    ASSERT_TRUE(Parse(Dict({{"announce", S("http://main/announce")}, {"announce-list", tiers}, {"info", SingleInfo()}}),
                      meta));
    EXPECT_EQ(meta.announceList, (std::vector<std::string>{"http://a/announce", "http://b/announce"}));
}

TEST(MetaInfo, RefusesWhatWouldHarmStorage)
{
    TempFolder logs;
    // Refusals are written to a log, so the log folder is redirected before the first parse and
    // the text can be read at the end.
    Testing::LogFolderScope scope(logs.Path());
    // Everything but the path and name is valid: 10 bytes, pieces of 16, one digest. The path is
    // passed already encoded so that a case can supply something other than a list; the name is
    // passed plain.
    auto multi = [](const std::string& path, const std::string& name = "root") {
        return Dict({{"info", Dict({{"files", List({Dict({{"length", I(10)}, {"path", path}})})},
                                    {"name", S(name)}, {"piece length", I(16)}, {"pieces", Digests(1)}})}});
    };
    // Each entry names part of the expected message, so a refusal for another reason fails. 2^31
    // is the first piece length beyond a signed 32-bit number, and 41 bytes are two digests and
    // one byte. A string count of 2^32 + 1 would shrink to 1 in 32 bits and match the single "x".
    // The 100000 nested lists are well formed, but would exhaust the stack of a parser that
    // recursed without a limit.
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"dot dot element", multi(List({S(".."), S("x")})), "path element \"..\""},
        {"absolute element", multi(List({S("/etc"), S("x")})), "path element \"/etc\""},
        {"element holding a slash", multi(List({S("a/b")})), "path element \"a/b\""},
        {"backslash", multi(List({S("a\\b")})), "path element"},
        {"NUL", multi(List({S(std::string("a\0b", 3))})), "path element \"a\\0b\""},
        {"dot", multi(List({S(".")})), "path element \".\""},
        {"empty element", multi(List({S("")})), "path element \"\""},
        {"empty path list", multi(List({})), "empty or missing path list"},
        {"path not a list", multi(S("x")), "empty or missing path list"},
        {"name dot dot", multi(List({S("x")}), ".."), "name \"..\""},
        {"name with slash", multi(List({S("x")}), "a/b"), "name \"a/b\""},
        {"empty name", multi(List({S("x")}), ""), "name \"\""},
        {"piece length 0", Dict({{"info", SingleInfo(100, 0, 2)}}), "piece length 0"},
        {"piece length 2^31", Dict({{"info", SingleInfo(100, int64_t(1) << 31, 1)}}), "piece length 2147483648"},
        {"pieces of 41 bytes",
         Dict({{"info", Dict({{"length", I(100)}, {"name", S("n")}, {"piece length", I(64)},
                              {"pieces", S(std::string(41, 'p'))}})}}),
         "not a multiple of 20"},
        {"too few digests", Dict({{"info", SingleInfo(100, 64, 1)}}), "1 piece digests for 2 pieces"},
        {"digests for no data", Dict({{"info", SingleInfo(0, 64, 1)}}), "1 piece digests for 0 pieces"},
        {"negative length", Dict({{"info", SingleInfo(-1, 64, 0)}}), "negative length"},
        {"no info", Dict({{"announce", S("x")}}), "no \"info\" dictionary"},
        {"files not a list", Dict({{"info", Dict({{"files", I(1)}, {"name", S("n")}})}}), "not a list"},
        {"not a dictionary", "li1ee", "not a bencoded dictionary"},
        {"deep nesting", "d1:a" + std::string(100000, 'l') + std::string(100000, 'e') + "e",
         "not a bencoded dictionary"},
        {"count of 2^32 + 1", "d8:announce4294967297:x4:info" + SingleInfo() + "e", "not a bencoded dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetaInfo meta;
        std::string reason;
        EXPECT_FALSE(Parse(c.bytes, meta, &reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // The log counts files from 1: the refused torrent has a single file, and it is called file 1.
    EXPECT_NE(TempFolder::Read(logs.File("metainfolog.log")).find("Refused metainfo: path element \"..\" of file 1"),
              std::string::npos);
}

TEST(MetaInfo, ExpandServerUrlsCases)
{
    TempFolder logs;
    Testing::LogFolderScope scope(logs.Path());
    // "|" separates URLs, and an empty part stays as an empty URL. A bracket in a numeric http
    // host expands by ranges and single numbers; the port behind it is not carried over. A
    // reversed range gives nothing, and "9-x" counts as 9. Without a path, a numeric host, plain
    // http or a closing bracket, the text is left as it is.
    const struct {
        std::string text;
        std::vector<std::string> urls;
    } cases[] = {
        {"http://h/x", {"http://h/x"}},
        {"a||b", {"a", "", "b"}},
        {"", {""}},
        {"http://10.0.0.[1-3,7]/dl", {"http://10.0.0.1/dl", "http://10.0.0.2/dl", "http://10.0.0.3/dl", "http://10.0.0.7/dl"}},
        {"http://1.[5-6]:80/p|http://h/q", {"http://1.5/p", "http://1.6/p", "http://h/q"}},
        {"http://1.[6-5]/p", {}},
        {"http://1.[9-x,3]/p", {"http://1.9/p", "http://1.3/p"}},
        {"http://1.[4]", {"http://1.[4]"}},
        {"http://a.[4]/p", {"http://a.[4]/p"}},
        {"https://1.[4]/p", {"https://1.[4]/p"}},
        {"http://1.[4/p", {"http://1.[4/p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ExpandServerUrls(c.text), c.urls);
    }
    // The range names 2^31 addresses. Expansion stops at the limit of 1024, so the last one is
    // 1023, counted from 0.
    const std::vector<std::string> capped = ExpandServerUrls("http://1.[0-2147483647]/x");
    ASSERT_EQ(capped.size(), kMaxServerUrls);
    EXPECT_EQ(capped.back(), "http://1.1023/x");
    // 600 + 600 + 1 = 1201 URLs: the limit holds for the whole text, not for each part.
    EXPECT_EQ(ExpandServerUrls("http://1.[0-599]/x|http://2.[0-599]/x|http://h/").size(), kMaxServerUrls);
    EXPECT_EQ(ExpandServerUrls("http://1.[0-1023]/x").size(), kMaxServerUrls);
    const std::string log = TempFolder::Read(logs.File("metainfolog.log"));
    EXPECT_NE(log.find("names more than 1024 URLs"), std::string::npos);
    EXPECT_EQ(log.find("http://1.[0-1023]/x"), std::string::npos);  // exactly 1024 is not capped
}

TEST(MetaInfo, DecodeCompactPeers)
{
    // A record has 4 address bytes and a 2-byte port, high byte first: 0x1A 0xE1 is 26 * 256 + 225
    // = 6881. The thirteenth byte belongs to no record.
    const uint8_t bytes[13] = {127, 0, 0, 1, 0x1A, 0xE1, 10, 1, 2, 255, 0, 80, 9};
    std::vector<PeerAddress> peers;
    ASSERT_TRUE(DecodeCompactPeers(bytes, 6, peers));
    // Decoding appends: one peer from the first call and two from this one make three, and index 2
    // is the second record.
    ASSERT_TRUE(DecodeCompactPeers(bytes, 12, peers));
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].ip, "127.0.0.1");
    EXPECT_EQ(peers[0].port, 6881);
    EXPECT_EQ(peers[2].ip, "10.1.2.255");
    EXPECT_EQ(peers[2].port, 80);
    EXPECT_TRUE(peers[2].peerId.empty());
    // 13 is no multiple of 6, so the input is refused as a whole, and the two complete records in
    // it are not added either.
    EXPECT_FALSE(DecodeCompactPeers(bytes, 13, peers));
    EXPECT_EQ(peers.size(), 3u);
}

TEST(MetaInfo, LoadResponseReadsTheFileAndResetsTheRecord)
{
    TempFolder folder;
    Testing::LogFolderScope scope(folder.File("logs"));
    const std::string good = folder.Write("good.torrent", Dict({{"locale", S("frFR")}, {"info", SingleInfo()}}));
    MetaInfo meta;
    // Leftovers from an earlier use; loading has to return them to their defaults because the file
    // mentions neither.
    meta.autoLaunch = 5;
    meta.servers.resize(3);
    ASSERT_TRUE(LoadResponse(good.c_str(), meta));
    EXPECT_EQ(meta.autoLaunch, -1);
    EXPECT_TRUE(meta.servers.empty());
    EXPECT_EQ(meta.locale, "frFR");
    EXPECT_FALSE(LoadResponse("", meta));
    EXPECT_FALSE(LoadResponse(folder.File("missing.torrent").c_str(), meta));
    // 30 bytes end just after "8:g", so the name promises 8 characters and only one is there.
    const std::string cut = folder.Write("cut.torrent", Dict({{"info", SingleInfo()}}).substr(0, 30));
    EXPECT_FALSE(LoadResponse(cut.c_str(), meta));
}

}  // namespace
}  // namespace Corvalde::Downloader
