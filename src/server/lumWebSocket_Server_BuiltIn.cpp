// Which request gets which built-in document, and serving it.
#include "connection/lumWebSocket_RequestLines.h"
#include "platform/win32/Resources.h"
#include "server/lumWebSocket_HTTPResponse.h"
#include "server/lumWebSocket_Server_Base.h"

namespace quillon {

// Each built-in route is picked by a mask on the request line, and the first mask that matches
// decides. The result is true when an answer went out; false lets the caller go on classifying.
// With aNotFound false, a known type whose document is missing gives false, not a 404.
bool TlumWSServer_Base::DoBuiltInDocument(TConnection* aConnection, std::string_view aLine,
                                          bool aNotFound) {
  if (MatchesMask(aLine, "GET *.js *")) {
    if (!FOptions.JavascriptFiles) return false;
    std::string names = GetResourceName(aLine);
    if (SameText(names, "Quillon.js")) {
      // Prepending puts the fall-back scripts ahead of the main one. With both enabled the names
      // become "QuillonEventSource.js,QuillonFlash.js,Quillon.js".
      if (FFallBack.Flash.Enabled) names = "QuillonFlash.js," + names;
      if (FFallBack.ServerSentEvents.Enabled) names = "QuillonEventSource.js," + names;
    }
    return ServeDocument(aConnection, names, "text/javascript", aNotFound);
  }
  if (MatchesMask(aLine, "GET *.html *")) {
    if (!FOptions.HTMLFiles) return false;
    return ServeDocument(aConnection, GetResourceName(aLine), "text/html; charset=utf-8", aNotFound);
  }
  if (MatchesMask(aLine, "GET *.css *")) {
    if (!FOptions.HTMLFiles) return false;
    return ServeDocument(aConnection, GetResourceName(aLine), "text/css", aNotFound);
  }
  // The movie is served whatever the options say and whatever aNotFound is. When the resource is
  // missing, a 404 is always sent here.
  if (MatchesMask(aLine, "GET *WebSocketMain.swf *")) {
    if (const auto movie = platform::FindResourceByName(kMovieResourceName)) {
      aConnection->SendHTTPContent(*movie, "application/x-shockwave-flash");
    } else {
      aConnection->SendHTTPStatus(404, "Not Found");
    }
    aConnection->EndHTTPAnswer();
    return true;
  }
  if (MatchesMask(aLine, "GET *favicon*")) {
    if (aNotFound) {
      aConnection->SendHTTPStatus(404, "Not Found");
      aConnection->EndHTTPAnswer();
    }
    // When aNotFound is false nothing is sent, and the false result leaves the request to later
    // checks.
    return aNotFound;
  }
  return false;
}

bool TlumWSServer_Base::ServeDocument(TConnection* aConnection, std::string_view aNames,
                                      std::string_view aContentType, bool aNotFound) {
  // An empty text counts as no document for these names.
  const std::string text = TlumWSHTTPResponse::GetResponseMessage(aNames);
  if (!text.empty()) {
    // The replaced placeholders use secure addressing only when the connection URL has "HTTPS" at
    // its very start.
    const bool ssl = PosText(aConnection->URL(), "HTTPS") == 0;
    aConnection->SendHTTPContent(
        ReplaceDocumentPlaceholders(text, aConnection->LocalIP(), aConnection->LocalPort(), ssl),
        aContentType);
    aConnection->EndHTTPAnswer();
    return true;
  }
  if (aNotFound) {
    aConnection->SendHTTPStatus(404, "Not Found");
    aConnection->EndHTTPAnswer();
    return true;
  }
  return false;
}

}  // namespace quillon
