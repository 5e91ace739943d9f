#include "App/UiSnapshot.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Corvalde::Installer::Ui {

namespace {
std::string Quote(const std::string& text) {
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

std::string Bool(bool value) { return value ? "true" : "false"; }

std::string Number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    return buffer;
}

std::string Button(const ButtonState& button) {
    return "{\"title\":" + Quote(button.title) + ",\"imageSet\":" + Quote(button.imageSet) + ",\"mode\":" +
           Quote(button.mode == ButtonMode::OK ? "ok" : "stop") + ",\"key\":" + Quote(button.keyEquivalent) +
           ",\"enabled\":" + Bool(button.m_enabled) + ",\"action\":" + Quote(button.action) +
           ",\"size\":" + Quote(button.zeroSize ? "zero" : "captured") + "}";
}

std::string ProgressWindow(const ProgressWindowState& window) {
    const BarState& bar = window.bar;
    return "{\"visible\":" + Bool(window.visible) + ",\"title\":" + Quote(window.title) + ",\"bar\":{\"min\":" +
           Number(bar.min) + ",\"max\":" + Number(bar.max) + ",\"value\":" + Number(bar.pos) +
           ",\"full\":" + Quote(bar.fullImage) + ",\"empty\":" + Quote(bar.emptyImage) +
           ",\"left\":" + Number(bar.leftSpace) + ",\"right\":" + Number(bar.rightSpace) +
           "},\"stop\":" + Button(window.stop) + ",\"message\":" + Quote(window.message) +
           ",\"background\":" + Quote(window.background) + ",\"page\":" + Quote(window.pageUrl) + "}";
}
}  // namespace

std::string SnapshotJson(const UiModel& model) {
    const char* chosen = model.ChosenProgressWindow() == Window::HtmlProgress  ? "html"
                         : model.ChosenProgressWindow() == Window::PlainProgress ? "plain"
                                                                                 : "";
    std::string json = "{\"change\":" + std::to_string(model.ChangeCount()) + ",\"chosen\":" + Quote(chosen) +
                       ",\"main\":{\"visible\":" + Bool(model.MainWindowVisible()) + "}" +
                       ",\"plain\":" + ProgressWindow(model.Plain()) + ",\"html\":" + ProgressWindow(model.Html());
    const ErrorDialogState& error = model.ErrorDialog();
    json += ",\"error\":{\"visible\":" + Bool(error.visible) + ",\"title\":" + Quote(error.title) +
            ",\"message\":" + Quote(error.message) + ",\"background\":" + Quote(error.background) +
            ",\"button1\":" + Button(error.button1) + ",\"button2\":" +
            (error.hasButton2 || error.button2.zeroSize ? Button(error.button2) : std::string("null")) +
            ",\"answer\":" + std::to_string(model.GetErrorResult()) + ",\"items\":[";
    for (std::size_t i = 0; i < error.items.size(); ++i) {
        const ErrorItem& item = error.items[i];
        json += std::string(i ? "," : "") + "{\"icon\":" + Quote(IconName(item.icon)) + ",\"text\":" +
                Quote(item.text) + ",\"links\":[";
        for (std::size_t k = 0; k < item.links.size(); ++k)
            json += std::string(k ? "," : "") + "{\"begin\":" + std::to_string(item.links[k].begin) +
                    ",\"length\":" + std::to_string(item.links[k].length) + ",\"target\":" +
                    Quote(item.links[k].target) + "}";
        json += "]}";
    }
    const DiscDialogState& disc = model.DiscDialog();
    json += "]},\"disc\":{\"visible\":" + Bool(disc.visible) + ",\"title\":" + Quote(disc.title) + ",\"text\":" +
            Quote(disc.text) + ",\"cancel\":" + Quote(disc.cancelTitle) + ",\"volume\":" + Quote(disc.volumeName) +
            ",\"path\":" + Quote(disc.relativePath) + ",\"response\":" + Quote(model.DiscResponse()) +
            "},\"menus\":[";
    const auto& menus = model.Menus();
    for (std::size_t i = 0; i < menus.size(); ++i)
        json += std::string(i ? "," : "") + "{\"outlet\":" + Quote(menus[i].outlet) + ",\"title\":" +
                Quote(menus[i].title) + ",\"enabled\":" + Bool(menus[i].enabled) + "}";
    return json + "]}";
}

bool InstallSnapshotWriter(UiModel& model) {
    const char* path = std::getenv("CORVALDE_UI_SNAPSHOT");
    if (!path || !*path) return false;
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
        std::fflush(file.get());
    });
    return true;
}

}  // namespace Corvalde::Installer::Ui
