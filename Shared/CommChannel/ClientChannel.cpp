#include "CommChannel/ClientChannel.h"

namespace Corvalde::CommChannel {

CClientChannel::CClientChannel() : CCommChannel(true) {}

// The base destructor stops the receive thread and closes the socket.
CClientChannel::~CClientChannel() = default;

}  // namespace Corvalde::CommChannel
