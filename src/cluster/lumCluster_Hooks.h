// What the server component tells a cluster and asks of it. The server holds at most one
// (not owned); with none, it behaves as a single node and calls nothing here. The cluster
// itself (lumCluster.h) implements this over Redis.
#pragma once

#include <optional>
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
  // One-time session ids live in the cluster so that any node admits their one upgrade.
  // False when the id could not be stored there (the node then keeps it for itself).
  virtual bool SessionIssued(const std::string& aId, const std::string& aCredentials) = 0;
  // Takes an id atomically, wherever it was issued: its credentials, or nothing when it is
  // unknown, used, expired or the cluster cannot be asked (refused rather than risk a second use).
  virtual std::optional<std::string> SessionTake(const std::string& aId) = 0;

 protected:
  ~TlumClusterHooks() = default;
};

}  // namespace quillon
