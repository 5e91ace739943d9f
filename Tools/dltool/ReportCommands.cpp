// dltool report FILE.json: fills a statistics record from a JSON object and
// sends it through a recording announce.
//
// The object's keys are the record's field names; "speedSamples" is a list
// of samples given to AddSpeedSample in order; "appCode", "version" and
// "locale" go through SetReportInfo when any is present; "announceAppCode",
// "announceVersion" and "announceLocale" are the announce's texts before the
// report. Prints sent=0|1; for a sent report message= and the app=,
// version= and locale= the announce saw; then restored-app=,
// restored-version= and restored-locale=.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "RecordingUsageStats.h"
#include "ReportParameter.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

// A JSON value of the description: a text, a whole number or a list of
// whole numbers.
struct Value {
    // Tells which one of the three members below AnyValue has filled; the others keep their
    // defaults.
    enum Kind { kText, kNumber, kList } kind = kNumber;
    std::string text;
    int64_t number = 0;
    std::vector<int64_t> list;
};

// Reads one flat JSON object; false on anything else.
class Reader {
public:
    // Keeps a reference to the text, not a copy, so the string must outlive the reader.
    explicit Reader(const std::string& text) : text_(text) {}

    // Entries are stored as they are read, so after false the map may hold some of them. A
    // repeated key keeps its last value. A trailing comma fails because a quoted key must follow
    // it, and End refuses anything but blanks after the closing brace.
    bool Object(std::map<std::string, Value>& out)
    {
        if (!Take('{')) return false;
        if (Take('}')) return End();
        do {
            std::string key;
            Value value;
            if (!Text(key) || !Take(':') || !AnyValue(value)) return false;
            out[key] = value;
        } while (Take(','));
        return Take('}') && End();
    }

private:
    void Blank()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // Skips blanks, then consumes c only if it is next. On false nothing but blanks is lost, so
    // callers can use it to probe for an optional character.
    bool Take(char c)
    {
        Blank();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool End()
    {
        Blank();
        return at_ == text_.size();
    }
    // Reads whole numbers only. In 1.5 it stops at the point, and the caller then fails because
    // neither a comma nor a closing bracket follows.
    bool Number(int64_t& out)
    {
        Blank();
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const std::string digits = text_.substr(start, at_ - start);
        if (digits.empty() || digits == "-") return false;
        // strtoll reports a value out of range through errno but does not clear it on success, so
        // an old error would otherwise refuse a good number.
        errno = 0;
        out = std::strtoll(digits.c_str(), nullptr, 10);
        return errno == 0;
    }
    static void AppendUtf8(std::string& out, uint32_t c)
    {
        // Shifts bind tighter than & and |, so 0xC0 | c >> 6 needs no brackets. U+00E9 becomes C3
        // A9 and U+20AC becomes E2 82 AC.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 63)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 63)));
            out.push_back(static_cast<char>(0x80 | (c & 63)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 63)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 63)));
            out.push_back(static_cast<char>(0x80 | (c & 63)));
        }
    }
    // The 0x prefix makes ParseUnsigned read the four characters as hexadecimal. The position
    // moves on only after success.
    bool Hex4(uint32_t& out)
    {
        if (at_ + 4 > text_.size()) return false;
        uint64_t value = 0;
        if (!ParseUnsigned("0x" + text_.substr(at_, 4), value)) return false;
        at_ += 4;
        out = static_cast<uint32_t>(value);
        return true;
    }
    // Appends to out, so callers pass an empty string. Bytes other than quotes and backslashes are
    // copied unchanged, which lets UTF-8 through; a text without its closing quote is refused.
    bool Text(std::string& out)
    {
        if (!Take('"')) return false;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            // The two strings pair up by position: n is at index 5 of kFrom and the newline at
            // index 5 of kTo.
            static const std::string kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
            const std::size_t simple = kFrom.find(e);
            if (simple != std::string::npos) {
                out.push_back(kTo[simple]);
                continue;
            }
            uint32_t code = 0;
            if (e != 'u' || !Hex4(code)) return false;
            // A first half of a surrogate pair must be followed by an escaped second half. D83D
            // and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (code >= 0xD800 && code < 0xDC00) {
                uint32_t low = 0;
                if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            AppendUtf8(out, code);
        }
        return false;
    }
    // The quote is only looked at here, because Text consumes it itself. Whatever is neither a
    // text nor a list goes to Number, so true, null and nested objects fail there.
    bool AnyValue(Value& out)
    {
        Blank();
        if (at_ < text_.size() && text_[at_] == '"') {
            out.kind = Value::kText;
            return Text(out.text);
        }
        if (Take('[')) {
            out.kind = Value::kList;
            if (Take(']')) return true;
            do {
                int64_t n = 0;
                if (!Number(n)) return false;
                out.list.push_back(n);
            } while (Take(','));
            return Take(']');
        }
        out.kind = Value::kNumber;
        return Number(out.number);
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

// Writes one field of the record; false for an unknown key or a value of
// the wrong kind or range.
bool Fill(DL::CReportParameter& r, const std::string& key, const Value& v)
{
    // The range is checked before set runs, because set casts to the field's own type and would
    // cut a larger value silently.
    struct Number {
        const char* name;
        int64_t low, high;
        void (*set)(DL::CReportParameter&, int64_t);
    };
// Makes the key and the member from one word, so they cannot drift apart. The lambda captures
// nothing and so converts to the plain function pointer in set.
#define NUM(field, lo, hi) \
    {#field, lo, hi, [](DL::CReportParameter& p, int64_t n) { p.field = static_cast<decltype(p.field)>(n); }}
    static const Number kNumbers[] = {
        NUM(background, 0, 255), NUM(localService, 0, 255), NUM(maxLocalPeers, INT32_MIN, INT32_MAX),
        NUM(behindNat, INT32_MIN, INT32_MAX), NUM(upnpState, INT32_MIN, INT32_MAX),
        NUM(uploaded, 0, INT64_MAX), NUM(downloaded, 0, INT64_MAX), NUM(downloadedP2P, 0, INT64_MAX),
        NUM(uploadedFast, 0, INT64_MAX), NUM(downloadedFast, 0, INT64_MAX), NUM(downloadedLocal, 0, INT64_MAX),
        NUM(uploadedLocal, 0, INT64_MAX), NUM(brokenPieces, 0, UINT32_MAX), NUM(httpBadPieces, 0, UINT32_MAX),
        NUM(peerBadPieces, 0, UINT32_MAX), NUM(streamingBadPieces, 0, UINT32_MAX), NUM(rechecks, 0, UINT32_MAX),
        NUM(totalLength, 0, INT64_MAX), NUM(leftAtStart, 0, INT64_MAX), NUM(bytesLeft, 0, INT64_MAX),
        NUM(startTime, 0, UINT32_MAX), NUM(completeTime, 0, UINT32_MAX), NUM(endTime, 0, UINT32_MAX),
    };
#undef NUM
    for (const Number& n : kNumbers) {
        if (key != n.name) continue;
        // The first matching name decides: background with 256 or with a text is refused here and
        // not tried further down.
        if (v.kind != Value::kNumber || v.number < n.low || v.number > n.high) return false;
        n.set(r, v.number);
        return true;
    }
    if (key == "speedSamples") {
        if (v.kind != Value::kList) return false;
        // Samples ahead of a bad one are already in the record; Report gives the record up on
        // false, so they are not sent.
        for (int64_t sample : v.list) {
            if (sample < 0 || sample > UINT32_MAX) return false;
            r.AddSpeedSample(static_cast<uint32_t>(sample));
        }
        return true;
    }
    // Paired by index with textNames; a new text field needs an entry in both and a higher loop
    // bound.
    std::string* texts[] = {&r.device, &r.infoHashText};
    const char* textNames[] = {"device", "infoHashText"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (key != textNames[i]) continue;
        if (v.kind != Value::kText) return false;
        *texts[i] = v.text;
        return true;
    }
    return false;
}

int Report(const Arguments& args)
{
    if (args.size() != 1) return Usage("report FILE.json");
    std::string text;
    if (!ReadWholeFile(args[0], text)) return BadInput("cannot read %s", args[0].c_str());
    std::map<std::string, Value> object;
    if (!Reader(text).Object(object)) return BadInput("%s: not a flat JSON object", args[0].c_str());

    DL::CReportParameter record;
    std::map<std::string, std::string> texts;
    // These keys are taken out of the object because Fill does not know them and would refuse the
    // file.
    for (const char* key : {"appCode", "version", "locale", "announceAppCode", "announceVersion", "announceLocale"}) {
        auto found = object.find(key);
        if (found == object.end()) continue;
        if (found->second.kind != Value::kText) return BadInput("%s: %s must be a text", args[0].c_str(), key);
        texts[key] = found->second.text;
        object.erase(found);
    }
    // Runs in the map's key order, not the order of the file; the order of samples is kept inside
    // their own list.
    for (const auto& [key, value] : object)
        if (!Fill(record, key, value)) return BadInput("%s: bad field %s", args[0].c_str(), key.c_str());
    // Presence counts, so an empty text is enough. This must come before the next line, where
    // texts[...] inserts the keys that are missing and passes them as empty texts.
    const bool info = texts.count("appCode") + texts.count("version") + texts.count("locale") != 0;
    if (info) record.SetReportInfo(texts["appCode"], texts["version"], texts["locale"]);

    // Send is not handed an announce, so this one has to exist before the call; it stays alive for
    // the reads after it.
    Corvalde::Downloader::Testing::RecordingUsageStats announce(texts["announceAppCode"], texts["announceVersion"],
                                                              texts["announceLocale"]);
    const bool sent = record.Send();
    std::printf("sent=%d\n", sent ? 1 : 0);
    const auto messages = announce.Messages();
    // Only the first message is printed, and nothing when none was recorded.
    if (!messages.empty()) {
        std::printf("message=%s\napp=%s\nversion=%s\nlocale=%s\n", messages[0].message.c_str(),
                    messages[0].appCode.c_str(), messages[0].version.c_str(), messages[0].locale.c_str());
    }
    // Read after Send, so these show whether the announce has its earlier texts back; they are
    // printed for an unsent report too.
    std::printf("restored-app=%s\nrestored-version=%s\nrestored-locale=%s\n", announce.AppCode().c_str(),
                announce.Version().c_str(), announce.Locale().c_str());
    // A report that was not sent still exits with kOk; the outcome is told by sent=0.
    return kOk;
}

TOOL_GROUP("report", "send a statistics record through a recording announce", Report);

}  // namespace
}  // namespace Toolframe
