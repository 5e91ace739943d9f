// apptool ui-demo SCRIPT [--loc FILE] [--product FILE] [--log FILE]
//                        [--parallel-progress] [--launcher-port P]
// apptool ui-text strip|urls|percent|transfer|clean ARGS...
//
// ui-demo runs the application object with the front end that CORVALDE_UI
// chooses and the real bridge, and plays SCRIPT on a worker thread through
// the bridge functions, one command a line. The bundle (for the skin) comes
// from CORVALDE_BUNDLE_PATH. --log receives one line per outcome. ui-text
// prints what the text rules make of its arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTableParser.h"
#include "App/AppBridge.h"
#include "App/LauncherConnection.h"
#include "App/Installer.h"
#include "App/Terminal/TerminalFrontEnd.h"
#include "App/UiSnapshot.h"
#include "App/UiText.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

// Loads one table for the demo and reports a failure on stderr. It is called before a front end
// exists, so the message goes to an ordinary terminal.
bool LoadUiTable(Installer::SymbolTable& table, const char* element, const std::string& path) {
    Installer::SymbolTableParser parser(table, element, true);
    const Installer::InstallerResult result = parser.LoadXMLFromFile(path.c_str());
    if (!Installer::IsFailure(result)) return true;
    std::fprintf(stderr, "%s: %s\n", path.c_str(), result.message.c_str());
    return false;
}

// Words separated by blanks; '...' and "..." group. Inside "..." \NNN is
// an octal byte, \n and \t as in C, and \x keeps x; elsewhere a backslash
// is a backslash.
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word, which may be empty inside a quoted word: '' still counts as a word.
    // Quotes do not end a word either, so a"b c"d gives the single word ab cd.
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word), word.clear(), inWord = false;
        } else if (c == '\'') {
            inWord = true;
            // Stops on the closing quote, which the outer loop then steps over. Without a closing
            // quote the rest of the line belongs to the word.
            for (++i; i < line.size() && line[i] != '\''; ++i) word += line[i];
        } else if (c == '"') {
            inWord = true;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // A backslash that is the last character of the line has nothing to escape and is
                // kept as it is.
                if (line[i] != '\\' || i + 1 >= line.size()) {
                    word += line[i];
                    continue;
                }
                char next = line[++i];
                if (next >= '0' && next <= '7') {
                    int value = 0;
                    // Reads at most three octal digits, starting with the one in next. For \101
                    // the value goes 1, 8, 65 and the word gets the letter A; a fourth digit would
                    // be ordinary text.
                    for (int digits = 0; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7'; ++digits)
                        value = value * 8 + (line[i++] - '0');
                    // The digit loop ends one past the last digit, and the outer loop adds one
                    // more, so a step back is needed or the next character would be lost.
                    --i;
                    word += static_cast<char>(value);
                } else if (next == 'n') {
                    word += '\n';
                } else if (next == 't') {
                    word += '\t';
                } else {
                    word += next;
                }
            }
        } else {
            inWord = true;
            word += c;
        }
    }
    // The last word has no blank after it to push it, so it is added here.
    if (inWord) words.push_back(word);
    return words;
}

// The demo's script, log and options; the worker reads them.
struct Demo {
    std::vector<std::string> lines;
    std::string logPath;
    // Log is called from the script's thread and from the timer on the front end's loop, so the
    // writes are serialized.
    std::mutex logMutex;
    bool parallel = false;
    // Tells the parallel progress thread to end; PlayScript sets it before it joins that thread.
    std::atomic<bool> scriptDone{false};
    std::atomic<bool> stopLogged{false};
    // Not owned. It points to the bridge in UiDemoGroup and is set before the script can start.
    Installer::MainThreadBridge* bridge = nullptr;

