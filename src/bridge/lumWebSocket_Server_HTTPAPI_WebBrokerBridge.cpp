// The bridge over the HTTP Server API: adapters, the process-wide handler and the server.
#include "bridge/lumWebSocket_Server_HTTPAPI_WebBrokerBridge.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>

#include "connection/lumWebSocket_Classes_HTTPAPI.h"

namespace quillon {

namespace {

// "Name: value" lines; the value of the first line whose name matches without letter case.
std::string LookUp(std::string_view aLines, std::string_view aName) {
  // Scans line by line, accepting LF or CRLF endings. Lines without a colon are skipped, and only
  // one space after the colon is dropped, so "Host:  a" yields " a". An absent name and an empty
  // value both give an empty string.
  while (!aLines.empty()) {
    std::size_t end = aLines.find('\n');
    std::string_view line = aLines.substr(0, end);
    aLines = end == std::string_view::npos ? std::string_view() : aLines.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !WebSameText(line.substr(0, colon), aName)) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

// Parses the whole text as a decimal integer. Empty text, trailing characters or a value outside
// the 64-bit range give aDefault, so "42" gives 42 while "4 2" and " 42" give the default.
std::int64_t ToInteger(const std::string& aText, std::int64_t aDefault) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (aText.empty() || ec != std::errc() || end != aText.data() + aText.size()) return aDefault;
  return value;
}

// Accepts a header name only if every byte is a visible ASCII character other than the listed
// separators: "X-Id" passes, while "X Id", "X:Id" or a name with a byte above 126 fails.
bool IsToken(std::string_view aName) {
  if (aName.empty()) return false;
  for (char c : aName) {
    const auto u = static_cast<unsigned char>(c);
    // u <= 32 covers control characters and the space; u >= 127 covers DEL and every non-ASCII
    // byte.
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Headers the engine writes itself; a module's copy would contradict the framing.
bool IsFramingHeader(std::string_view aName) {
  for (const char* n : {"Content-Length", "Transfer-Encoding", "Connection", "Content-Type", "Keep-Alive", "Upgrade"}) {
    if (WebSameText(aName, n)) return true;
  }
  return false;
}

// CR, LF and NUL become spaces so a value cannot end its header line and begin another, e.g.
// "a\r\nX: y" becomes "a  X: y".
std::string WithoutLineBreaks(std::string aValue) {
  for (char& c : aValue) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return aValue;
}

// Local time minus UTC now, in days.
double ZoneOffsetDays() {
  // tm_gmtoff is the offset east of UTC in seconds, including any daylight saving now in force; at
  // UTC+2 it is 7200, giving 7200 / 86400 ≈ 0.0833 days. The offset of the current moment is used
  // for every converted date.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    throw TlumWSException("Failed attempting to retrieve time zone information.");
  }
  return static_cast<double>(local.tm_gmtoff) / 86400.0;
}

// The web date goes through Unix seconds as a double and is then truncated to the clock's own
// duration by duration_cast.
TDateTime ToTimePoint(TWebDateTime aValue) {
  const double seconds = WebDateTimeToUnix(aValue);
  return TDateTime(std::chrono::duration_cast<TDateTime::duration>(std::chrono::duration<double>(seconds)));
}

// Inverse of ToTimePoint: the distance from the epoch in fractional seconds is handed to
// UnixToWebDateTime.
TWebDateTime FromTimePoint(TDateTime aValue) {
  return UnixToWebDateTime(std::chrono::duration<double>(aValue.time_since_epoch()).count());
}

// Status and a short text, when the module left the request unanswered.
void AnswerFailure(TlumWSConnectionServer_HTTPAPI* aConnection, int aCode, const std::string& aText) {
  // Sends a whole response at once: the given status, text/plain and aText with a trailing
  // newline, e.g. 404 with the body "Not Found\n".
  const std::vector<std::string> headers{"Content-Type: text/plain; charset=utf-8", std::string("Server: ") + lumServerName,
                                         "Cache-Control: no-cache"};
  aConnection->SendHTTPResponse(&headers, aCode, "text/plain; charset=utf-8", aText + "\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TlumWebRequestHTTPAPI

TlumWebRequestHTTPAPI::TlumWebRequestHTTPAPI(TlumWSConnectionServer_HTTPAPI* aConnection,
                                             THttpServerRequest aRequest, THttpServerResponse aResponse)
    : FConnection(aConnection), FRequest(std::move(aRequest)), FResponse(std::move(aResponse)) {
  // The request body is wrapped in a stream so modules can read it that way; InitializeRequest is
  // called only once the connection, request, response and stream are all in place.
  FContentStream = std::make_unique<TlumStringStream>(FRequest.Content,
                                                      std::ios::in | std::ios::out | std::ios::binary);
  InitializeRequest();
}

// Only clears the pointer; the connection is not deleted here, so its lifetime stays with its
// owner.
TlumWebRequestHTTPAPI::~TlumWebRequestHTTPAPI() { FConnection = nullptr; }

std::string TlumWebRequestHTTPAPI::GetFieldByName(const std::string& Name) { return LookUp(FRequest.Headers, Name); }

// Maps web-broker variable indexes onto the request: a few come from request fields, most from the
// header of that name, and the peer address and ports from the connection, which give an empty
// string or 0 once the connection is cleared.
std::string TlumWebRequestHTTPAPI::GetStringVariable(int Index) {
  switch (Index) {
    case 0: return FRequest.Method;
    case 1: return GetFieldByName("Version");
    case 3: return FRequest.QueryParams;
    case 4:
    case 5: return FRequest.Document;
    case 6: return GetFieldByName("Cache-Control");
    case 7: return GetFieldByName("Date");
    case 8: return GetFieldByName("Accept");
    case 9: return GetFieldByName("From");
    case 10: return GetFieldByName("Host");
    case 11: return GetFieldByName("If-Modified-Since");
    case 12: return GetFieldByName("Referer");
    case 13: return GetFieldByName("User-Agent");
    case 14: return GetFieldByName("Content-Encoding");
    case 15: return FRequest.ContentType;
    case 16: return std::to_string(FRequest.ContentLength);
    case 17: return GetFieldByName("Content-Version");
    case 18: return GetFieldByName("Derived-From");
    case 19: return GetFieldByName("Expires");
    case 20: return GetFieldByName("Title");
    case 21: return FConnection != nullptr ? FConnection->IP() : std::string();
    case 22: return std::to_string(FConnection != nullptr ? FConnection->Port() : 0);
    case 24: {
      // Index 24 reads a REMOTE_HOST header as a number and falls back to the connection's local
      // port when that header is missing, not numeric or not positive; "8080" gives "8080", "abc"
      // gives the local port.
      const std::int64_t remote = ToInteger(GetFieldByName("REMOTE_HOST"), 0);
      return std::to_string(remote > 0 ? remote : (FConnection != nullptr ? FConnection->LocalPort() : 0));
    }
    case 26: return GetFieldByName("Connection");
    case 27: return FRequest.Cookies;
    case 28: return GetFieldByName("Authorization");
    default: return {};  // 2 URL, 23 ScriptName, 25 and beyond
  }
}

// A null buffer or a non-positive count writes nothing and returns 0. Otherwise the request is
// marked written, which makes the response's Sent() true, and Count is reported even when the
// connection is already cleared.
int TlumWebRequestHTTPAPI::WriteClient(const void* Buffer, int Count) {
  if (Buffer == nullptr || Count <= 0) return 0;
  const std::string bytes(static_cast<const char*>(Buffer), static_cast<std::size_t>(Count));
  FWritten = true;
  if (FConnection != nullptr) FConnection->SendHTTPContent(bytes, "text/html; charset=utf-8");
  return Count;
}

bool TlumWebRequestHTTPAPI::WriteString(const std::string& AString) {
  FWritten = true;
  // Like WriteClient, marks the request written so no fallback answer follows; the text goes out
  // as HTML through SendHTTPText.
  if (FConnection != nullptr) SendHTTPText(*FConnection, AString, "text/html; charset=utf-8");
  return true;
}

bool TlumWebRequestHTTPAPI::WriteHeaders(int /*StatusCode*/, const std::string& /*ReasonString*/,
                                         const std::string& /*Headers*/) {
  return true;
}

// ---------------------------------------------------------------------------------------
// TlumWebResponseHTTPAPI

TlumWebResponseHTTPAPI::TlumWebResponseHTTPAPI(TlumWSConnectionServer_HTTPAPI* aConnection, TWebRequest* aRequest,
                                               THttpServerResponse aResponse)
    : TlumWebResponse(aRequest), FConnection(aConnection), FResponse(std::move(aResponse)) {}

TlumWebResponseHTTPAPI::~TlumWebResponseHTTPAPI() { FConnection = nullptr; }

// Returns the first stored custom line of that name in any letter case, so after two AddHeader
// calls with one name this reads the earlier value.
std::string TlumWebResponseHTTPAPI::Header(std::string_view aName) const {
  return LookUp(FResponse.CustomHeader, aName);
}

// Appends rather than replaces, adding one CRLF-terminated line per call. The value is flattened
// but the name is kept as given; ResponseHeaderLines later drops names that are not tokens.
void TlumWebResponseHTTPAPI::AddHeader(std::string_view aName, const std::string& aValue) {
  FResponse.CustomHeader += std::string(aName) + ": " + WithoutLineBreaks(aValue) + "\r\n";
}

namespace {
// Header names of the string indexes (getter, setter); null where a field or nothing answers.
struct THeaderIndex {
  const char* Get;
  const char* Set;
};
// Indexed by variable number. Entries 1 and 8 are served from response fields before the table is
// consulted, and the two spellings in entry 4 match the same lines because Header ignores letter
// case.
constexpr THeaderIndex kHeaders[12] = {
    {nullptr, nullptr},                          // 0 Version
    {nullptr, nullptr},                          // 1 ReasonString (the content text)
    {"Server", "Server"},                        // 2
    {"WWW-Authenticate", "WWW-Authenticate"},    // 3
    {"Basic Realm", "Basic realm"},              // 4
    {"Allow", "Allow"},                          // 5
    {"Location", "Location"},                    // 6
    {"Content-Encoding", "Content-Encoding"},    // 7
    {nullptr, nullptr},                          // 8 ContentType (a field)
    {"Content-Version", "Content-Version"},      // 9
    {"Derived-From", "Derived-From"},            // 10
    {"Title", "Title"},                          // 11
};
}  // namespace

// Indexes 1 and 8 map to response fields. Every other index goes through the table, and anything
// outside 0..11 or without a getter name, such as 0, gives an empty string.
std::string TlumWebResponseHTTPAPI::GetStringVariable(int Index) {
  if (Index == 1) return FResponse.ContentText;
  if (Index == 8) return FResponse.ContentType;
  if (Index < 0 || Index >= 12 || kHeaders[Index].Get == nullptr) return {};
  return Header(kHeaders[Index].Get);
}

// A header index appends another line, so setting Location twice leaves two Location lines; index
// 0 and out-of-range indexes are ignored.
void TlumWebResponseHTTPAPI::SetStringVariable(int Index, const std::string& Value) {
  if (Index == 1) {
    FResponse.ContentText = Value;
  } else if (Index == 8) {
    FResponse.ContentType = WithoutLineBreaks(Value);
  } else if (Index >= 0 && Index < 12 && kHeaders[Index].Set != nullptr) {
    AddHeader(kHeaders[Index].Set, Value);
  }
}

// Indexes 0, 1 and 2 select Date, Expires and LastModified. An unset slot reads 0 and a stored -1
// reads -1. Any other value is turned back from UTC to local time by subtracting the current zone
// offset, e.g. a stored 45000.5 reads about 45000.4167 at UTC+2.
TWebDateTime TlumWebResponseHTTPAPI::GetDateVariable(int Index) {
  const std::optional<TDateTime>* slot = Index == 0   ? &FResponse.Date
                                         : Index == 1 ? &FResponse.Expires
                                         : Index == 2 ? &FResponse.LastModified
                                                      : nullptr;
  if (slot == nullptr || !slot->has_value()) return 0;
  const TWebDateTime stored = FromTimePoint(**slot);
  if (stored == -1) return -1;
  return stored - ZoneOffsetDays();
}

// Mirror of GetDateVariable: a local time gets the zone offset added before storing, so at UTC+2 a
// value of 45000.5 is stored as about 45000.5833, while -1 is stored unchanged and reads back as
// -1.
void TlumWebResponseHTTPAPI::SetDateVariable(int Index, TWebDateTime Value) {
  std::optional<TDateTime>* slot = Index == 0   ? &FResponse.Date
                                   : Index == 1 ? &FResponse.Expires
                                   : Index == 2 ? &FResponse.LastModified
                                                : nullptr;
  if (slot == nullptr) return;
  *slot = ToTimePoint(Value == -1 ? Value : Value + ZoneOffsetDays());
}

// Content-Length is read back only from custom header lines, so it reads 0 when unset or not a
// whole number.
std::int64_t TlumWebResponseHTTPAPI::GetIntegerVariable(int Index) {
  return Index == 0 ? ToInteger(Header("Content-Length"), 0) : 0;
}

void TlumWebResponseHTTPAPI::SetIntegerVariable(int Index, std::int64_t Value) {
  // Stored as an ordinary custom line, which ResponseHeaderLines drops as a framing header because
  // the engine writes its own.
  if (Index == 0) AddHeader("Content-Length", std::to_string(Value));
}

// The raw pointer is taken before the stream moves into the base class, which keeps owning it.
void TlumWebResponseHTTPAPI::SetContentStream(std::unique_ptr<std::istream> Value) {
  std::istream* stream = Value.get();
  TWebResponse::SetContentStream(std::move(Value));
  // With the text cleared, SendResponse takes the body from the stream copy.
  FResponse.ContentText.clear();
  if (stream == nullptr) {
    // Without a stream the text is the body again.
    FContentCopy.reset();
    FResponse.ContentStream = nullptr;
    return;
  }
  // The whole stream is copied into a private string stream, and both are rewound so that each
  // reads from the start. FResponse.ContentStream points at the copy, which lives until this
  // response ends or the next call replaces it.
  stream->clear();
  stream->seekg(0);
  auto copy = std::make_unique<TlumStringStream>(std::ios::in | std::ios::out | std::ios::binary);
  *copy << stream->rdbuf();
  copy->clear();
  copy->seekg(0);
  stream->clear();
  stream->seekg(0);
  FContentCopy = std::move(copy);
  FResponse.ContentStream = FContentCopy.get();
}

std::vector<std::string> TlumWebResponseHTTPAPI::ResponseHeaderLines() {
  std::vector<std::string> lines;
  if (!FResponse.CacheControl.empty()) lines.push_back("Cache-Control: " + WithoutLineBreaks(FResponse.CacheControl));
  lines.push_back("Content-Type: " + FResponse.ContentType);
  // From_time_t(-2208988800) is 1900-01-01 UTC; earlier Last-Modified values are not sent.
  static const TDateTime k1900 = std::chrono::system_clock::from_time_t(-2208988800);
  if (FResponse.LastModified && *FResponse.LastModified > k1900) {
    lines.push_back("Last-Modified: " + detail::FormatHTTPDate(*FResponse.LastModified));
  }
  bool ownServer = false;
  auto add = [&](std::string_view aName, const std::string& aValue) {
    // Names that are not tokens, or that the engine frames itself, are dropped and duplicates are
    // kept, so "Location: /a" plus "Content-Length: 5" yields only "Location: /a".
    if (!IsToken(aName) || IsFramingHeader(aName)) return;
    ownServer = ownServer || WebSameText(aName, "Server");
    lines.push_back(std::string(aName) + ": " + WithoutLineBreaks(aValue));
  };
  std::string_view custom = FResponse.CustomHeader;
  // Splits on CRLF as AddHeader writes it; lines without a colon are skipped and one space after
  // the colon is removed.
  while (!custom.empty()) {
    const std::size_t end = custom.find("\r\n");
    const std::string_view line = custom.substr(0, end);
    custom = end == std::string_view::npos ? std::string_view() : custom.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    add(line.substr(0, colon), std::string(value));
  }
  const TStrings& more = CustomHeaders();
  for (int i = 0; i < more.Count(); ++i) add(more.Names(i), more.ValueFromIndex(i));
  if (!ownServer) lines.push_back(std::string("Server: ") + lumServerName);
  return lines;
}

// Fills defaults before sending: an HTML content type when none was set, and status 200 when
// ResponseNo is not positive. The text wins over the stream copy, which is used only when the text
// is empty. FSent is set even without a connection, so no fallback answer is tried.
void TlumWebResponseHTTPAPI::SendResponse() {
  FSent = true;
  if (FResponse.ContentType.empty()) FResponse.ContentType = "text/html; charset=utf-8";
  std::string body = FResponse.ContentText;
  if (body.empty() && FContentCopy) {
    FContentCopy->clear();
    FContentCopy->seekg(0);
    body = FContentCopy->str();
  }
  const int code = FResponse.ResponseNo > 0 ? FResponse.ResponseNo : 200;
  if (FConnection == nullptr) return;
  const std::vector<std::string> headers = ResponseHeaderLines();
  FConnection->SendHTTPResponse(&headers, code, FResponse.ContentType, body);
}

// True once any send method of this response ran, or once the module wrote straight through its
// request with WriteClient or WriteString.
bool TlumWebResponseHTTPAPI::Sent() {
  if (FSent) return true;
  auto* request = dynamic_cast<TlumWebRequestHTTPAPI*>(HTTPRequest());
  return request != nullptr && request->Written();
}

void TlumWebResponseHTTPAPI::SendRedirect(const std::string& URI) {
  FSent = true;
  if (FConnection != nullptr) FConnection->SendHTTPRedirect(WithoutLineBreaks(URI));
}

// Reads the stream to its end into memory and sends it as one HTML body.
void TlumWebResponseHTTPAPI::SendStream(std::istream& AStream) {
  FSent = true;
  const std::string bytes{std::istreambuf_iterator<char>(AStream), std::istreambuf_iterator<char>()};
  if (FConnection != nullptr) FConnection->SendHTTPContent(bytes, "text/html; charset=utf-8");
}

// ---------------------------------------------------------------------------------------
// The process-wide handler

namespace {

// Function-local statics are built on first call, so the lock and the pointer exist whenever code
// in another unit's static initialisation reaches them.
std::mutex& HandlerLock() {
  static std::mutex m;
  return m;
}
TlumWebBrokerBridgeRequestHandlerHTTPAPI*& HandlerPointer() {
  static TlumWebBrokerBridgeRequestHandlerHTTPAPI* p = nullptr;
  return p;
}

// Installs the accessor when the unit starts and frees the handler when it ends.
struct TUnitLifetime {
  TUnitLifetime() {
    SetWebRequestHandlerProc([]() -> TWebRequestHandler* { return GetWebBrokerBridgeRequestHandler(); });
  }
  ~TUnitLifetime() {
    // The pointer is swapped out under the lock and the handler deleted after the lock is
    // released; a later GetWebBrokerBridgeRequestHandler call would build a fresh handler.
    TlumWebBrokerBridgeRequestHandlerHTTPAPI* handler = nullptr;
    {
      std::lock_guard lock(HandlerLock());
      handler = std::exchange(HandlerPointer(), nullptr);
    }
    delete handler;
  }
};
const TUnitLifetime gUnitLifetime;

}  // namespace

// Creates the handler lazily under the lock, so concurrent first calls yield one instance and
// later calls return the same pointer.
TlumWebBrokerBridgeRequestHandlerHTTPAPI* GetWebBrokerBridgeRequestHandler() {
  std::lock_guard lock(HandlerLock());
  if (HandlerPointer() == nullptr) HandlerPointer() = new TlumWebBrokerBridgeRequestHandlerHTTPAPI(nullptr);
  return HandlerPointer();
}

// ---------------------------------------------------------------------------------------
// The server

void TlumWSServer_HTTPAPI_WebBrokerBridge::DoHTTPRequest(TlumWSConnectionServer_HTTPAPI* aConnection,
                                                         const THttpServerRequest& aRequest,
                                                         THttpServerResponse& aResponse) {
  // Precedence: OnCommandRequest may claim the request; otherwise a configured module class gets a
  // fresh instance; otherwise the process-wide handler answers.
  bool handled = false;
  if (OnCommandRequest) {
    try {
      OnCommandRequest(aConnection, aRequest, aResponse, handled);
    } catch (const std::exception&) {
      // The handler failed before anything was sent: the client still gets an answer.
      AnswerFailure(aConnection, 500, "Internal Server Error");
      // Rethrown after the 500 so the caller still sees the failure.
      throw;
    }
  }
  if (handled) {
    DoHTTPResponse(aConnection, aRequest, aResponse);
    return;
  }
  if (FWebModuleClass) {
    DoWebModuleRequest(aConnection, aRequest, aResponse);
    return;
  }
  // Freed in reverse order, also when the handling fails.
  auto request = std::make_unique<TlumWebRequestHTTPAPI>(aConnection, aRequest, aResponse);
  auto response = std::make_unique<TlumWebResponseHTTPAPI>(aConnection, request.get(), aResponse);
  try {
    const bool handled = GetWebBrokerBridgeRequestHandler()->HandleRequest(*request, *response);
    // A module that answers nothing would leave the client with an empty reply.
    if (!handled && !response->Sent()) AnswerFailure(aConnection, 404, "Not Found");
  } catch (const EWebBrokerTooBusy& e) {
    // The busy case is caught ahead of the general clause so it answers 503 with its own text.
    // Either way the answer goes out only if nothing was sent yet, and the exception continues
    // upward.
    if (!response->Sent()) AnswerFailure(aConnection, 503, e.what());
    throw;
  } catch (const std::exception& e) {
    if (!response->Sent()) AnswerFailure(aConnection, 500, e.what());
    throw;
  }
}

void TlumWSServer_HTTPAPI_WebBrokerBridge::DoWebModuleRequest(TlumWSConnectionServer_HTTPAPI* aConnection,
                                                              const THttpServerRequest& aRequestInfo,
                                                              THttpServerResponse& aResponseInfo) {
  auto request = std::make_unique<TlumWebRequestHTTPAPI>(aConnection, aRequestInfo, aResponseInfo);
  auto response = std::make_unique<TlumWebResponseHTTPAPI>(aConnection, request.get(), aResponseInfo);
  try {
    // A new module instance per request, destroyed when the try block ends; a class that is not a
    // TCustomWebDispatcher raises an exception that is answered with 500 below.
    std::unique_ptr<TComponent> module = FWebModuleClass.Create();
    auto* dispatcher = dynamic_cast<TCustomWebDispatcher*>(module.get());
    if (dispatcher == nullptr) throw EWebBrokerException("Invalid class typecast");
    bool handled = false;
    // A module implementing IWebRequestHandler handles the request itself; any other module has
    // its actions dispatched.
    if (auto* h = dynamic_cast<IWebRequestHandler*>(module.get())) {
      handled = h->HandleRequest(*request, *response);
    } else {
      handled = dispatcher->DispatchAction(*request, *response);
    }
    // A handled request that wrote nothing still gets the response the module built.
    if (handled && !response->Sent()) response->SendResponse();
  } catch (const std::exception&) {
    if (!response->Sent()) AnswerFailure(aConnection, 500, "Internal Server Error");
    throw;
  }
}

}  // namespace quillon
