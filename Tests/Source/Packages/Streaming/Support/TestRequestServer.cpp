/*
 * Answers a streaming layer's requests from a local reference file on one background thread. Start
 * builds the fetch function and the thread; Loop then takes requests that fit the class mask and
 * serves them with that function, which refuses while failing_ is set. Stop, which the destructor
 * also calls, sets a flag, wakes the loop and joins it, so the layer must outlive this object.
 */
#include "Support/TestRequestServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace StreamingTest {

using namespace Corvalde::Streaming;

namespace {

struct Descriptor {
    explicit Descriptor(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

}  // namespace

Fetch TestRequestServer::CopyFrom(const std::string& path)
{
    auto file = std::make_shared<Descriptor>(path);
    // Copies of the returned function share one descriptor, which closes when the last copy goes.
    // A file that could not be opened makes each fetch fail.
    return [file](const FetchRequest& request) {
        if (file->fd < 0) return false;
        uint32_t done = 0;
        while (done < request.length) {
            // pread may return less than asked, so the loop goes on from done. Reaching the end of
            // the file early is a failure.
            const ssize_t got =
                ::pread(file->fd, request.buffer + done, request.length - done, off_t(request.offset + done));
            if (got <= 0) return false;
            done += uint32_t(got);
        }
        return true;
    };
}

TestRequestServer::TestRequestServer(StreamingLayer& layer, const std::string& reference, uint32_t classMask)
    : layer_(layer), reference_(reference), classMask_(classMask)
{
}

TestRequestServer::~TestRequestServer() { Stop(); }

bool TestRequestServer::Start()
{
    if (thread_.joinable()) return true;
    const Fetch copy = CopyFrom(reference_);
    // fetch_ is set before the thread starts, because Loop reads it without a lock.
    fetch_ = [this, copy](const FetchRequest& request) { return !failing_.load() && copy(request); };
    stop_.store(false);
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void TestRequestServer::Stop()
{
    stop_.store(true);
    layer_.SignalWork();
    if (thread_.joinable()) thread_.join();
}

void TestRequestServer::Loop()
{
    while (!stop_.load()) {
        Request* request = layer_.TakeRequest(classMask_, 0);
        if (request == nullptr) {
            layer_.WaitForWork(20);
            continue;
        }
        layer_.ServeRequest(request, 0, fetch_);
        served_.fetch_add(1);
    }
}

}  // namespace StreamingTest