    // Opens and closes the file for each line, so a reader can follow the log while the demo runs.
    // It appends, so lines of an earlier run stay in the file. Without --log it does nothing.
    void Log(const std::string& line) {
        if (logPath.empty()) return;
        std::lock_guard<std::mutex> lock(logMutex);
        std::ofstream out(logPath, std::ios::app);
        out << line << "\n";
    }
    void NoteStop() {
        // The exchange comes second on purpose: it is reached only once a stop was requested. It
        // returns the old value, so of the two threads that check, one writes the line and the
        // other finds the flag set.
        if (Installer::InstallerEngine::IsStopRequested() && !stopLogged.exchange(true)) Log("stop-requested");
    }
};
// PlayScript is passed as a plain function pointer and cannot capture the demo, so it finds it
// here. It points to a local of UiDemoGroup and is valid only while that function runs.
Demo* gDemo = nullptr;

std::string Expand(const std::string& text) {
    return Installer::Global::InstallerLocalization().Expand(text.c_str()).c_str();
}

// Carries out one script line on the script's thread. words must hold at least one word, which
// PlayScript checks. Calls that wait for the user, such as wait-ok, error and disc, log only after
// they return, so the log shows the order of the answers.
void RunLine(Demo& demo, const std::vector<std::string>& words) {
    Installer::MainThreadBridge& bridge = *demo.bridge;
    const std::string& command = words[0];
    // A missing argument reads as an empty string, so a short line still runs and does not index
    // past the end.
    auto arg = [&words](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    if (command == "show") bridge.ShowProgressSheet(arg(1).c_str());
    else if (command == "message") bridge.SetProgressMessage(Expand(arg(1)).c_str(), "", 0);
    else if (command == "progress") bridge.PostProgressValue(std::strtof(arg(1).c_str(), nullptr), 0, nullptr);
    else if (command == "patch") Installer::GetInstallerState().currentPatchText = arg(1).c_str();
    else if (command == "disable-stop") bridge.DisableProgressStop();
    else if (command == "wait-ok") {
        bridge.WaitForProgressOK();
        demo.Log("ok");
    } else if (command == "hide") bridge.HideProgressSheet();
    else if (command == "toggle") bridge.ToggleMainWindow();
    else if (command == "error") {
        std::vector<std::string> buttons;
        // The line is error TEXT BUTTON... -- CODE:TEXT..., so buttons start at word 2. For error
        // Failed Retry Cancel -- 5:Disk the buttons are Retry and Cancel, and one status has code
        // 5 and text Disk.
        std::size_t i = 2;
        for (; i < words.size() && words[i] != "--"; ++i) buttons.push_back(Expand(words[i]));
        Installer::StatusList statuses;
        // Steps over the -- first. Without a -- the index is already at the end and no status is
        // read.
        for (++i; i < words.size(); ++i) {
            std::size_t colon = words[i].find(':');
            // Words without a colon are passed over. The first colon splits, so 7:a:b gives code 7
            // and the text a:b.
            if (colon == std::string::npos) continue;
            statuses.push_back(Installer::InstallerStatus{std::atoi(words[i].substr(0, colon).c_str()),
                                                          Expand(words[i].substr(colon + 1)).c_str()});
        }
        // Guarantees that buttons[0] exists for the call below. The sheet gets at most two
        // buttons: a missing second one is passed as null, and a third or later one is ignored.
        if (buttons.empty()) buttons.push_back(Expand("{OK}"));
        int32_t answer = bridge.ShowErrorSheet(statuses, Expand(arg(1)).c_str(), buttons[0].c_str(),
                                               buttons.size() > 1 ? buttons[1].c_str() : nullptr);
        demo.Log("answer " + std::to_string(answer));
    } else if (command == "disc") {
        Corvalde::STL::String root = bridge.RequestDisc(arg(1).c_str(), arg(2).c_str(), Expand(arg(3)).c_str());
        demo.Log("disc " + std::string(root.c_str()));
    } else if (command == "transfer") {
        Installer::FormatTransferStatus(std::strtoull(arg(1).c_str(), nullptr, 10),
                                        std::strtoull(arg(2).c_str(), nullptr, 10),
                                        std::strtoull(arg(3).c_str(), nullptr, 10),
                                        static_cast<uint32_t>(std::strtoul(arg(4).c_str(), nullptr, 10)));
    } else if (command == "busy") Installer::GetInstallerEngine().busy.store(arg(1) == "on");
    else if (command == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(1).c_str())));
    else if (command == "quit") bridge.QuitInstaller();
    else std::fprintf(stderr, "ui-demo: unknown command %s\n", command.c_str());
}

