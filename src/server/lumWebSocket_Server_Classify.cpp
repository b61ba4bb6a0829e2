// Request classification, the fall-back transports (XHR and protocol posts, Flash policy,
// server-sent events) and the authentication of WebSocket upgrades and session requests.
#include <charconv>

#include "cluster/lumMetrics.h"
#include "connection/lumWebSocket_Extensions_DeflateFrame.h"
#include "connection/lumWebSocket_Extensions_PerMessageDeflate.h"
#include "connection/lumWebSocket_RequestLines.h"
#include "server/lumWebSocket_Server_Base.h"

namespace quillon {

namespace {

// Splits at every delimiter and keeps empty pieces, so "/a/b//c" gives "", "a", "b", "", "c", and
// an empty text gives one empty piece.
std::vector<std::string> SplitAt(std::string_view aText, char aDelimiter) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = aText.find(aDelimiter, start);
    // On the last piece pos is npos, and substr clamps the length to the rest of the text.
    out.emplace_back(aText.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Strips every byte up to and including the space, so control characters go too.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The Content-Length header as a number; 0 when absent or not a number.
long long ContentLength(const TlumHeaderLines& aHeaders) {
  constexpr std::string_view kName = "Content-Length:";
  for (const std::string& line : aHeaders) {
    // An empty line ends the headers, so a body line that looks like a header is never read.
    if (line.empty()) break;
    if (line.size() < kName.size() || !SameText(std::string_view(line).substr(0, kName.size()), kName)) {
      continue;
    }
    const std::string_view value = TrimView(std::string_view(line).substr(kName.size()));
    long long n = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Trailing junk or an out-of-range value gives 0, as in "12abc". A leading minus passes
    // from_chars, so "-5" gives -5.
    return ec == std::errc() && ptr == value.data() + value.size() ? n : 0;
  }
  return 0;
}

void RemoveAll(std::string& aText, std::string_view aWhat) {
  // The search restarts from the front after each erase, so a match formed by an erase is removed
  // too: removing "ab" from "aabb" leaves "ab", then "".
  for (auto pos = PosText(aText, aWhat); pos != std::string::npos; pos = PosText(aText, aWhat)) {
    aText.erase(pos, aWhat.size());
  }
}

}  // namespace

// The body is every line after the first empty one, joined again with CRLF. Without an empty line
// the result is empty.
std::string TlumWSServer_Base::GetRequestBody(TConnection* aConnection) {
  const TlumHeaderLines& lines = aConnection->HeadersRequest();
  std::string body;
  bool inBody = false;
  bool first = true;
  for (const std::string& line : lines) {
    if (!inBody) {
      inBody = line.empty();
      continue;
    }
    if (!first) body += "\r\n";
    body += line;
    first = false;
  }
  return body;
}

void TlumWSServer_Base::EnableConnection(TConnection* aConnection) {
  aConnection->SetConnectionEnabled(true);
  // The watcher is set before ConnectionUp, so the cluster sees a connection that is already wired
  // to it.
  if (TlumClusterHooks* k = Cluster()) {
    aConnection->SetChannelWatcher(k);
    k->ConnectionUp(aConnection);
  }
}

// Returns 101 when the connection should go on (upgrade or accepted unknown protocol), 200 when an
// answer was handled here, and 404 otherwise. The checks run in order and the first kind that
// matches wins.
int TlumWSServer_Base::DoProcessRequest(TConnection* aConnection) {
  int result = 404;
  aConnection->DoBeforeClassify();
  TlumHeaderLines& headers = aConnection->HeadersRequest();

  if (IsWebSocketRequest(headers)) {
    result = 101;
    const std::string& secret = FWatchDogMonitorSecret;
    // An empty secret would match every request line.
    if (FWatchDog.Enabled && FWatchDog.Monitor.Enabled && !secret.empty() &&
        IsWatchDogMonitor(headers, secret)) {
      // Internal connections skip the upgrade authentication below.
      aConnection->SetIsInternal(true);
    }
    if (!aConnection->IsInternal() && !DoUpgradeAuthentication(aConnection)) {
      metrics::Refused(metrics::rfAuthentication);
      result = 404;
    }
  } else if (IsAuthSessionRequest(headers)) {
    if (FAuthentication.Enabled && FAuthentication.Session.Enabled) {
      DoSessionRequest(aConnection);
    } else {
      aConnection->SendHTTPStatus(404, "Not Found");
    }
    // The result is 200 even after a 404, because an answer already went out here.
    result = 200;
  } else if (IsXHRRequest(headers)) {
    DoXHRPost(aConnection);
    result = 200;
  } else if (IsProtocolPostRequest(headers)) {
    DoProtocolPost(aConnection);
    result = 200;
  } else if (IsFlashPolicyRequest(headers)) {
    // The transport is recorded even when the fall-back is off; the result then stays 404.
    aConnection->SetTransport(trpFlash);
    if (FFallBack.Flash.Enabled) {
      DoFlashPolicy(aConnection);
      result = 200;
    }
  } else if (IsEventStreamRequest(headers)) {
    aConnection->SetTransport(trpSSE);
    if (FFallBack.ServerSentEvents.Enabled) {
      DoServerSentEvents(aConnection);
      result = 200;
    }
  } else if (DoBuiltInDocument(aConnection, GetRequestLine(headers), false)) {
    result = 200;
  } else if (IsHTTP1Request(headers)) {
    // The result stays 404 here, with only the transport marked.
    aConnection->SetTransport(trpHTTP);
  } else {
    bool accept = false;
    // The handler starts from false and must set accept itself to keep the connection.
    if (OnUnknownProtocol) OnUnknownProtocol(aConnection, accept);
    if (accept) {
      EnableConnection(aConnection);
      result = 101;
    }
  }
  return result;
}

bool TlumWSServer_Base::DoXHRPost(TConnection* aConnection) {
  const TlumHeaderLines& headers = aConnection->HeadersRequest();
  // The post path minus "/lum/xhr/" is taken as the GUID of the stream the post belongs to.
  std::string guid = GetPostDocument(headers);
  RemoveAll(guid, "/lum/xhr/");
  TConnection* target = AcquireByGUID(guid);
  TlumClusterHooks* cluster = Cluster();
  if (target == nullptr && cluster != nullptr) {
    // The stream may live on another node, which raises the message there.
    const std::string body = ContentLength(headers) != 0 ? GetRequestBody(aConnection) : std::string();
    if (cluster->ToRemoteGuid(guid, true, false, AsBytes(body), 0, stmNone)) {
      aConnection->SendHTTPContent({}, "text/html");
      return true;
    }
  }
  if (target == nullptr) {
    // The stream this post belongs to is gone; say so rather than answer with nothing.
    aConnection->SendHTTPStatus(404, "Not Found");
    return false;
  }
  // Releases the reference taken by AcquireByGUID on every exit, including when
  // OnConnectionMessage throws.
  struct TRelease {
    TConnection* c;
    ~TRelease() { c->Release(); }
  } hold{target};
  // A post without a body is acknowledged but raises no message.
  if (ContentLength(headers) != 0) OnConnectionMessage(target, GetRequestBody(aConnection));
  aConnection->SendHTTPContent({}, "text/html");
  return true;
}

void TlumWSServer_Base::DoProtocolPost(TConnection* aConnection) {
  const TlumHeaderLines& headers = aConnection->HeadersRequest();
  std::string path = GetPostDocument(headers);
  RemoveAll(path, "/lum/protocol/");
  // "/lum/protocol/chat/room1" gives name "chat" and argument "room1"; with no slash the argument
  // is empty.
  const auto slash = path.find('/');
  const std::string name = path.substr(0, slash);
  const std::string argument = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  const std::vector<TlumWSProtocol_Base_Server*> objects = GetProtocolObjects(name);
  // A post with no matching protocol object or with a zero Content-Length gets a 404.
  if (objects.empty() || ContentLength(headers) == 0) {
    aConnection->SendHTTPStatus(404, "Not Found");
    return;
  }
  const std::string body = GetRequestBody(aConnection);
  // One answer per request: the objects' texts go out together.
  std::string answer;
  for (auto* o : objects) answer += o->DoProtocolPost(aConnection, argument, body);
  aConnection->SendHTTPContent(answer, "text/html");
}

void TlumWSServer_Base::DoFlashPolicy(TConnection* aConnection) {
  std::string policy = "<cross-domain-policy><allow-access-from domain=\"";
  policy += FFallBack.Flash.Domain;
  policy += "\" to-ports=\"";
  policy += FFallBack.Flash.Ports;
  policy += "\" /></cross-domain-policy>";
  // The policy answer ends with a NUL byte.
  policy += '\0';
  // The write runs inside the connection's critical section, and it is left again if WriteBytes
  // throws.
  aConnection->DoEnterCS();
  try {
    aConnection->WriteBytes(policy);
  } catch (...) {
    aConnection->DoLeaveCS();
    throw;
  }
  aConnection->DoLeaveCS();
}

void TlumWSServer_Base::DoServerSentEvents(TConnection* aConnection) {
  // The stream serves the first of the server's protocols that its URL names.
  std::string chosen;
  const std::string& url = aConnection->URL();
  // Protocol() holds a delimited list here. It is replaced by the one name chosen, or by an empty
  // one if the URL names none.
  for (const std::string& name : SplitDelimited(aConnection->Protocol())) {
    if (!name.empty() && ContainsText(url, name)) {
      chosen = name;
      break;
    }
  }
  aConnection->SetProtocol(chosen);
  EnableConnection(aConnection);
  // The client takes the first two events for its retry time and its id; the application
  // hears of the stream only after that, so what it writes in OnConnect comes later.
  aConnection->WriteData("retry: " + std::to_string(static_cast<long long>(FFallBack.ServerSentEvents.Retry) * 1000));
  aConnection->WriteData(aConnection->Guid());
  aConnection->WriteData(aConnection->Guid());
  NotifyConnect(aConnection);
}

// ---------------------------------------------------------------------------------------
// Authentication

void TlumWSServer_Base::OnServerAuthenticationEvent(TlumWSConnection* Connection,
                                                    const std::string& aUser,
                                                    const std::string& aPassword,
                                                    bool& Authenticated) {
  std::string stored;
  // The user list is checked first. An unknown user leaves Authenticated as it came in, and the
  // handler may still change it.
  if (!FAuthentication.AuthUsers.empty() && FAuthentication.FindUser(aUser, stored)) {
    Authenticated = stored == aPassword;
  }
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
  auto* c = dynamic_cast<TConnection*>(Connection);
  // Only session-type authentication records a session id.
  if (!Authenticated || c == nullptr || c->Authentication().AuthType != authSession) return;
  const std::string id = c->Authentication().SessionID();
  // In a cluster the id lives there, so that any node admits its one upgrade.
  if (TlumClusterHooks* k = Cluster(); k != nullptr && k->SessionIssued(id, aUser + ":" + aPassword))
    return;
  std::lock_guard lock(FSessionLock);
  for (const std::string& line : FSessionIDList) {
    // Entries are "id=user:password". The '=' check keeps id "ab" from matching "abc=…".
    if (line.size() > id.size() && line[id.size()] == '=' && line.compare(0, id.size(), id) == 0) {
      return;
    }
  }
  FSessionIDList.push_back(id + "=" + aUser + ":" + aPassword);
}

// The list is copied under the lock, so callers never see it change.
std::vector<std::string> TlumWSServer_Base::SessionIDList() {
  std::lock_guard lock(FSessionLock);
  return FSessionIDList;
}

// Refuses only when the connection is unauthenticated, non-authenticated access is off and the
// close code is 1000; the request headers are then cleared. A configured OAuth2 server comes
// before every other scheme.
bool TlumWSServer_Base::DoUpgradeAuthentication(TConnection* aConnection) {
  if (!FAuthentication.Enabled) return true;
  TlumHeaderLines& headers = aConnection->HeadersRequest();
  TlumWSConnectionAuthentication& auth = aConnection->Authentication();
  auto connectionStep = [&](TwsAuthentication aType, std::string aUser, std::string aPassword) {
    auth.AuthType = aType;
    auth.User = std::move(aUser);
    auth.Password = std::move(aPassword);
    aConnection->DoAuthentication();
  };

  if (IlumOAuth2Server* oauth = FAuthentication.OAuth.OAuth2) {
    auth.Authenticated = oauth->IsOAuth2TokenValid(aConnection, headers);
    if (auth.Authenticated) auth.AuthType = authOAuth2;
  } else if (FAuthentication.URL.Enabled && IsAuthURLRequest(headers)) {
    const auto fields = SplitAt(GetRequestDocument(headers), '/');
    // Fewer than six pieces leaves the authentication state as it was.
    if (fields.size() >= 6) connectionStep(authURL, fields[4], fields[5]);
  } else if (FAuthentication.Session.Enabled && IsSessionRequest(headers)) {
    const auto fields = SplitAt(GetRequestDocument(headers), '/');
    bool found = false;
    if (fields.size() >= 5 && !fields[4].empty()) {
      const std::string& id = fields[4];
      std::string credentials;
      {
        // Look-up and removal are one step, so that an id admits exactly one upgrade.
        std::lock_guard lock(FSessionLock);
        for (auto it = FSessionIDList.begin(); it != FSessionIDList.end(); ++it) {
          if (it->size() > id.size() && (*it)[id.size()] == '=' && it->compare(0, id.size(), id) == 0) {
            credentials = it->substr(id.size() + 1);
            FSessionIDList.erase(it);
            found = true;
            break;
          }
        }
      }
      // An id not held here may have been issued on another node; SessionTake claims it there.
      if (!found) {
        if (TlumClusterHooks* k = Cluster()) {
          if (auto taken = k->SessionTake(id)) {
            credentials = std::move(*taken);
            found = true;
          }
        }
      }
      if (found) {
        // The user is the text before the first colon, and the password keeps any later colons.
        const auto colon = credentials.find(':');
        auth.SetSessionID(id);
        auth.AuthType = authSession;
        auth.User = credentials.substr(0, colon);
        auth.Password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
      }
    }
    auth.Authenticated = found;
  } else if (FAuthentication.Basic.Enabled && HasBasicAuthorization(headers)) {
    const auto parts = SplitAt(GetBasicAuthorization(headers), ':');
    // A password with a colon splits into more than two parts, so no attempt is made.
    if (parts.size() == 2) connectionStep(authBasic, parts[0], parts[1]);
  } else {
    // With no scheme present, the handler decides, starting from the current state.
    bool authenticated = auth.Authenticated;
    if (OnAuthentication) OnAuthentication(aConnection, {}, {}, authenticated);
    auth.Authenticated = authenticated;
  }

  if (!auth.Authenticated && !FAuthentication.AllowNonAuth &&
      aConnection->AuthenticationCloseCode() == 1000) {
    headers.clear();
    return false;
  }
  return true;
}

void TlumWSServer_Base::DoSessionRequest(TConnection* aConnection) {
  const auto fields = SplitAt(GetRequestDocument(aConnection->HeadersRequest()), '/');
  // At least six pieces are needed: piece 5 is the user and the optional piece 6 is the password.
  if (fields.size() <= 5) {
    aConnection->SendHTTPStatus(404, "Not Found");
    return;
  }
  TlumWSConnectionAuthentication& auth = aConnection->Authentication();
  auth.AuthType = authSession;
  auth.User = fields[5];
  auth.Password = fields.size() > 6 ? fields[6] : std::string();
  if (!aConnection->DoAuthentication()) {
    aConnection->SendHTTPStatus(404, "Not Found");
    return;
  }
  // Names of the enabled extensions, per-message deflate first, one per line.
  std::string extensions;
  for (const TlumWSExtension_Base* e :
       {static_cast<const TlumWSExtension_Base*>(&FExtensions.PerMessage_Deflate()),
        static_cast<const TlumWSExtension_Base*>(&FExtensions.DeflateFrame())}) {
    if (!e->Enabled()) continue;
    if (!extensions.empty()) extensions += "\r\n";
    extensions += e->GetName();
  }
  // The body is the session id, the extension lines and the protocol, each ending in CRLF, for
  // example "<id>\r\n<ext>\r\n<protocol>\r\n".
  std::string body = auth.SessionID();
  body += "\r\n";
  body += TrimView(extensions);
  body += "\r\n";
  body += TrimView(aConnection->Protocol());
  body += "\r\n";
  aConnection->SendHTTPContent(body, "text/plain");
}

}  // namespace quillon
