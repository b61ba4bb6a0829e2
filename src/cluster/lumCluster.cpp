/*
 * Links this server node to others through Redis publish/subscribe. Local broadcasts are encoded
 * as length-prefixed TMessage strings and published to one Redis channel per target channel, or to
 * a shared "all" channel. Messages for a single connection find their node through a GUID key and
 * go to that node's own channel in one server-side script. FUp maps each live connection's GUID to
 * the Redis channels it holds and FHeld counts holders per channel, so a channel is subscribed on
 * its first holder and dropped after its last. OnMessage delivers only while a server is attached,
 * and GUID keys are rewritten on reconnect and on ticks.
 */
#include "cluster/lumCluster.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "server/lumWebSocket_Server_Base.h"

namespace quillon {

namespace {

// ASCII-only lowercase, so channel names that differ only in ASCII letter case share one Redis
// channel; other bytes pass unchanged.
std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// ASCII-only uppercase, so GUID keys match whatever letter case a caller uses.
std::string UpperGuid(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Writes a field as its decimal length, a colon and the raw bytes, so "abc" becomes "3:abc" and an
// empty field "0:"; fields may hold colons or any byte.
void PutField(std::string& aOut, std::string_view aField) {
  aOut += std::to_string(aField.size());
  aOut += ':';
  aOut += aField;
}

// Reads one PutField field and advances aIn past it, so "3:abcrest" gives "abc" and leaves "rest".
// It fails without moving aIn on a missing colon, an empty or over-10-digit length, non-digits, or
// a length longer than what remains.
bool TakeField(std::string_view& aIn, std::string_view& aField) {
  const auto colon = aIn.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return false;
  std::size_t n = 0;
  const auto [p, ec] = std::from_chars(aIn.data(), aIn.data() + colon, n);
  // Colon lies inside aIn here, so the subtraction cannot wrap.
  if (ec != std::errc() || p != aIn.data() + colon || n > aIn.size() - colon - 1) return false;
  aField = aIn.substr(colon + 1, n);
  aIn.remove_prefix(colon + 1 + n);
  return true;
}

// The whole field text must be an int, so "2:-1" gives -1; "1:x" fails after the field was already
// consumed.
bool TakeInt(std::string_view& aIn, int& aValue) {
  std::string_view f;
  if (!TakeField(aIn, f)) return false;
  const auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), aValue);
  return ec == std::errc() && p == f.data() + f.size();
}

// Atomic look-up of the node that holds a GUID and publication to it: a node that went away
// leaves no receiver, so the caller learns that nobody took the message.
constexpr const char* kToGuidScript =
    "local n = redis.call('GET', KEYS[1]) "
    "if not n then return -1 end "
    "return redis.call('PUBLISH', ARGV[1] .. n, ARGV[2])";
// Only the node that owns a GUID's key removes it (a reconnect elsewhere may own it now).
constexpr const char* kForgetGuidScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

}  // namespace

// "Q1" followed by fields in the fixed order Decode reads: origin, kind, channel count and
// channels, protocol, exclude, include, GUID, size, streaming and payload. Origin "n1" with kind
// 't' starts "Q12:n11:t".
std::string TlumCluster::TMessage::Encode() const {
  std::string out = "Q1";
  PutField(out, Origin);
  PutField(out, std::string_view(&Kind, 1));
  PutField(out, std::to_string(Channels.size()));
  for (const auto& c : Channels) PutField(out, c);
  PutField(out, Protocol);
  PutField(out, Exclude);
  PutField(out, Include);
  PutField(out, Guid);
  PutField(out, std::to_string(Size));
  PutField(out, std::to_string(Streaming));
  PutField(out, Payload);
  return out;
}

