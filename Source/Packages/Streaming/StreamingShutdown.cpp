// The streaming layer's shutdown, from the file stack's Shutdown.
//
// 1. The background threads stop first: the stop flag, the stop of every
//    transfer in flight, the events, every waiter completed; then the
//    storage and the manifests the start-up loaded go, and the shutdown
//    passes down.
// 2. Threads that have not left after 30 s keep what they use: the state
//    stays allocated, and so do the storage and the manifests.
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

void StreamingLayer::ShutdownStreaming()
{
    bool stopped = true;
    if (started_.load()) {
        meter_.Report();
        stopped = StopBackground();
        started_.store(false);
    } else {
        stopped = StopBackground();
    }
    CompleteAllWaiters();
    if (!stopped) return;
    ShutdownStorage();
    // The manifests are the start-up's: a layer built over loaded manifests
    // (tests) leaves them to their owner.
    if (loadedManifests_.exchange(false)) Manifests::Destroy();
}

bool StreamingLayer::Shutdown(File::StackLayer* layer, File::OperationBlock* block)
{
    FromLayer(layer)->ShutdownStreaming();
    return File::PassDown(layer, block);
}

}  // namespace Corvalde::Streaming
