// The API entry points that work on requests and queues: validation of handles, ids and
// arguments, then hand-off to the queue or the connection. Session and URL-group calls are in
// UrlGroup.cpp, TLS bindings in ServiceConfig.cpp.
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

#include "platform/httpapi/Engine.h"

namespace quillon::platform::detail {

// The counter is shared by every caller in the process, so each value is handed out once. Relaxed
// order is enough because only that uniqueness matters, not ordering against other memory.
HTTP_OPAQUE_ID NewId() {
  // Start high and odd-looking so an id is never mistaken for a small count or a handle.
  static std::atomic<HTTP_OPAQUE_ID> next{0xA000000000000001ull};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Allocated once and never deleted, so the table stays usable even while static objects are being
// destroyed at process exit.
IdTable<Request>& Requests() {
  static auto* table = new IdTable<Request>;
  return *table;
}

// Same never-destroyed pattern as Requests(); connections are looked up by their own ids from this
// table.
IdTable<Connection>& Connections() {
  static auto* table = new IdTable<Connection>;
  return *table;
}

namespace {

// Guards both counters below; HttpInitialize and HttpTerminate change them only while holding it.
std::mutex g_initLock;
// Counts of server-mode initializations still outstanding; teardown happens when this drops to
// zero.
int g_serverInits = 0;
int g_configInits = 0;

// Gives a false reference when the handle is not a live request queue, which every caller turns
// into ERROR_INVALID_HANDLE.
KernelRef<RequestQueue> QueueFromHandle(HANDLE handle) {
  return ReferenceHandleAs<RequestQueue>(handle, KernelObject::Type::RequestQueue);
}

// The request behind an id, if it belongs to this queue.
std::shared_ptr<Request> FindRequest(HANDLE queue, HTTP_REQUEST_ID id) {
  // The id alone is not enough: the request must also be routed to the object behind this handle.
  // An id belonging to another queue gives nullptr, so one queue cannot read or answer another's
  // requests.
  auto request = Requests().Find(id);
  if (!request || request->route.queue.get() != static_cast<KernelObject*>(queue))
    return nullptr;
  return request;
}

}  // namespace
}  // namespace quillon::platform::detail

namespace d = quillon::platform::detail;

namespace quillon::platform {

ULONG HttpInitialize(HTTPAPI_VERSION Version, ULONG Flags, PVOID pReserved) {
  // Only versions 1.0 and 2.0 are accepted, and the reserved pointer must be null.
  if (pReserved || (Version.HttpApiMajorVersion != 1 && Version.HttpApiMajorVersion != 2) ||
      Version.HttpApiMinorVersion != 0)
    return ERROR_INVALID_PARAMETER;
  // At least one of SERVER or CONFIG must be set and no other bit. For example, SERVER|CONFIG
  // raises both counters in one call.
  if (!(Flags & (HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)) ||
      (Flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)))
    return ERROR_INVALID_PARAMETER;
  // TLS library setup runs before any binding or connection can create an SSL context.
  OPENSSL_init_ssl(0, nullptr);
  std::lock_guard g(d::g_initLock);
  if (Flags & HTTP_INITIALIZE_SERVER) ++d::g_serverInits;
  if (Flags & HTTP_INITIALIZE_CONFIG) ++d::g_configInits;
  // Called only for its side effect on the event loop instance; the result is not kept.
  d::EventLoop::Instance();
  return NO_ERROR;
}

ULONG HttpTerminate(ULONG Flags, PVOID pReserved) {
  if (pReserved || !(Flags & (HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)))
    return ERROR_INVALID_PARAMETER;
  bool last = false;
  {
    std::lock_guard g(d::g_initLock);
    // Neither counter goes below zero, so terminating more often than initializing still returns
    // NO_ERROR.
    if (Flags & HTTP_INITIALIZE_CONFIG && d::g_configInits > 0) --d::g_configInits;
    if (Flags & HTTP_INITIALIZE_SERVER && d::g_serverInits > 0) {
      // `last` is true only on the step from one to zero; when the count is already zero, nothing
      // is torn down again.
      last = --d::g_serverInits == 0;
    }
  }
  // Teardown runs after the lock is released, so closing sessions and aborting connections never
  // happens under g_initLock.
  if (last) {
    // The process no longer serves: every prefix, listener and connection goes.
    d::CloseAllSessions();
    for (auto& c : d::Connections().All()) c->Abort();
  }
  return NO_ERROR;
}

ULONG HttpCreateRequestQueue(HTTPAPI_VERSION Version, PCSTR pName,
                             PSECURITY_ATTRIBUTES /*pSecurityAttributes*/, ULONG Flags,
                             HANDLE* pReqQueueHandle) {
  // Only version 2 may create queues, and the output pointer is required.
  if (!pReqQueueHandle || Version.HttpApiMajorVersion != 2) return ERROR_INVALID_PARAMETER;
  if (pName || Flags) return ERROR_NOT_SUPPORTED;  // named and shared queues are not served
  // The new queue is handed straight to RegisterHandle; the returned handle is the caller's only
  // way to reach it.
  auto* queue = new d::RequestQueue;
  *pReqQueueHandle = d::RegisterHandle(queue);
  return NO_ERROR;
}

ULONG HttpCloseRequestQueue(HANDLE ReqQueueHandle) {
  // The type check comes first, so a handle of another kind is reported as invalid rather than
  // closed.
  if (!d::QueueFromHandle(ReqQueueHandle)) return ERROR_INVALID_HANDLE;
  return d::CloseKernelHandle(ReqQueueHandle) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

ULONG HttpShutdownRequestQueue(HANDLE ReqQueueHandle) {
  auto queue = d::QueueFromHandle(ReqQueueHandle);
  if (!queue) return ERROR_INVALID_HANDLE;
  // Unlike close, the handle stays valid after shutdown.
  queue->Shutdown();
  return NO_ERROR;
}

ULONG HttpSetRequestQueueProperty(HANDLE ReqQueueHandle, HTTP_SERVER_PROPERTY Property,
                                  PVOID pPropertyInformation, ULONG PropertyInformationLength,
                                  ULONG /*Reserved*/, PVOID /*pReserved*/) {
  auto queue = d::QueueFromHandle(ReqQueueHandle);
  if (!queue) return ERROR_INVALID_HANDLE;
  // Checked for every property, including the 503 verbosity one, whose value is then never read.
  if (!pPropertyInformation) return ERROR_INVALID_PARAMETER;
  switch (Property) {
    case HttpServerQueueLengthProperty: {
      // The value is read as a ULONG, so a shorter buffer is rejected before the dereference.
      if (PropertyInformationLength < sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
      ULONG length = *static_cast<ULONG*>(pPropertyInformation);
      // Accepted range is 1 through 65535; zero and anything larger are invalid.
      if (length == 0 || length > 65535) return ERROR_INVALID_PARAMETER;
      queue->SetMaxLength(length);
      return NO_ERROR;
    }
    case HttpServer503VerbosityProperty:
      return NO_ERROR;  // our 503 always says why in its body
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

ULONG HttpReceiveHttpRequest(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags,
                             PHTTP_REQUEST pRequestBuffer, ULONG RequestBufferLength,
                             ULONG* pBytesReturned, LPOVERLAPPED pOverlapped) {
  auto queue = d::QueueFromHandle(ReqQueueHandle);
  if (!queue) return ERROR_INVALID_HANDLE;
  // COPY_BODY and FLUSH_BODY pass validation; any other bit is rejected.
  if (!pRequestBuffer || (Flags & ~(HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY |
                                    HTTP_RECEIVE_REQUEST_FLAG_FLUSH_BODY)))
    return ERROR_INVALID_PARAMETER;
  // The body is never copied with the head; readers ask for it with an entity-body receive.
  return queue->Receive(RequestId, pRequestBuffer, RequestBufferLength, pBytesReturned,
                        pOverlapped);
}

ULONG HttpReceiveRequestEntityBody(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags,
                                   PVOID pBuffer, ULONG BufferLength, ULONG* pBytesReturned,
                                   LPOVERLAPPED pOverlapped) {
  // FILL_BUFFER is the only flag accepted here.
  if (Flags & ~HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER) return ERROR_INVALID_PARAMETER;
  // The queue handle is not checked on its own: a bad handle fails the queue match inside
  // FindRequest, so it also gives ERROR_CONNECTION_INVALID.
  auto request = d::FindRequest(ReqQueueHandle, RequestId);
  if (!request) return ERROR_CONNECTION_INVALID;
  return request->connection->ReceiveBody(*request, Flags, pBuffer, BufferLength,
                                          pBytesReturned, pOverlapped);
}

ULONG HttpSendHttpResponse(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags,
                           PHTTP_RESPONSE pHttpResponse, PHTTP_CACHE_POLICY /*pCachePolicy*/,
                           ULONG* pBytesSent, PVOID /*pReserved1*/, ULONG /*Reserved2*/,
                           LPOVERLAPPED pOverlapped, PHTTP_LOG_DATA pLogData) {
  if (!pHttpResponse) return ERROR_INVALID_PARAMETER;
  auto request = d::FindRequest(ReqQueueHandle, RequestId);
  if (!request) return ERROR_CONNECTION_INVALID;
  // The response's own chunk array is sent with the head. The log data matters only as present or
  // absent, and the cache policy is ignored.
  return request->connection->SendResponse(*request, Flags, pHttpResponse,
                                           pHttpResponse->EntityChunkCount,
                                           pHttpResponse->pEntityChunks, pBytesSent,
                                           pOverlapped, pLogData != nullptr);
}

ULONG HttpSendResponseEntityBody(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId, ULONG Flags,
                                 USHORT EntityChunkCount, PHTTP_DATA_CHUNK pEntityChunks,
                                 ULONG* pBytesSent, PVOID /*pReserved1*/, ULONG /*Reserved2*/,
                                 LPOVERLAPPED pOverlapped, PHTTP_LOG_DATA pLogData) {
  auto request = d::FindRequest(ReqQueueHandle, RequestId);
  if (!request) return ERROR_CONNECTION_INVALID;
  // A null response tells SendResponse that this call carries body chunks only, with no head.
  return request->connection->SendResponse(*request, Flags, nullptr, EntityChunkCount,
                                           pEntityChunks, pBytesSent, pOverlapped,
                                           pLogData != nullptr);
}

ULONG HttpWaitForDisconnect(HANDLE ReqQueueHandle, HTTP_CONNECTION_ID ConnectionId,
                            LPOVERLAPPED pOverlapped) {
  auto queue = d::QueueFromHandle(ReqQueueHandle);
  if (!queue) return ERROR_INVALID_HANDLE;
  // The connection is found by id alone and is not matched to the queue; the queue is passed on to
  // WaitForDisconnect.
  auto connection = d::Connections().Find(ConnectionId);
  if (!connection) return ERROR_CONNECTION_INVALID;
  return connection->WaitForDisconnect(queue.get(), pOverlapped);
}

ULONG HttpQueryConnectionSendQueue(HANDLE ReqQueueHandle, HTTP_CONNECTION_ID ConnectionId,
                                   ULONGLONG* pQueuedBytes, ULONGLONG* pProcessQueuedBytes) {
  if (!d::QueueFromHandle(ReqQueueHandle)) return ERROR_INVALID_HANDLE;
  // The process-wide total is written even when the connection id is unknown. Both output pointers
  // are optional.
  if (pProcessQueuedBytes) *pProcessQueuedBytes = d::QueuedSendBytes();
  auto connection = d::Connections().Find(ConnectionId);
  // An unknown connection reports zero queued bytes along with the error.
  if (pQueuedBytes) *pQueuedBytes = connection ? connection->QueuedBytes() : 0;
  return connection ? NO_ERROR : ERROR_CONNECTION_INVALID;
}

ULONG HttpCancelHttpRequest(HANDLE ReqQueueHandle, HTTP_REQUEST_ID RequestId,
                            LPOVERLAPPED pOverlapped) {
  auto request = d::FindRequest(ReqQueueHandle, RequestId);
  if (!request) return ERROR_CONNECTION_INVALID;
  // Cancelling aborts the whole connection the request came on, not just this one request.
  request->connection->Abort();
  if (pOverlapped) {
    // With an OVERLAPPED, a zero-byte NO_ERROR completion is posted to the request's queue and
    // ERROR_IO_PENDING is returned, so the caller learns the result through the queue like any
    // async call.
    request->route.queue->Complete(pOverlapped, 0, NO_ERROR);
    return ERROR_IO_PENDING;
  }
  return NO_ERROR;
}

}  // namespace quillon::platform
