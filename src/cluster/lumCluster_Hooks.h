// What the server component tells a cluster and asks of it. The server holds at most one
// (not owned); with none, it behaves as a single node and calls nothing here. The cluster
// itself (lumCluster.h) implements this over Redis.
#pragma once

#include <string>
#include <string_view>

#include "connection/lumWebSocket_Classes.h"

namespace quillon {

class TlumClusterHooks : public TlumChannelWatcher {
 public:
  // A broadcast this node has delivered to its own clients: the other nodes deliver it to
  // theirs. Never called for a broadcast that came from another node.
  virtual void Published(bool aBinary, TBytesView aPayload, std::string_view aChannel,
                         std::string_view aProtocol, std::string_view aExclude,
                         std::string_view aInclude, int aSize, TwsStreaming aStreaming) = 0;
  // A write to (aPost false), or an XHR post on behalf of (aPost true), a GUID this node
  // does not list. True when the node that lists it took the message.
  virtual bool ToRemoteGuid(std::string_view aGuid, bool aPost, bool aBinary, TBytesView aPayload,
                            int aSize, TwsStreaming aStreaming) = 0;
  // A connection began or ended carrying messages on this node.
  virtual void ConnectionUp(TlumWSConnection* aConnection) = 0;
  virtual void ConnectionDown(TlumWSConnection* aConnection) = 0;

 protected:
  ~TlumClusterHooks() = default;
};

}  // namespace quillon
