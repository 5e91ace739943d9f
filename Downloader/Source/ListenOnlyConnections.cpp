#include "ListenOnlyConnections.h"

#include "Glue/NetConn.h"

namespace Corvalde::Downloader {

ListenOnlyConnections::~ListenOnlyConnections()
{
    if (listening_)
        NetConnSetListening(port_, false, exactPort_);
}

bool ListenOnlyConnections::Listen(uint16_t port, bool exactPort)
{
    NetConnInit();
    if (!NetConnListen(port, &ListenOnlyConnections::OnEvent, nullptr, exactPort))
        return false;
    port_ = port;
    exactPort_ = exactPort;
    listening_ = true;
    closed_ = false;
    return true;
}

void ListenOnlyConnections::Reopen()
{
    if (listening_)
        NetConnSetListening(port_, true, exactPort_);
    closed_ = false;
}

void ListenOnlyConnections::Close()
{
    if (listening_)
        NetConnSetListening(port_, false, exactPort_);
    closed_ = true;
}

// The listener carries no owner: an accepted connection may report after
// the object is gone, and closing it needs nothing of the object.
void ListenOnlyConnections::OnEvent(Net::Conn::Handle handle, const Net::Conn::AddressPair*, uint32_t event, void*,
                                    const uint8_t*, uint32_t*)
{
    if (event != Net::Conn::kEventClosed)
        NetConnClose(handle);
}

}  // namespace Corvalde::Downloader
