// The web-module framework: fields, dates, response basics and the dispatch.
#include "platform/webbroker/Web_HTTPApp.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

namespace quillon {

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Seconds between 1899-12-30 and 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

}  // namespace

// Compares ASCII letters case-insensitively and returns false on a length mismatch before
// comparing any character, e.g. "Content-Type" equals "content-type".
bool WebSameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string WebURLDecode(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    // Form encoding uses '+' for a space, so a literal plus must arrive as %2B.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < aText.size() && HexValue(aText[i + 1]) >= 0 &&
               HexValue(aText[i + 2]) >= 0) {
      // Combines the two digits into one byte, e.g. "%4a" gives 4*16+10 = 74, 'J', then skips the
      // two digits it consumed.
      out += static_cast<char>(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void ExtractHTTPFields(std::string_view aText, char aSeparator, TStrings& aFields, bool aDecode) {
  while (!aText.empty()) {
    const std::size_t end = aText.find(aSeparator);
    std::string_view item = aText.substr(0, end);
    // With no separator left, the rest is the last item and the loop ends after it.
    aText = end == std::string_view::npos ? std::string_view() : aText.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.empty()) continue;
    // Splits at the first '=' only, so "k=a=b" gives name "k" and value "a=b", and an item without
    // '=' gets an empty value.
    const std::size_t eq = item.find('=');
    std::string name(item.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    // Decoding after the split keeps an encoded %3D inside the name or value instead of splitting
    // there.
    if (aDecode) {
      name = WebURLDecode(name);
      value = WebURLDecode(value);
    }
    aFields.Add(std::move(name), std::move(value));
  }
}

// Linear case-insensitive search returning the first match, so with duplicate names the earliest
// wins, or -1 when absent.
int TStrings::IndexOfName(std::string_view aName) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (WebSameText(FItems[i].first, aName)) return static_cast<int>(i);
  }
  return -1;
}

// An absent name and an empty value both give an empty string.
std::string TStrings::Values(std::string_view aName) const {
  const int i = IndexOfName(aName);
  return i < 0 ? std::string() : FItems[static_cast<std::size_t>(i)].second;
}

namespace {
// Function-local statics are built on first use, so the lock and folder exist even for callers
// during static initialisation.
std::mutex& DirectoryLock() {
  static std::mutex m;
  return m;
}
std::string& DirectoryValue() {
  static std::string folder;
  return folder;
}
}  // namespace

std::string WebApplicationDirectory() {
  std::lock_guard lock(DirectoryLock());
  // Empty means not yet computed; setting an empty folder makes the next call compute it again.
  if (DirectoryValue().empty()) {
    std::error_code ec;
    // Reads the running program's path from the Linux /proc link; on failure the current directory
    // is used.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::filesystem::path folder = ec ? std::filesystem::path(".") : exe.parent_path();
    // Built, www/ sits beside the program; installed, it is in <prefix>/share/quillon/www.
    const std::filesystem::path installed = folder.parent_path() / "share" / "quillon" / "www";
    // Switches to the installed folder only when the program's own folder lacks templates/ and the
    // installed one has it.
    if (!std::filesystem::is_directory(folder / "templates", ec) &&
        std::filesystem::is_directory(installed / "templates", ec))
      folder = installed;
    DirectoryValue() = folder.string();
  }
  return DirectoryValue();
}

void SetWebApplicationDirectory(std::string aFolder) {
  std::lock_guard lock(DirectoryLock());
  DirectoryValue() = std::move(aFolder);
}

// Turns backslashes into slashes and resolves a relative path against the application folder with
// "." and ".." collapsed, e.g. "css\..\img\a.png" becomes "<folder>/img/a.png".
std::string WebExpandPath(const std::string& aPath) {
  std::string path = aPath;
  std::replace(path.begin(), path.end(), '\\', '/');
  // An absolute path is returned without normalising.
  if (!path.empty() && path.front() == '/') return path;
  std::filesystem::path full = std::filesystem::path(WebApplicationDirectory()) / path;
  return full.lexically_normal().string();
}

// Counts days with the fraction as time of day, e.g. 86400 seconds gives 1 + 25569 = 25570.0.
TWebDateTime UnixToWebDateTime(double aSeconds) { return aSeconds / 86400.0 + kUnixEpochDays; }