// Members are filled as decoding goes, so after a false return the message may be partly
// overwritten. The payload must be the last field with nothing after it.
bool TlumCluster::TMessage::Decode(std::string_view aData) {
  if (aData.substr(0, 2) != "Q1") return false;
  aData.remove_prefix(2);
  std::string_view f;
  if (!TakeField(aData, f)) return false;
  Origin = f;
  if (!TakeField(aData, f) || f.size() != 1) return false;
  Kind = f[0];
  // 't' and 'b' are text and binary broadcasts, 'w' and 'W' text and binary messages to a GUID,
  // and 'p' a post to a GUID, as Published and ToRemoteGuid set them.
  if (Kind != 't' && Kind != 'b' && Kind != 'w' && Kind != 'W' && Kind != 'p') return false;
  int count = 0;
  if (!TakeInt(aData, count) || count < 0 || count > 4096) return false;
  Channels.clear();
  for (int i = 0; i < count; ++i) {
    if (!TakeField(aData, f)) return false;
    Channels.emplace_back(f);
  }
  if (!TakeField(aData, f)) return false;
  Protocol = f;
  if (!TakeField(aData, f)) return false;
  Exclude = f;
  if (!TakeField(aData, f)) return false;
  Include = f;
  if (!TakeField(aData, f)) return false;
  Guid = f;
  if (!TakeInt(aData, Size) || !TakeInt(aData, Streaming)) return false;
  if (Streaming < stmNone || Streaming > stmContinueAndLast) return false;
  if (!TakeField(aData, f) || !aData.empty()) return false;
  Payload = f;
  return true;
}

// FPrefix keeps channel and key names apart for clusters on different Redis databases, e.g. DB 3
// gives "quillon:3:".
TlumCluster::TlumCluster(TlumRedisAddress aAddress, std::string aNodeName)
    : FNodeName(std::move(aNodeName)),
      FPrefix("quillon:" + std::to_string(aAddress.DB) + ":"),
      FLink(std::make_unique<TlumRedisLink>(std::move(aAddress))) {
  // The callbacks capture this; the link they are set on is owned by the cluster through FLink.
  FLink->OnMessage = [this](const std::string& c, const std::string& p) { OnMessage(c, p); };
  FLink->OnUp = [this] { OnUp(); };
  FLink->OnTick = [this] { OnTick(); };
  FLink->OnLog = [this](const std::string& aText) {
    std::cerr << "quillon: " << aText << " [node " << FNodeName << "]\n";
  };
  // Wanted from the start, kept across reconnects by the link.
  FLink->Subscribe(FPrefix + "all");
  FLink->Subscribe(FPrefix + "n:" + FNodeName);
}

TlumCluster::~TlumCluster() { Detach(); }

// The server is stored before the link starts, so a message arriving right after Start finds it;
// the release store pairs with the acquire load in OnMessage.
void TlumCluster::Attach(TlumWSServer_Base* aServer) {
  FServer.store(aServer, std::memory_order_release);
  aServer->SetCluster(this);
  FLink->Start();
}

// The exchange lets only the first call clear the server's cluster; the link is stopped on every
// call, the destructor's included.
void TlumCluster::Detach() {
  TlumWSServer_Base* server = FServer.exchange(nullptr);
  if (server != nullptr) server->SetCluster(nullptr);
  FLink->Stop();
}

// With DB 0, "News" becomes "quillon:0:c:news".
std::string TlumCluster::ChannelName(std::string_view aChannel) const {
  return FPrefix + "c:" + Folded(aChannel);
}

