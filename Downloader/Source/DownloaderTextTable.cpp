/*
 * Fills one key-to-text map per locale column from a static table of rows, then answers lookups
 * from the current column.
 */
#include "DownloaderTextTable.h"

#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Downloader {
namespace {

struct Row {
    const char* key;
    const char* texts[DownloaderTextTable::kColumnCount];
};

// Columns: English, English, German, English, Spanish, Spanish, French,
// Italian, Japanese, Korean, Polish, Portuguese, Russian, simplified and
// traditional Chinese.
#define SAME15(t) {t, t, t, t, t, t, t, t, t, t, t, t, t, t, t}
// A new row needs a key and one text for each column, in the order given above.
const Row kRows[] = {
    {"HTTPDirectDownload", SAME15("HTTP Direct Download")},
};
#undef SAME15

}  // namespace

DownloaderTextTable::DownloaderTextTable()
{
    for (const Row& row : kRows)
        for (std::size_t c = 0; c < kColumnCount; ++c) columns_[c][row.key] = row.texts[c];
}

const DownloaderTextTable& DownloaderTextTable::Get()
{
    static Thread::OnceFlag once{};
    static DownloaderTextTable* table = nullptr;
    Thread::CallOnce(&once, [](void*) { table = new DownloaderTextTable; });
    return *table;
}

std::string DownloaderTextTable::Lookup(const std::string& key) const
{
    // Unlike [], find adds no entry, so threads can read the shared table together. An unknown key
    // "Foo" comes back as "{Foo}".
    auto found = columns_[current_].find(key);
    return found != columns_[current_].end() ? found->second : "{" + key + "}";
}

}  // namespace Corvalde::Downloader