// The engine entry that RunInstaller's application runs in place of a real engine. It plays the
// lines in order, then ends its helper thread, clears busy and asks the application to quit, which
// lets RunInstaller return.
void PlayScript(void*) {
    Demo& demo = *gDemo;
    std::thread parallel;
    if (demo.parallel)
        parallel = std::thread([&demo] {
            // Moves the bar on while the script's thread waits in a dialog.
            for (int step = 1; step < 1000 && !demo.scriptDone.load(); ++step) {
                // Posts 0.001 up to 0.999, one step about every 5 ms, so it lasts some five
                // seconds unless the script ends first.
                demo.bridge->PostProgressValue(static_cast<float>(step) / 1000.0f, 0, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    for (const std::string& line : demo.lines) {
        std::vector<std::string> words = SplitWords(line);
        // Blank lines and lines whose first word begins with # are skipped. The empty test must
        // come first, since the second one reads words[0].
        if (words.empty() || words[0][0] == '#') continue;
        RunLine(demo, words);
        // Catches a stop right after the line that led to it; the timer in UiDemoGroup covers the
        // time while a line is waiting.
        demo.NoteStop();
    }
    // Set before the join, or the script's thread would wait until the helper had run through its
    // steps. The join itself is required, because destroying a thread object that is still
    // joinable ends the process.
    demo.scriptDone = true;
    if (parallel.joinable()) parallel.join();
    // Cleared before the quit request, so the application no longer counts the engine as running
    // when it is asked to end.
    Installer::GetInstallerEngine().busy.store(false);
    demo.bridge->QuitInstaller();
}

int UiDemoGroup(const Arguments& args) {
    const char* usage =
        "ui-demo SCRIPT [--loc FILE] [--product FILE] [--log FILE] [--parallel-progress] [--launcher-port P]";
    Options options(args, 0, {"--loc", "--product", "--log", "--launcher-port"}, {"--parallel-progress"});
    if (!options.ok() || options.positional().size() != 1) return Usage("%s", usage);
    Demo demo;
    std::ifstream script(options.positional()[0]);
    if (!script) {
        std::fprintf(stderr, "ui-demo: cannot read %s\n", options.positional()[0].c_str());
        return kUsage;
    }
    // The whole script is in memory before the window opens, so the worker only reads lines that
    // no longer change.
    for (std::string line; std::getline(script, line);) demo.lines.push_back(line);
    if (options.Has("--loc") &&
        !LoadUiTable(Installer::Global::InstallerLocalization(), "localization", options.Get("--loc")))
        return kUsage;
    if (options.Has("--product") &&
        !LoadUiTable(Installer::Global::InstallerProductData(), "product_data", options.Get("--product")))
        return kUsage;
    demo.logPath = options.Get("--log");
    demo.parallel = options.Has("--parallel-progress");
    uint64_t port = 0;
    // Port 0 stands for no launcher and skips the connection below; the upper limit keeps the
    // later cast to 16 bits exact.
    if (!options.GetUnsigned("--launcher-port", port, 0) || port > 65535) return Usage("%s", usage);

    Installer::InstallSignalHandlers();
    Installer::Installer::ClassInitialize(Corvalde::Process::ArgumentList{Corvalde::STL::String("apptool")});
    std::unique_ptr<Installer::FrontEnd> frontEnd(Installer::SelectFrontEnd());
    // The model refers to the front end and the bridge to both, so they are declared in this
    // order; destruction runs the other way and takes the bridge first.
    Installer::Ui::UiModel model(*frontEnd);
    Installer::Ui::InstallSnapshotWriter(model);
    Installer::AppBridge bridge(model, *frontEnd);
    // The engine's calls now reach a bridge that lives on this stack frame, so the previous one
    // must be set again on each way out from here.
    Installer::MainThreadBridge* previous = Installer::SetMainThreadBridge(&bridge);
    demo.bridge = &bridge;
    gDemo = &demo;
    // Comes before StartClientChannel, which gets its connection object from the factory that is
    // set at that moment.
    const Installer::LauncherConnectionFactory previousFactory =
        Installer::SetLauncherConnectionFactory(&Installer::CreateChannelLauncherConnection);
    if (port != 0 && !Installer::InstallerEngine::StartClientChannel(true, static_cast<uint16_t>(port), false)) {
        std::fprintf(stderr, "ui-demo: no launcher on port %u\n", static_cast<unsigned>(port));
        Installer::SetLauncherConnectionFactory(previousFactory);
        Installer::SetMainThreadBridge(previous);
        return 1;
    }
    frontEnd->Attach(model);
    // A repeating check each 50 ms on the front end's loop, so a stop is logged even while the
    // script's thread sits in a dialog.
    uint64_t stopWatch = frontEnd->Loop().AddTimer(50, true, [&demo] { demo.NoteStop(); });
    // Set before the application starts, so it sees a working engine from the first moment and not
    // only once the worker gets going.
    Installer::GetInstallerEngine().busy.store(true);
    Installer::Installer::SetEngineEntry(&PlayScript);
    // Runs the front end's loop on this thread until the application quits, while PlayScript works
    // on its own thread. The status becomes the exit code.
    const int status = Installer::RunInstaller(*frontEnd, &model);
    // The timer's function holds a reference to the local demo, so it is removed before this
    // function returns.
    frontEnd->Loop().CancelTimer(stopWatch);
    frontEnd->Restore();
    Installer::SetLauncherConnectionFactory(previousFactory);
    Installer::SetMainThreadBridge(previous);
    gDemo = nullptr;
    return status;
}

// Calls the text rules directly, without a front end or bridge. The counts include the word
// itself, so strip with its one argument has size 2 and transfer with four has size 5.
int UiTextGroup(const Arguments& args) {
    const char* usage = "ui-text strip|urls|percent|transfer|clean ARGS...";
    if (args.empty()) return Usage("%s", usage);
    const std::string& what = args[0];
    if (what == "strip" && args.size() == 2) std::printf("%s\n", Installer::Ui::StripMnemonic(args[1]).c_str());
    else if (what == "urls" && args.size() == 2) {
        // One line for each address found: its start, its length and the target it leads to. A
        // text without one prints nothing.
        for (const auto& span : Installer::Ui::DetectURLs(args[1]))
            std::printf("%zu %zu %s\n", span.begin, span.length, span.target.c_str());
    } else if (what == "percent" && args.size() == 2) {
        int32_t percent = Installer::Ui::ProgressPercent(std::strtod(args[1].c_str(), nullptr));
        // The second number is the percent on a scale of one million: 50 prints 500000 and 100
        // prints 1000000, the total that LauncherGroup sends with its repeated reports.
        std::printf("%d %d\n", static_cast<int>(percent), static_cast<int>(percent * 10000));
    } else if (what == "transfer" && args.size() == 5) {
        // The strto functions give 0 for text that is not a number, so a mistyped argument is
        // counted as 0 and not refused.
        auto status = Installer::Ui::MakeTransferStatus(std::strtoull(args[1].c_str(), nullptr, 10),
                                                        std::strtoull(args[2].c_str(), nullptr, 10),
                                                        std::strtoull(args[3].c_str(), nullptr, 10),
                                                        static_cast<uint32_t>(std::strtoul(args[4].c_str(), nullptr, 10)));
        std::printf("%s\n%.6f\n", status.text.c_str(), static_cast<double>(status.word));
    } else if (what == "clean" && args.size() == 2) {
        std::printf("%s\n", Installer::Ui::CleanForTerminal(args[1]).c_str());
    } else {
        return Usage("%s", usage);
    }
    return kOk;
}

}  // namespace

// Stands outside the unnamed namespace but still inside Toolframe, where the names of the unnamed
// namespace can be used directly.
TOOL_GROUP("ui-demo", "play a script through the window bridge (ui-demo SCRIPT [--loc F] [--product F] [--log F] "
                      "[--parallel-progress] [--launcher-port P])",
           UiDemoGroup);
TOOL_GROUP("ui-text", "the window text rules (ui-text strip|urls|percent|transfer|clean ARGS...)", UiTextGroup);

}  // namespace Toolframe
