/*
 * Parses the arguments once with popt, whose callback hands each option to the engine's option
 * store as it is met. The patch list, the argument that stopped the parse and the document sit in
 * one shared state behind a mutex, and the getters return copies made under it. The state is
 * marked as parsed before anything is read, so a call that finds no arguments still uses up the
 * one parse.
 */
#include "App/CommandLine.h"

#include <popt.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Corvalde/Sys/String.h"

namespace Corvalde::Installer {

// Declared ahead of the table because OptionTable stores its address in the first entry.
void PatchListOptionCallback(poptContext context, enum poptCallbackReason reason, const struct poptOption* option,
                             const char* argument, const void* data);

namespace {

struct CommandLineState {
    std::mutex mutex;
    bool parsed = false;
    StringList patchList;
    STL::String stop;
    STL::String document;
};

// A local static is built on first use, so it is ready even for a caller that runs during static
// initialisation.
CommandLineState& State()
{
    static CommandLineState state;
    return state;
}

constexpr const char* kCallbackData = "this is a downloader command";

// The table's order; each name's index in the option store comes from
// FindOptionIndex.
constexpr const char* kTableOrder[] = {
    "path",          "tomes",          "conditions",       "errors",
    "nondestructive", "forceincremental", "externalpatchcmd", "externallocalizationxml",
    "externalproductdataxml", "externalproductvariantxml", "locale", "weaksignaturecheck",
    "destination",   "skippostlaunch", "nopatchnotes",     "hiddenProcessing",
    "hiddenPort",    "toolsPatching",  "patchlist",        "noverify",
    "passthroughparams", "optout",     "xml",
};
constexpr std::size_t kStringOptions = sizeof kTableOrder / sizeof kTableOrder[0];

// popt writes each string option's argument here (a heap copy); the
// callback moves it into the option store at once.
char* gOptionVariables[kStringOptions];

struct OptionTable {
    // Two entries more than the names: the callback at index 0 and the terminator at the end. With
    // 23 names the options fill 1 to 23 and the terminator is 24.
    poptOption entries[kStringOptions + 2];

    OptionTable()
    {
        // popt takes a callback's data from the description field, which is why kCallbackData
        // stands there. The callback itself ignores it.
        entries[0] = poptOption{nullptr, '\0', POPT_ARG_CALLBACK,
                                reinterpret_cast<void*>(&PatchListOptionCallback), 0, kCallbackData, nullptr};
        for (std::size_t i = 0; i < kStringOptions; ++i)
            entries[i + 1] = poptOption{kTableOrder[i], '\0', POPT_ARG_STRING, &gOptionVariables[i], 0, nullptr,
                                        nullptr};
        entries[kStringOptions + 1] = POPT_TABLEEND;
    }
};

const OptionTable& Table()
{
    static const OptionTable table;
    return table;
}

}  // namespace

void PatchListOptionCallback(poptContext, enum poptCallbackReason reason, const struct poptOption* option,
                             const char* argument, const void*)
{
    if (reason != POPT_CALLBACK_REASON_OPTION || option == nullptr || option->longName == nullptr) return;
    // The stored copy becomes the store's value; a repeated option keeps
    // its last value and leaks no earlier copy.
    if (option->arg != nullptr) {
        char** variable = static_cast<char**>(option->arg);
        // popt's own copy is preferred and argument is the fallback when the variable is null.
        SetOption(FindOptionIndex(option->longName), *variable != nullptr ? *variable : argument);
        std::free(*variable);
        *variable = nullptr;
    }
    // Besides the store, which keeps the last value, each patch list argument is collected:
    // "--patchlist a --patchlist b" leaves b in the store and a, b in the list.
    if (String::EqualNoCase(option->longName, "patchlist") && argument != nullptr) {
        CommandLineState& state = State();
        std::lock_guard lock(state.mutex);
        state.patchList.emplace_back(argument);
    }
}

void ParseCommandLine(int argc, const char* const* argv)
{
    CommandLineState& state = State();
    {
        // The lock must end with this block. The callback takes the same mutex while
        // poptGetNextOpt runs, so holding it across the parse would deadlock.
        std::lock_guard lock(state.mutex);
        if (state.parsed) return;
        state.parsed = true;
    }
    if (argc < 1 || argv == nullptr) return;
    // popt does not change the vector; its interface only lacks the const.
    poptContext context =
        poptGetContext(nullptr, argc, const_cast<const char**>(argv), Table().entries, 0);
    if (context == nullptr) return;
    // Every option has value 0, so this one call handles them all.
    const int code = poptGetNextOpt(context);
    STL::String stop;
    STL::String document;
    // popt returns -1 at the normal end of the arguments and smaller numbers for errors. After an
    // error the document stays empty, even if a file name was given.
    if (code < -1) {
        const char* bad = poptBadOption(context, POPT_BADOPTION_NOALIAS);
        stop = bad != nullptr ? bad : "";
        std::fprintf(stderr, "%s: options ignored from \"%s\" on: %s\n", argv[0] != nullptr ? argv[0] : "installer",
                     stop.c_str(), poptStrerror(code));
    } else {
        const char* first = poptGetArg(context);
        if (first != nullptr) document = first;
    }
    // The strings from poptBadOption and poptGetArg belong to the context, so they had to be
    // copied into stop and document before this call.
    poptFreeContext(context);
    for (char*& variable : gOptionVariables) {
        // Variables the callback has already emptied are null, which free accepts.
        std::free(variable);
        variable = nullptr;
    }
    std::lock_guard lock(state.mutex);
    state.stop = stop;
    state.document = document;
}

StringList GetPatchList()
{
    CommandLineState& state = State();
    std::lock_guard lock(state.mutex);
    return state.patchList;
}

void SetPathOption(const char* path) { SetOption(kOptionPath, path); }

STL::String GetCommandLineStop()
{
    CommandLineState& state = State();
    std::lock_guard lock(state.mutex);
    return state.stop;
}

STL::String GetOpenedDocument()
{
    CommandLineState& state = State();
    std::lock_guard lock(state.mutex);
    return state.document;
}

// Text that is empty or does not start with a number reads as 0 and so means foreground; "1" means
// background.
bool IsForegroundRequested() { return std::atoi(GetOption(kOptionHiddenProcessing)) == 0; }

void ResetCommandLineForTesting()
{
    CommandLineState& state = State();
    std::lock_guard lock(state.mutex);
    state.parsed = false;
    state.patchList.clear();
    state.stop.clear();
    state.document.clear();
    // Together with the cleared parsed flag this lets the next ParseCommandLine start from an
    // empty store.
    ClearOptions();
}

}  // namespace Corvalde::Installer
