// The client side of the channel: sends without an explicit socket go to
// the one connected socket. The installer is always the client.
#pragma once

#include "CommChannel/CommChannel.h"

namespace Corvalde::CommChannel {

class CClientChannel : public CCommChannel {
public:
    CClientChannel();
    ~CClientChannel() override;
};

}  // namespace Corvalde::CommChannel