void TlumCluster::Published(bool aBinary, TBytesView aPayload, std::string_view aChannel,
                            std::string_view aProtocol, std::string_view aExclude,
                            std::string_view aInclude, int aSize, TwsStreaming aStreaming) {
  TMessage m;
  m.Origin = FNodeName;
  m.Kind = aBinary ? 'b' : 't';
  m.Protocol = aProtocol;
  m.Exclude = aExclude;
  m.Include = aInclude;
  m.Size = aSize;
  m.Streaming = aStreaming;
  m.Payload.assign(AsText(aPayload));
  std::vector<std::string> targets;
  // With no channel, Channels stays empty and receivers take the "all" branch of OnMessage.
  if (aChannel.empty()) {
    targets.push_back(FPrefix + "all");
  } else {
    // One publication per distinct channel; a receiver delivers each message through the
    // first channel of the list its connection holds, so nobody gets it twice.
    std::string_view rest = aChannel;
    for (;;) {
      // "News,sport,news" gives Channels "news" and "sport" and two PUBLISH commands.
      const auto comma = rest.find(',');
      std::string name = Folded(rest.substr(0, comma));
      bool seen = false;
      for (const auto& c : m.Channels) seen = seen || c == name;
      if (!seen) m.Channels.push_back(std::move(name));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    for (const auto& c : m.Channels) targets.push_back(ChannelName(c));
  }
  const std::string encoded = m.Encode();
  for (auto& t : targets) {
    // Counted once per Redis publication, not once per call.
    FPublished.fetch_add(1, std::memory_order_relaxed);
    FLink->Send({"PUBLISH", std::move(t), encoded});
  }
}

bool TlumCluster::ToRemoteGuid(std::string_view aGuid, bool aPost, bool aBinary, TBytesView aPayload,
                               int aSize, TwsStreaming aStreaming) {
  // GUIDs that are empty or longer than 128 bytes are refused before any Redis call.
  if (aGuid.empty() || aGuid.size() > 128) return false;
  TMessage m;
  m.Origin = FNodeName;
  m.Kind = aPost ? 'p' : aBinary ? 'W' : 'w';
  m.Guid = aGuid;
  m.Size = aSize;
  m.Streaming = aStreaming;
  m.Payload.assign(AsText(aPayload));
  FPublished.fetch_add(1, std::memory_order_relaxed);
  // Waits for the script's reply: -1 when no node holds the GUID, otherwise the number of
  // subscribers PUBLISH reached, so true means at least one node received it.
  const TlumRedisReply r = FLink->Call(
      {"EVAL", kToGuidScript, "1", FPrefix + "g:" + UpperGuid(aGuid), FPrefix + "n:", m.Encode()});
  return r.Kind == TlumRedisReply::rkInteger && r.Integer > 0;
}

bool TlumCluster::SessionIssued(const std::string& aId, const std::string& aCredentials) {
  // NX makes the first issuer win: Redis answers a status only when it set the key, so an id that
  // already exists returns false. EX lets untaken sessions lapse after kSessionTTLSeconds.
  const TlumRedisReply r = FLink->Call({"SET", FPrefix + "s:" + aId, aCredentials, "NX", "EX",
                                        std::to_string(kSessionTTLSeconds)});
  return r.Kind == TlumRedisReply::rkStatus;
}

std::optional<std::string> TlumCluster::SessionTake(const std::string& aId) {
  // Ids that are empty or longer than 256 bytes, and ids that are missing or expired, all give
  // nothing.
  if (aId.empty() || aId.size() > 256) return std::nullopt;
  // GETDEL reads and removes in one step: of two nodes asked at once, one gets the id.
  const TlumRedisReply r = FLink->Call({"GETDEL", FPrefix + "s:" + aId});
  if (r.Kind != TlumRedisReply::rkString) return std::nullopt;
  return r.Text;
}

void TlumCluster::RegisterGuid(const std::string& aGuid) {
  // Sent without waiting for a reply; the key lapses after kGuidTTLSeconds unless OnUp or OnTick
  // writes it again.
  FLink->Send({"SET", FPrefix + "g:" + aGuid, FNodeName, "EX", std::to_string(kGuidTTLSeconds)});
}

void TlumCluster::ConnectionUp(TlumWSConnection* aConnection) {
  // Channel names are folded and de-duplicated first, so "News" and "news" count as one hold.
  const std::string guid = UpperGuid(aConnection->Guid());
  std::vector<std::string> channels;
  for (const std::string& s : aConnection->Subscriptions()) {
    const std::string name = ChannelName(s);
    bool seen = false;
    for (const auto& c : channels) seen = seen || c == name;
    if (!seen) channels.push_back(name);
  }
  {
    std::lock_guard hold(FLock);
    auto [it, added] = FUp.try_emplace(guid);
    // A second call for the same GUID returns here, so its channels are not held twice.
    if (!added) return;
    it->second = channels;
  }
  // Hold takes FLock itself, so it must run after the block above has released the non-recursive
  // mutex.
  for (const auto& c : channels) Hold(c);
  RegisterGuid(guid);
}

// Unknown GUIDs are ignored; the script removes the GUID key only while it still names this node.
void TlumCluster::ConnectionDown(TlumWSConnection* aConnection) {
  const std::string guid = UpperGuid(aConnection->Guid());
  std::vector<std::string> channels;
  {
    std::lock_guard hold(FLock);
    auto it = FUp.find(guid);
    if (it == FUp.end()) return;
    channels = std::move(it->second);
    FUp.erase(it);
  }
  for (const auto& c : channels) Drop(c);
  FLink->Send({"EVAL", kForgetGuidScript, "1", FPrefix + "g:" + guid, FNodeName});
}

void TlumCluster::ChannelChanged(TlumWSConnection* aConnection, const std::string& aChannel,
                                 bool aJoined) {
  const std::string guid = UpperGuid(aConnection->Guid());
  const std::string name = ChannelName(aChannel);
  {
    std::lock_guard hold(FLock);
    auto it = FUp.find(guid);
    if (it == FUp.end()) return;  // not carrying messages (yet, or any more)
    auto& held = it->second;
    auto at = std::find(held.begin(), held.end(), name);
    if (aJoined == (at != held.end())) return;  // a letter-case variant of a held name
    if (aJoined) {
      held.push_back(name);
    } else {
      held.erase(at);
    }
  }
  // Subscription changes happen outside the lock, as in ConnectionUp.
  if (aJoined) {
    Hold(name);
  } else {
    Drop(name);
  }
}

// Subscribes only when the count moves from 0 to 1.
void TlumCluster::Hold(const std::string& aRedisChannel) {
  bool first = false;
  {
    std::lock_guard hold(FLock);
    first = ++FHeld[aRedisChannel] == 1;
  }
  if (first) FLink->Subscribe(aRedisChannel);
}

// A channel without a count is ignored; at zero the entry is erased and the Redis channel
// unsubscribed.
void TlumCluster::Drop(const std::string& aRedisChannel) {
  bool last = false;
  {
    std::lock_guard hold(FLock);
    auto it = FHeld.find(aRedisChannel);
    if (it == FHeld.end()) return;
    last = --it->second == 0;
    if (last) FHeld.erase(it);
  }
  if (last) FLink->UnSubscribe(aRedisChannel);
}

// GUIDs are copied under the lock and registered after it is released.
void TlumCluster::OnUp() {
  // A restarted Redis knows nothing: every GUID of this node goes back in.
  std::vector<std::string> guids;
  {
    std::lock_guard hold(FLock);
    guids.reserve(FUp.size());
    for (const auto& [guid, channels] : FUp) guids.push_back(guid);
  }
  for (const auto& g : guids) RegisterGuid(g);
}

void TlumCluster::OnTick() {
  // Keys are refreshed three times per lifetime, so one lost refresh expires nothing.
  if (++FTicks < kGuidTTLSeconds / 3) return;
  // Reached every kGuidTTLSeconds / 3 ticks, e.g. every 20th tick when that constant is 60.
  FTicks = 0;
  OnUp();
}

void TlumCluster::OnMessage(const std::string& aChannel, const std::string& aPayload) {
  TMessage m;
  // Undecodable payloads are dropped, as are this node's own publications, which come back through
  // its own subscriptions.
  if (!m.Decode(aPayload) || m.Origin == FNodeName) return;
  TlumWSServer_Base* server = FServer.load(std::memory_order_acquire);
  // Nothing is delivered before Attach or after Detach.
  if (server == nullptr) return;
  FReceived.fetch_add(1, std::memory_order_relaxed);
  const TBytesView payload = AsBytes(m.Payload);
  const auto streaming = static_cast<TwsStreaming>(m.Streaming);
  try {
    if (m.Kind == 'w' || m.Kind == 'W' || m.Kind == 'p') {
      server->DeliverToGuid(m.Guid, m.Kind == 'p', m.Kind == 'W', payload, m.Size, streaming);
      return;
    }
    const bool binary = m.Kind == 'b';
    if (aChannel == FPrefix + "all") {
      server->DeliverBroadcast(binary, payload, {}, m.Protocol, m.Exclude, m.Include, {}, m.Size,
                               streaming);
      return;
    }
    // Delivers through the first listed channel that matches the arrival channel, passing the
    // earlier ones as skip: for Channels "a","b" arriving on the Redis channel of "b", skip is
    // "a".
    std::string skip;
    for (const auto& c : m.Channels) {
      if (ChannelName(c) == aChannel) {
        server->DeliverBroadcast(binary, payload, c, m.Protocol, m.Exclude, m.Include, skip, m.Size,
                                 streaming);
        return;
      }
      if (!skip.empty()) skip += ',';
      skip += c;
    }
  } catch (const std::exception& e) {
    // Delivery errors are logged here and go no further.
    std::cerr << "quillon: cluster: a message from node " << m.Origin << " failed: " << e.what()
              << "\n";
  }
}

}  // namespace quillon