double WebDateTimeToUnix(TWebDateTime aValue) { return (aValue - kUnixEpochDays) * 86400.0; }

// Tries the RFC 1123, RFC 850 and asctime layouts in turn and returns -1 when none fits.
TWebDateTime ParseHTTPDate(std::string_view aText) {
  const std::string text(aText);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end == nullptr) continue;
    while (*end == ' ') ++end;
    // Anything after the time but spaces and then GMT or UTC rejects the layout, so "+0200" ends
    // in -1.
    if (*end != '\0' && std::strcmp(end, "GMT") != 0 && std::strcmp(end, "UTC") != 0) continue;
    // timegm reads the fields as UTC, so the result does not depend on the local zone.
    return UnixToWebDateTime(static_cast<double>(timegm(&tm)));
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// TWebRequest

void TWebRequest::InitializeRequest() {
  const std::string method = Method();
  static const std::pair<const char*, TMethodType> kMethods[] = {
      {"GET", TMethodType::mtGet},   {"PUT", TMethodType::mtPut},       {"POST", TMethodType::mtPost},
      {"HEAD", TMethodType::mtHead}, {"DELETE", TMethodType::mtDelete}, {"PATCH", TMethodType::mtPatch}};
  // Unknown or lowercase method names stay mtAny; the match is case-sensitive.
  FMethodType = TMethodType::mtAny;
  for (const auto& [name, type] : kMethods) {
    if (method == name) FMethodType = type;
  }
}

std::string TWebRequest::Content() {
  // Later calls return the cached body without calling ReadTotalContent again.
  if (!FContentRead) {
    FContent = ReadTotalContent();
    FContentRead = true;
  }
  return FContent;
}

const TStrings& TWebRequest::QueryFields() {
  if (!FQueryParsed) {
    // The query arrives percent-decoded already; only the separators are left.
    ExtractHTTPFields(Query(), '&', FQueryFields, false);
    FQueryParsed = true;
  }
  return FQueryFields;
}

const TStrings& TWebRequest::ContentFields() {
  if (!FContentParsed) {
    // Set before the type check, so a non-form body is checked once and yields an empty list.
    FContentParsed = true;
    const std::string type = ContentType();
    // The trailing wildcard admits parameters such as "; charset=utf-8".
    if (MatchesMask(type, "application/x-www-form-urlencoded*")) {
      ExtractHTTPFields(Content(), '&', FContentFields, true);
    }
  }
  return FContentFields;
}

const TStrings& TWebRequest::CookieFields() {
  if (!FCookiesParsed) {
    ExtractHTTPFields(Cookie(), ';', FCookieFields, true);
    FCookiesParsed = true;
  }
  return FCookieFields;
}

// ---------------------------------------------------------------------------------------
// TWebResponse

std::int64_t StreamSize(std::istream& aStream) {
  // Clears eof and fail flags first, else tellg and seekg would fail on a stream read to its end.
  aStream.clear();
  const std::streampos at = aStream.tellg();
  aStream.seekg(0, std::ios::end);
  const std::streampos end = aStream.tellg();
  // Restores the read position, or rewinds when it was unknown; a stream that cannot seek reports
  // size 0.
  aStream.seekg(at < 0 ? std::streampos(0) : at);
  return end < 0 ? 0 : static_cast<std::int64_t>(end);
}

void TWebResponse::SetContentStream(std::unique_ptr<std::istream> Value) {
  if (Value.get() == FContentStream.get()) return;
  FContentStream = std::move(Value);
  if (FContentStream) {
    // The length is the stream's end offset, whatever its current position.
    SetContentLength(StreamSize(*FContentStream));
  } else {
    // Without a stream the length falls back to the string content.
    SetContentLength(static_cast<std::int64_t>(GetContent().size()));
  }
}

void TWebResponse::SetCustomHeader(const std::string& Name, const std::string& Value) {
  const int i = FCustomHeaders.IndexOfName(Name);
  if (i < 0) {
    FCustomHeaders.Add(Name, Value);
    return;
  }
  // Rebuilds the list in the same order, swapping the value only at the first match; later
  // duplicates and each name's case are kept.
  TStrings kept;
  for (int k = 0; k < FCustomHeaders.Count(); ++k) {
    kept.Add(FCustomHeaders.Names(k), k == i ? Value : FCustomHeaders.ValueFromIndex(k));
  }
  FCustomHeaders = std::move(kept);
}

