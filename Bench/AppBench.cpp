// The application's folder listing and main loop, each against a baseline
// measured in the same run; "ratio" is the baseline time over ours, so 1.0
// is as fast and the target is at least 0.5.
//
// ListFolderTree: 100,000 files in 1,000 folders on tmpfs (/dev/shm when it
// exists), against a recursive opendir/readdir walk that uses d_type and
// collects the same full paths into two vectors.
//
// MainLoop: 1,000,000 empty functions posted from 4 threads and drained by
// the main thread, against a queue of a std::mutex, a std::deque of
// std::function and an eventfd written on every post.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/InstallLocations.h"
#include "App/MainLoop.h"

namespace {

namespace fs = std::filesystem;
namespace Installer = Corvalde::Installer;
using Clock = std::chrono::steady_clock;

// Both benchmarks time the baseline and the application's code in turn inside each iteration, add
// up the seconds of each side, and divide the two sums at the end. The folder listing reads one
// tree that is built once and shared by the iterations. The loop test drives both queues through
// the same Drain template, so producers, posts and stopping rule are identical and only the queue
// differs.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kPosts = 1000000;
constexpr int kProducers = 4;

class Tree {
public:
    // Builds 1,000 folders with 100 empty files each; each stream is a temporary, so its file is
    // closed again at the end of the statement.
    Tree()
    {
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        std::string pattern = std::string(base) + "/appbench.XXXXXX";
        // mkdtemp replaces the X letters in place, so root_ may only be taken from the pattern
        // after the call.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        for (int folder = 0; folder < kFolders; ++folder) {
            const std::string path = root_ + "/folder" + std::to_string(folder);
            fs::create_directory(path);
            for (int file = 0; file < kFilesPerFolder; ++file)
                std::ofstream(path + "/file" + std::to_string(file) + ".dat");
        }
    }
    ~Tree() { fs::remove_all(root_); }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

void BaselineWalk(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> local;
    while (dirent* entry = readdir(dir)) {
        // Skips exactly "." and "..": a name like "..b" passes, because its third character is not
        // the terminator. Without this the walk would recurse into itself and its parent.
        if (entry->d_name[0] == '.' &&
            (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0')))
            continue;
        std::string path = folder + "/" + entry->d_name;
        if (entry->d_type == DT_DIR) {
            // The copy for local has to come before the move, which leaves path unspecified.
            local.push_back(path);
            folders.push_back(std::move(path));
        } else {
            files.push_back(std::move(path));
        }
    }
    closedir(dir);
    // Recursion starts after closedir, so only one directory stream is open at any depth. It walks
    // local rather than folders, because the nested calls append to folders and would invalidate
    // the loop's references.
    for (const std::string& sub : local) BaselineWalk(sub, files, folders);
}

void BM_ListFolderTree(benchmark::State& state)
{
    // Built on the first call, before the timed loop, and removed when the program exits.
    static Tree tree;
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::vector<std::string> files;
        std::vector<std::string> folders;
        BaselineWalk(tree.root(), files, folders);
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
        // The clock was read before this check, so only the walk itself is charged. The expected
        // count is 1,000 x 100 = 100,000.
        if (files.size() != kFolders * kFilesPerFolder) state.SkipWithError("baseline walk incomplete");

        start = Clock::now();
        Installer::StringList ourFiles;
        Installer::StringList ourFolders;
        const bool ok = Installer::ListFolderTree(tree.root().c_str(), ourFiles, ourFolders, 10);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok || ourFiles.size() != kFolders * kFilesPerFolder) state.SkipWithError("listing incomplete");
    }
    state.counters["ratio"] = baseline / ours;
    // The rate divides by our own seconds, since the library's time for an iteration also contains
    // the baseline.
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(kFolders * kFilesPerFolder) *
                                                           static_cast<double>(state.iterations()) / ours);
}
BENCHMARK(BM_ListFolderTree)->Unit(benchmark::kMillisecond)->Iterations(10);

class BaselineQueue {
public:
    BaselineQueue() : fd_(eventfd(0, EFD_CLOEXEC)) {}
    ~BaselineQueue() { close(fd_); }
    void Post(std::function<void()> function)
    {
        {
            // The lock ends before the write, so a reader woken by it does not run into a mutex
            // still held here.
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(function));
        }
        const uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
    void Run()
    {
        // quit_ is looked at between batches only; functions already swapped out still run after
        // Quit.
        while (!quit_) {
            pollfd descriptor{fd_, POLLIN, 0};
            if (poll(&descriptor, 1, -1) <= 0) continue;
            // Reading resets the eventfd to zero and must come before the swap. A post arriving
            // after the swap then leaves the counter raised and the next poll returns at once;
            // with the order reversed, its signal could be consumed while its function stayed in
            // the queue.
            uint64_t count = 0;
            (void)!read(fd_, &count, sizeof count);
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                // The swap keeps the lock short and lets the functions run without it, so they
                // could post again.
                batch.swap(queue_);
            }
            for (auto& function : batch) function();
        }
    }
    void Quit() { quit_ = true; }

private:
    int fd_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;  // main thread only
};

template <typename Loop, typename Quit>
double Drain(Loop& loop, Quit quit, const std::function<void()>& run)
{
    // A plain int is enough, because only the posted functions touch it and they run on the thread
    // that calls run.
    int finished = 0;
    const auto start = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            // Each of the 4 producers posts 250,000 empty functions and then one closing function,
            // 1,000,004 posts in all.
            for (int i = 0; i < kPosts / kProducers; ++i) loop.Post([] {});
            // First in, first out: every post before this one has run.
            loop.Post([&] {
                if (++finished == kProducers) quit();
            });
        });
    run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The producers hold a reference to the loop and may still be returning from Post, so they
    // must be joined before the caller destroys it.
    for (std::thread& producer : producers) producer.join();
    return seconds;
}

void BM_MainLoopPost(benchmark::State& state)
{
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        {
            BaselineQueue queue;
            baseline += Drain(queue, [&] { queue.Quit(); }, [&] { queue.Run(); });
        }
        {
            Installer::PollMainLoop loop;
            ours += Drain(loop, [&] { loop.Quit(0); }, [&] { loop.Run(); });
        }
    }
    state.counters["ratio"] = baseline / ours;
    state.counters["posts_per_s"] =
        benchmark::Counter(static_cast<double>(kPosts) * static_cast<double>(state.iterations()) / ours);
}
// Wall time is used because much of the work happens on the producer threads.
BENCHMARK(BM_MainLoopPost)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
