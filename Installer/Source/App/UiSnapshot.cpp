/*
 * Renders the state of a UiModel as one line of JSON and can append such a line to a file whenever
 * the model reports a change. SnapshotJson reads the model through its const accessors and joins
 * the text by hand: small helpers turn one value, button or progress window into a fragment, and
 * text from the model gets in through QuoteJson. InstallSnapshotWriter opens the file named by the
 * environment and gives the model a hook that calls SnapshotJson. Line feeds inside texts are
 * escaped, so one line of the file is one snapshot.
 */
#include "App/UiSnapshot.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Corvalde::Installer::Ui {

// Bytes are read as unsigned, so those from 0x80 up fail the tests below and pass through
// unchanged, which leaves UTF-8 text as it was. As signed chars they would count as smaller than
// 0x20 and be escaped.
std::string QuoteJson(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

std::string Bool(bool value) { return value ? "true" : "false"; }

// Up to nine significant digits and no trailing zeros: 0.5 gives 0.5 and 100.0 gives 100.
std::string Number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    return buffer;
}

std::string Button(const ButtonState& button) {
    return "{\"title\":" + QuoteJson(button.title) + ",\"imageSet\":" + QuoteJson(button.imageSet) + ",\"mode\":" +
           QuoteJson(button.mode == ButtonMode::OK ? "ok" : "stop") + ",\"key\":" + QuoteJson(button.keyEquivalent) +
           ",\"enabled\":" + Bool(button.m_enabled) + ",\"action\":" + QuoteJson(button.action) +
           ",\"size\":" + QuoteJson(button.zeroSize ? "zero" : "captured") + "}";
}

std::string ProgressWindow(const ProgressWindowState& window) {
    const BarState& bar = window.bar;
    return "{\"visible\":" + Bool(window.visible) + ",\"title\":" + QuoteJson(window.title) + ",\"bar\":{\"min\":" +
           Number(bar.min) + ",\"max\":" + Number(bar.max) + ",\"value\":" + Number(bar.pos) +
           ",\"full\":" + QuoteJson(bar.fullImage) + ",\"empty\":" + QuoteJson(bar.emptyImage) +
           ",\"left\":" + Number(bar.leftSpace) + ",\"right\":" + Number(bar.rightSpace) +
           "},\"stop\":" + Button(window.stop) + ",\"message\":" + QuoteJson(window.message) +
           ",\"background\":" + QuoteJson(window.background) + ",\"page\":" + QuoteJson(window.pageUrl) + "}";
}
}  // namespace

std::string SnapshotJson(const UiModel& model) {
    const char* chosen = model.ChosenProgressWindow() == Window::HtmlProgress  ? "html"
                         : model.ChosenProgressWindow() == Window::PlainProgress ? "plain"
                                                                                 : "";
    std::string json = "{\"change\":" + std::to_string(model.ChangeCount()) + ",\"chosen\":" + QuoteJson(chosen) +
                       ",\"main\":{\"visible\":" + Bool(model.MainWindowVisible()) + "}" +
                       ",\"plain\":" + ProgressWindow(model.Plain()) + ",\"html\":" + ProgressWindow(model.Html());
    // The second button becomes null only when it is neither present nor marked as zero-sized; a
    // zero-sized one is still written in full.
    const ErrorDialogState& error = model.ErrorDialog();
    json += ",\"error\":{\"visible\":" + Bool(error.visible) + ",\"title\":" + QuoteJson(error.title) +
            ",\"message\":" + QuoteJson(error.message) + ",\"background\":" + QuoteJson(error.background) +
            ",\"button1\":" + Button(error.button1) + ",\"button2\":" +
            (error.hasButton2 || error.button2.zeroSize ? Button(error.button2) : std::string("null")) +
            ",\"answer\":" + std::to_string(model.GetErrorResult()) + ",\"items\":[";
    // The index doubles as the comma test: nothing goes before entry 0, so an empty list comes out
    // as [].
    for (std::size_t i = 0; i < error.items.size(); ++i) {
        const ErrorItem& item = error.items[i];
        json += std::string(i ? "," : "") + "{\"icon\":" + QuoteJson(IconName(item.icon)) + ",\"text\":" +
                QuoteJson(item.text) + ",\"links\":[";
        for (std::size_t k = 0; k < item.links.size(); ++k)
            json += std::string(k ? "," : "") + "{\"begin\":" + std::to_string(item.links[k].begin) +
                    ",\"length\":" + std::to_string(item.links[k].length) + ",\"target\":" +
                    QuoteJson(item.links[k].target) + "}";
        json += "]}";
    }
    const DiscDialogState& disc = model.DiscDialog();
    json += "]},\"disc\":{\"visible\":" + Bool(disc.visible) + ",\"title\":" + QuoteJson(disc.title) + ",\"text\":" +
            QuoteJson(disc.text) + ",\"cancel\":" + QuoteJson(disc.cancelTitle) + ",\"volume\":" + QuoteJson(disc.volumeName) +
            ",\"path\":" + QuoteJson(disc.relativePath) + ",\"response\":" + QuoteJson(model.DiscResponse()) +
            "},\"menus\":[";
    const auto& menus = model.Menus();
    for (std::size_t i = 0; i < menus.size(); ++i)
        json += std::string(i ? "," : "") + "{\"outlet\":" + QuoteJson(menus[i].outlet) + ",\"title\":" +
                QuoteJson(menus[i].title) + ",\"enabled\":" + Bool(menus[i].enabled) + "}";
    return json + "]}";
}

bool InstallSnapshotWriter(UiModel& model) {
    const char* path = std::getenv("CORVALDE_UI_SNAPSHOT");
    if (!path || !*path) return false;
    // The hook below holds a copy of this pointer, so the file stays open as long as the hook
    // exists and closes with its last copy. A shared_ptr runs its deleter even on a null pointer,
    // hence the test inside it for a failed fopen.
    std::shared_ptr<std::FILE> file(std::fopen(path, "a"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    if (!file) {
        std::fprintf(stderr, "Cannot write the UI snapshot to %s\n", path);
        return false;
    }
    model.SetChangeHook([file](const UiModel& changed) {
        std::string line = SnapshotJson(changed) + "\n";
        std::fwrite(line.data(), 1, line.size(), file.get());
        // Flushed after each line, so a reader of the file sees a change at once and not when the
        // buffer happens to fill.
        std::fflush(file.get());
    });
    return true;
}

}  // namespace Corvalde::Installer::Ui