// ---------------------------------------------------------------------------------------
// Actions and the dispatch

bool TWebActionItem::Matches(TWebRequest& aRequest) const {
  // Disabled actions never match; an empty PathInfo matches every path.
  if (!Enabled) return false;
  if (MethodType != TMethodType::mtAny && MethodType != aRequest.MethodType()) return false;
  return PathInfo.empty() || MatchesMask(aRequest.InternalPathInfo(), PathInfo);
}

bool TWebActionItem::DispatchAction(TCustomWebDispatcher* aSender, TWebRequest& aRequest,
                                    TWebResponse& aResponse) {
  // A handler counts as handled unless it clears the flag; a Producer always does; an action with
  // neither declines.
  bool handled = true;
  if (OnAction) {
    OnAction(aSender, aRequest, aResponse, handled);
  } else if (Producer != nullptr) {
    aResponse.SetContent(Producer->Content());
  } else {
    handled = false;
  }
  return handled;
}

// Items are held by unique_ptr, so the returned reference stays valid as more actions are added.
TWebActionItem& TCustomWebDispatcher::AddAction(std::string aName, std::string aPathInfo, bool aDefault) {
  auto item = std::make_unique<TWebActionItem>();
  item->Name = std::move(aName);
  item->PathInfo = std::move(aPathInfo);
  item->Default = aDefault;
  FActions.push_back(std::move(item));
  return *FActions.back();
}

TWebActionItem* TCustomWebDispatcher::ActionByName(std::string_view aName) {
  for (auto& a : FActions) {
    if (WebSameText(a->Name, aName)) return a.get();
  }
  return nullptr;
}

bool TCustomWebDispatcher::DispatchAction(TWebRequest& Request, TWebResponse& Response) {
  // Kept after the dispatch, so that HandleException can still answer; the caller clears
  // them with ClearCurrent once the request is done.
  FRequest = &Request;
  FResponse = &Response;

  // BeforeDispatch can claim the request by setting handled, which skips every action and
  // dispatcher.
  bool handled = false;
  if (BeforeDispatch) BeforeDispatch(this, Request, Response, handled);
  // Order: matching non-default actions, then dispatchers whose method and mask fit, then enabled
  // default actions; the first handled result stops all three loops.
  for (std::size_t i = 0; !handled && i < FActions.size(); ++i) {
    TWebActionItem& a = *FActions[i];
    if (!a.Default && a.Matches(Request)) handled = a.DispatchAction(this, Request, Response);
  }
  for (std::size_t i = 0; !handled && i < FDispatchList.size(); ++i) {
    IWebDispatch* d = FDispatchList[i];
    const TMethodType m = d->DispatchMethodType();
    if ((m == TMethodType::mtAny || m == Request.MethodType()) && d->DispatchMask(Request)) {
      handled = d->DispatchRequest(this, Request, Response);
    }
  }
  for (std::size_t i = 0; !handled && i < FActions.size(); ++i) {
    TWebActionItem& a = *FActions[i];
    if (a.Default && a.Enabled) handled = a.DispatchAction(this, Request, Response);
  }
  // AfterDispatch runs only for handled requests and may still change the result.
  if (handled && AfterDispatch) AfterDispatch(this, Request, Response, handled);
  return handled;
}

void TCustomWebDispatcher::HandleException(const std::exception& E, bool& Handled) {
  Handled = false;
  if (OnException) {
    // Leaving Handled true ends here; clearing it falls through to the log and the 500 reply.
    Handled = true;
    OnException(this, E, Handled);
    if (Handled) return;
  }
  Handled = true;
  std::cerr << "web module " << Name << ": " << E.what() << "\n";
  // Answers only while a response is bound and not yet sent.
  if (FResponse != nullptr && !FResponse->Sent()) {
    FResponse->SetStatusCode(500);
    FResponse->SetContentType("text/plain; charset=utf-8");
    FResponse->SetContent("Internal Server Error");
    FResponse->SendResponse();
  }
}

}  // namespace quillon
