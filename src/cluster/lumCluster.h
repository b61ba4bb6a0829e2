// The join of several server nodes through Redis. Each node delivers its own broadcasts to
// its own clients and publishes them once; the other nodes deliver them to theirs. A node
// listens only to the Redis channels its clients hold, to one for broadcasts without a
// channel and to one of its own for writes to its connections by GUID. The GUID -> node map
// lives in Redis keys with a time-to-live that the owning node refreshes.
//
// Across nodes delivery is at most once: what is published while the Redis link is down is
// lost (local delivery goes on). Redis keys and channels are named "quillon:<db>:...", so
// clusters that share a Redis server apart by database number stay apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/lumCluster_Hooks.h"
#include "cluster/lumCluster_Redis.h"

namespace quillon {

class TlumWSServer_Base;

class TlumCluster final : public TlumClusterHooks {
 public:
  TlumCluster(TlumRedisAddress aAddress, std::string aNodeName);
  ~TlumCluster();
  TlumCluster(const TlumCluster&) = delete;
  TlumCluster& operator=(const TlumCluster&) = delete;

  // Joins aServer to the cluster and starts the link; Detach undoes it (the destructor too).
  // The server must outlive the attachment.
  void Attach(TlumWSServer_Base* aServer);
  void Detach();

  const std::string& NodeName() const { return FNodeName; }
  TlumRedisLink& Link() { return *FLink; }
  // Key and channel names of this cluster.
  const std::string& Prefix() const { return FPrefix; }
  // Redis name of a channel (letter case folded, as channels compare without it).
  std::string ChannelName(std::string_view aChannel) const;

  // Counters for the metrics endpoint.
  std::uint64_t PublishedCount() const { return FPublished.load(std::memory_order_relaxed); }
  std::uint64_t ReceivedCount() const { return FReceived.load(std::memory_order_relaxed); }

  static constexpr int kGuidTTLSeconds = 60;

  // ---- TlumClusterHooks ----
  void Published(bool aBinary, TBytesView aPayload, std::string_view aChannel,
                 std::string_view aProtocol, std::string_view aExclude, std::string_view aInclude,
                 int aSize, TwsStreaming aStreaming) override;
  bool ToRemoteGuid(std::string_view aGuid, bool aPost, bool aBinary, TBytesView aPayload, int aSize,
                    TwsStreaming aStreaming) override;
  void ConnectionUp(TlumWSConnection* aConnection) override;
  void ConnectionDown(TlumWSConnection* aConnection) override;
  void ChannelChanged(TlumWSConnection* aConnection, const std::string& aChannel,
                      bool aJoined) override;
  bool SessionIssued(const std::string& aId, const std::string& aCredentials) override;
  std::optional<std::string> SessionTake(const std::string& aId) override;
  // How long an unused session id stays valid in the cluster.
  static constexpr int kSessionTTLSeconds = 3600;

  // The message that crosses Redis, encoded as length-prefixed fields (binary-safe).
  struct TMessage {
    std::string Origin;
    char Kind = 't';  // 't'/'b' broadcast text/binary; 'w'/'W' write text/binary; 'p' XHR post
    std::vector<std::string> Channels;  // broadcasts: folded, distinct, in the caller's order
    std::string Protocol, Exclude, Include, Guid;
    int Size = 0;
    int Streaming = 0;
    std::string Payload;
    std::string Encode() const;
    // False for anything malformed (never trusted further).
    bool Decode(std::string_view aData);
  };

 private:
  void OnMessage(const std::string& aChannel, const std::string& aPayload);
  void OnUp();
  void OnTick();
  void Hold(const std::string& aRedisChannel);
  void Drop(const std::string& aRedisChannel);
  void RegisterGuid(const std::string& aGuid);

  std::string FNodeName;
  std::string FPrefix;
  std::unique_ptr<TlumRedisLink> FLink;
  std::atomic<TlumWSServer_Base*> FServer{nullptr};
  std::atomic<std::uint64_t> FPublished{0}, FReceived{0};

  // Guards FUp and FHeld; never held across I/O or a call into the server.
  std::mutex FLock;
  // Connections carrying messages here, by GUID, with the Redis channels they hold.
  std::unordered_map<std::string, std::vector<std::string>> FUp;
  std::map<std::string, int> FHeld;  // Redis channel -> how many connections hold it
  int FTicks = 0;                     // link thread only
};

}  // namespace quillon
