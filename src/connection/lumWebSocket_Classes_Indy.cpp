// Frame reader, message assembly and frame writers.
#include "connection/lumWebSocket_Classes_Indy.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "connection/lumWebSocket_Extensions.h"
#include "connection/lumWebSocket_Extensions_PerMessageDeflate.h"
#include "connection/lumWebSocket_Extensions_Zlib.h"
#include "connection/lumWebSocket_RequestLines.h"
#include "connection/lumWebSocket_UTF8.h"
#include "util/lumWebSocket_Exception.h"

namespace quillon {

namespace {

// Up-front reservation for an announced payload: more would let a peer make us allocate
// by announcing a length it never sends.
constexpr std::size_t kMaxReserve = 1 << 20;
// A record's buffer keeps its capacity between messages up to this size.
constexpr std::size_t kKeepCapacity = 1 << 20;

constexpr std::string_view kMessageTooBig = "Message too big";

std::atomic<std::int64_t> gUnfinishedBytes{0};
// Process-wide budget for the bytes all connections hold in unfinished incoming messages; zero
// means no limit, because AccountUnfinished skips its check when the budget is 0.
std::atomic<std::int64_t> gUnfinishedBudget{TlumWSConnection_Base_Indy::DefaultUnfinishedMessageBudget};

// Codes a peer may put on the wire: the registered ones that are not reserved for local use
// (1004-1006, 1015), and the ranges for libraries and applications.
bool IsValidCloseCode(int aCode) {
  // Any other value, including 1004-1006, 1015 and 1016-2999, makes FinishPayload answer with
  // close code 1002.
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1014) ||
         (aCode >= 3000 && aCode <= 4999);
}

// Only these transports speak WebSocket framing, so only they send close, ping and shared frames;
// SSE, TCP and HTTP/2 take other paths in Close, DoPing and the writers.
bool SendsCloseFrames(TwsTransport t) {
  return t == trpRFC6455 || t == trpFlash || t == trpRFC8441;
}

std::uint8_t RandomMaskByte() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 254)(gen));
}

// Sends one piece of a possibly streamed message: picks the opcode and whether the frame is
// a fragment. `aFirst` is the message's own opcode; `aWhole()` says whether an unstreamed or
// closing piece fits in one frame (else it is cut by the fragmenting writer).
template <class TWhole, class TWriteFrame, class TFragmented>
void WriteStreamed(TwsStreaming aStreaming, TOpcode aFirst, TWhole aWhole, TWriteFrame aFrame,
                   TFragmented aFragmented) {
  // stmFirst and stmContinue leave FIN clear, and stmLast sets it. stmContinueAndLast sends the
  // caller's whole remaining data as the end of an already open message. If it is too big for one
  // frame, the fragmenter gets aContinuation = true, so even its first piece goes out as a
  // continuation.
  switch (aStreaming) {
    case stmNone:
      if (aWhole()) {
        aFrame(aFirst, false);
      } else {
        aFragmented(aFirst, false);
      }
      return;
    case stmFirst:
      aFrame(aFirst, true);
      return;
    case stmContinue:
      aFrame(opContinuation, true);
      return;
    case stmLast:
      aFrame(opContinuation, false);
      return;
    case stmContinueAndLast:
      if (aWhole()) {
        aFrame(opContinuation, false);
      } else {
        aFragmented(aFirst, true);
      }
      return;
  }
}

}  // namespace

namespace detail {

void MaskBytes(std::uint8_t* aData, std::size_t aSize, const std::uint8_t aMask[4],
               std::size_t aOffset) {
  // Rotates the 4-byte mask by aOffset and repeats it twice, so the 64-bit XOR lines up with the
  // payload position. For example, aOffset 5 gives key =
  // mask[1],mask[2],mask[3],mask[0],mask[1],... which continues a frame already unmasked for 5
  // bytes.
  std::uint8_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = aMask[(aOffset + i) & 3];
  std::uint64_t key64;
  std::memcpy(&key64, key, 8);
  std::size_t i = 0;
  for (; i + 8 <= aSize; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, aData + i, 8);
    v ^= key64;
    std::memcpy(aData + i, &v, 8);
  }
  // The tail keeps using i, not a fresh counter, so key[i & 7] stays in step with the bytes the
  // 8-byte loop already handled.
  for (; i < aSize; ++i) aData[i] ^= key[i & 7];
}

// Writes the first byte, then the length in one of three forms, then the mask if there is one. The
// result is at most 2 + 8 + 4 = 14 bytes, which is why callers pass a 14-byte array.
std::size_t EncodeFrameHeader(std::uint8_t aFirstByte, std::uint64_t aLength,
                              const std::uint8_t* aMask, std::uint8_t aOut[14]) {
  const std::uint8_t maskBit = aMask != nullptr ? 0x80 : 0x00;
  std::size_t n = 2;
  aOut[0] = aFirstByte;
  if (aLength < 126) {
    aOut[1] = static_cast<std::uint8_t>(maskBit | aLength);
  } else if (aLength <= 0xFFFF) {
    aOut[1] = maskBit | 126;
    aOut[2] = static_cast<std::uint8_t>(aLength >> 8);
    aOut[3] = static_cast<std::uint8_t>(aLength);
    n = 4;
  } else {
    aOut[1] = maskBit | 127;
    // The 8 length bytes are written most significant first, as the wire format requires.
    for (int i = 0; i < 8; ++i) aOut[2 + i] = static_cast<std::uint8_t>(aLength >> (56 - 8 * i));
    n = 10;
  }
  if (aMask != nullptr) {
    std::memcpy(aOut + n, aMask, 4);
    n += 4;
  }
  return n;
}

}  // namespace detail

// ---- TlumWSMsg ----

void TlumWSMsg::Clear() {
  // Returns the record to "waiting for a first header byte" (State 0) with no opcode. A later
  // continuation frame therefore fails the opcode check in ReadFrameStep.
  Continuation = false;
  Fragmented = false;
  MaskIndex = 0;
  OpCode = opNone;
  PayLoad = pa7bits;
  PayLoadLength = 0;
  Remaining = 0;
  PLState = 0;
  ReadMasked = false;
  State = 0;
  FrameStart = 0;
  MessageSize = 0;
  UTF8.Reset();
  ClearStream();
}

void TlumWSMsg::ClearStream() {
  // A record that grew past kKeepCapacity for one large message gives its memory back. Smaller
  // buffers keep their capacity so the next message can reuse it without reallocating.
  if (Stream.capacity() > kKeepCapacity) {
    std::string().swap(Stream);
  } else {
    Stream.clear();
  }
}

// ---- TlumThreadListQueuePings ----

TlumThreadListQueuePings::~TlumThreadListQueuePings() { Clear(); }

int TlumThreadListQueuePings::Count() {
  TLocked hold(*this);
  return FList.Count();
}

void TlumThreadListQueuePings::Clear() {
  TLocked hold(*this);
  // The list holds raw pointers to TlumPing objects owned by the queue; each one is deleted here
  // under the lock before the list is emptied.
  for (void* p : FList) delete static_cast<TlumPing*>(p);
  FList.Clear();
}

// ---- TlumWSConnection_Base_Indy: input ----

TlumWSConnection_Base_Indy::TlumWSConnection_Base_Indy() = default;

TlumWSConnection_Base_Indy::~TlumWSConnection_Base_Indy() {
  // Takes this connection's share out of the process-wide total. Without this, the bytes would
  // stay counted against the budget for good.
  gUnfinishedBytes.fetch_sub(static_cast<std::int64_t>(FUnfinishedBytes), std::memory_order_relaxed);
}

std::int64_t TlumWSConnection_Base_Indy::UnfinishedMessageBytes() {
  return gUnfinishedBytes.load(std::memory_order_relaxed);
}

std::int64_t TlumWSConnection_Base_Indy::UnfinishedMessageBudget() {
  return gUnfinishedBudget.load(std::memory_order_relaxed);
}

void TlumWSConnection_Base_Indy::SetUnfinishedMessageBudget(std::int64_t aBytes) {
  // Negative values are stored as 0, which disables the budget check.
  gUnfinishedBudget.store(aBytes > 0 ? aBytes : 0, std::memory_order_relaxed);
}

// Keeps gUnfinishedBytes in step with what this connection's data record holds. It adds only the
// change since the last call, so repeated calls with the same capacity cost one comparison.
void TlumWSConnection_Base_Indy::AccountUnfinished() {
  const TlumWSMsg& m = FWSMessage;
  // What the record really holds: its capacity, also while a payload is being read into
  // room reserved for it.
  const std::size_t held = (!m.Stream.empty() || m.State == 4) ? m.Stream.capacity() : 0;
  if (held == FUnfinishedBytes) return;
  const auto delta = static_cast<std::int64_t>(held) - static_cast<std::int64_t>(FUnfinishedBytes);
  FUnfinishedBytes = held;
  // fetch_add returns the old total, so delta is added again to get the total that includes this
  // change.
  const std::int64_t total = gUnfinishedBytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  const std::int64_t budget = gUnfinishedBudget.load(std::memory_order_relaxed);
  // Only growth can push the total over budget. Shrinking, an unlimited budget, or a reader
  // already stopped never closes the connection. For example, with a budget of 10 MiB and others
  // holding 9 MiB, growing from 0.5 to 2 MiB gives a total of 10.5 MiB, which closes this
  // connection.
  if (delta <= 0 || budget == 0 || total <= budget || FReaderStopped) return;
  // The newest growth is the one that does not fit: this connection goes, the others stay.
  // Given back before the close, which may raise.
  FReaderStopped = true;
  FWSMessage.Clear();
  std::string().swap(FWSMessage.Stream);
  // After the clear and the swap the capacity is 0, so this nested call only subtracts this
  // connection's share and returns through the early exit.
  AccountUnfinished();
  DoCloseConnection(kMessageTooBig, 1009);
}

// Frees every buffer the reader holds, including the control record if one was ever created and
// the extension's inflate state, then returns the freed bytes to the budget.
void TlumWSConnection_Base_Indy::ReleaseReadBuffers() {
  FWSMessage.Clear();
  std::string().swap(FWSMessage.Stream);
  if (TlumWSMsg* control = FWSControlCode.Peek()) {
    control->Clear();
    std::string().swap(control->Stream);
  }
  // With FWSMSG null, the next WSMSG() call picks the data record again, unless the connection is
  // disconnected or freed by then.
  FWSMSG = nullptr;
  FIn.reset();
  FInCapacity = FInBegin = FInEnd = 0;
  if (FExtensions) FExtensions->ReleaseReadState();
  AccountUnfinished();
}

// Returns room for aSize more bytes at FInEnd. Unread bytes are first moved to the front when that
// alone makes room, and the buffer grows otherwise. For example, with capacity 16, begin 10, end
// 14 and a request for 8, the 4 unread bytes move to 0..3 and the pointer returned is at offset 4.
std::uint8_t* TlumWSConnection_Base_Indy::InputBuffer(std::size_t aSize) {
  if (FInBegin == FInEnd) {
    FInBegin = FInEnd = 0;
  } else if (FInBegin > 0 && FInCapacity - FInEnd < aSize) {
    std::memmove(FIn.get(), FIn.get() + FInBegin, FInEnd - FInBegin);
    FInEnd -= FInBegin;
    FInBegin = 0;
  }
  if (FInCapacity - FInEnd < aSize) {
    // Growth at least doubles the buffer, so a run of small receives costs amortised constant
    // copying.
    const std::size_t capacity = std::max(FInEnd + aSize, 2 * FInCapacity);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (FInEnd > FInBegin) std::memcpy(grown.get(), FIn.get() + FInBegin, FInEnd - FInBegin);
    FInEnd -= FInBegin;
    FInBegin = 0;
    FIn = std::move(grown);
    FInCapacity = capacity;
  }
  return FIn.get() + FInEnd;
}

void TlumWSConnection_Base_Indy::InputReceived(std::size_t aCount) {
  // The count is clamped to the buffer's capacity, so a caller reporting more than it was given
  // room for cannot move FInEnd past the allocation.
  FInEnd = std::min(FInEnd + aCount, FInCapacity);
}

void TlumWSConnection_Base_Indy::ReleaseIdleInput() {
  // Frees the input buffer only when every received byte has been consumed; a partial frame keeps
  // its bytes.
  if (FInBegin != FInEnd || !FIn) return;
  FIn.reset();
  FInCapacity = FInBegin = FInEnd = 0;
}

void TlumWSConnection_Base_Indy::ReceiveBytes(const void* aData, std::size_t aSize) {
  if (aSize == 0) return;
  std::memcpy(InputBuffer(aSize), aData, aSize);
  InputReceived(aSize);
}

void TlumWSConnection_Base_Indy::DiscardInput() {
  FDiscardInput.store(true, std::memory_order_release);
}

int TlumWSConnection_Base_Indy::GetBytesAvailable() {
  // After DiscardInput the reader sees nothing, even though the bytes stay buffered until
  // ReadFrames drops them.
  if (FDiscardInput.load(std::memory_order_acquire)) return 0;
  return static_cast<int>(FInEnd - FInBegin);
}

void TlumWSConnection_Base_Indy::ReadBytes(std::string& aBytes, int aCount) {
  // A negative or zero count reads nothing; a count above what is buffered reads only what is
  // there.
  const std::size_t n = std::min<std::size_t>(aCount > 0 ? aCount : 0, FInEnd - FInBegin);
  aBytes.assign(reinterpret_cast<const char*>(FIn.get() + FInBegin), n);
  FInBegin += n;
  AddRecBytes(static_cast<std::int64_t>(n));
}

// Parses as many frame steps as the buffered bytes allow. Each step moves one record through its
// states: the header bytes one at a time, then the payload in chunks. AccountUnfinished runs after
// each step so the shared budget sees growth as it happens.
void TlumWSConnection_Base_Indy::ReadFrames(bool aRequireMask) {
  // A connection its owner has let go of (freed while this read was in flight) has no one
  // left to deliver to.
  while (FInBegin < FInEnd && !FDiscardInput.load(std::memory_order_acquire) && !Disconnected() &&
         !Freed() && !FMustDisconnect && !FReaderStopped) {
    const std::size_t before = FInBegin;
    ReadFrameStep(aRequireMask);
    AccountUnfinished();
    // Every step takes at least one byte; one that takes none would take none again.
    if (FInBegin == before) break;
  }
  // A discard requested during the loop, or before it, drops all buffered input once and resets
  // the flag for the next read.
  if (FDiscardInput.exchange(false, std::memory_order_acq_rel)) FInBegin = FInEnd = 0;
}

TlumWSMsg* TlumWSConnection_Base_Indy::WSMSG() {
  // The data record becomes the current one only for a live connection. Otherwise ReadFrameStep
  // gets null and consumes nothing.
  if (FWSMSG == nullptr && !Disconnected() && !Freed()) FWSMSG = &FWSMessage;
  return FWSMSG;
}

// ---- Reader ----

bool TlumWSConnection_Base_Indy::ReadHeaderByte(std::uint8_t& aByte) {
  if (FInBegin >= FInEnd) return false;
  aByte = FIn[FInBegin++];
  AddRecBytes(1);
  return true;
}

// Counts only data frames against FMaxMessageSize, and a limit of 0 or less is off. The announced
// length is tested alone before it is added to the message's running size. For example, with max
// 1000 and 900 bytes already read, a frame of 200 gives 1100, so the connection closes with 1009.
bool TlumWSConnection_Base_Indy::CheckMessageSize(std::uint64_t aLength) {
  if (FMaxMessageSize <= 0 || IsControlOpCode(FWSMSG->OpCode)) return true;
  const auto max = static_cast<std::uint64_t>(FMaxMessageSize);
  if (aLength <= max && FWSMSG->MessageSize + aLength <= max) return true;
  FReaderStopped = true;
  DoCloseConnection(kMessageTooBig, 1009);
  return false;
}

// Runs one step of the frame state machine on the current record. State 0 is the first header
// byte, 1 the second byte, 2 the extended length bytes, 3 the four mask bytes and 4 the payload.
// States 0 to 3 take exactly one byte per call.
void TlumWSConnection_Base_Indy::ReadFrameStep(bool aRequireMask) {
  TlumWSMsg* cur = WSMSG();
  if (cur == nullptr) return;
  auto fail = [this](std::string_view aMessage, int aCode) {
    FReaderStopped = true;
    DoCloseConnection(aMessage, aCode);
  };
  std::uint8_t b = 0;
  switch (cur->State) {
    case 0: {
      if (!ReadHeaderByte(b)) return;
      // A new frame starts, so a close code or reason kept from an earlier close frame is
      // forgotten.
      FCloseCode.store(0, std::memory_order_relaxed);
      if (TWSRare* rare = FWSRare.Peek()) rare->CloseReason.clear();
      cur->Continuation = false;
      TlumWSMsg* rec = nullptr;
      switch (b & 0x0F) {
        case 0x0:
          rec = &FWSMessage;
          FWSMSG = rec;
          rec->Continuation = true;
          // A continuation needs an open data message: an opcode set by a text or binary frame
          // whose FIN was clear.
          if (rec->OpCode == opNone || !rec->Fragmented) {
            fail("Unfragmented message after continuation frame with FIN", 1002);
            return;
          }
          break;
        case 0x1:
        case 0x2: {
          const bool text = (b & 0x0F) == 0x1;
          // The data record, not the current one: a control frame in between does not
          // make an unfinished message finished.
          if (FWSMessage.Fragmented) {
            fail(text ? "OpCode error, received opText after Continuation not finished"
                      : "OpCode error, received opBinary after Continuation not finished",
                 1002);
            return;
          }
          rec = &FWSMessage;
          rec->OpCode = text ? opText : opBinary;
          // The UTF-8 checker starts over only at the first frame of a text message; continuation
          // frames keep feeding the same checker state.
          rec->UTF8.Reset();
          FWSMSG = rec;
          break;
        }
        case 0x8:
        case 0x9:
        case 0xA:
          // Control frames get a record of their own. Data bytes already collected in FWSMessage
          // stay put while a ping, pong or close arrives in the middle of a fragmented message.
          rec = &FWSControlCode.Get();
          rec->OpCode = (b & 0x0F) == 0x8 ? opClose : (b & 0x0F) == 0x9 ? opPing : opPong;
          FWSMSG = rec;
          break;
        default:
          fail("Invalid Control OptCode", 1002);
          return;
      }
      // FIN clear means more frames follow. For control frames this is rejected just below.
      rec->Fragmented = (b & 0x80) == 0;
      const bool control = IsControlOpCode(rec->OpCode);
      if ((b & 0x70) != 0) {
        // A set RSV bit (0x70) is only acceptable when an extension was negotiated and that
        // extension accepts the bit pattern.
        if (!FExtensions->ExtensionNegotiated()) {
          fail("Invalid value of RSV while no Extension Negotiated", 1002);
          return;
        } else if (!FExtensions->IsValidRSV(b)) {
          fail("Invalid value of RSV", 1002);
          return;
        }
      }
      // Only data frames say whether a message is compressed.
      if (!control && FExtensions->ExtensionNegotiated()) FExtensions->DecodeHeader(b);
      if (rec->Fragmented && control) {
        fail("Control Message must not be fragmented", 1002);
        return;
      }
      rec->State = 1;
      return;
    }
    case 1: {
      if (!ReadHeaderByte(b)) return;
      cur->ReadMasked = (b & 0x80) != 0;
      if (!cur->ReadMasked && aRequireMask) {
        fail("Message is not masked", 1002);
        return;
      }
      cur->MaskIndex = 0;
      cur->PLState = 0;
      const std::uint8_t len = b & 0x7F;
      // A 7-bit length of 0-125 is the whole length, so parsing skips the extended length state.
      if (len <= 125) {
        cur->PayLoad = pa7bits;
        cur->PayLoadLength = len;
        if (!CheckMessageSize(len)) return;
        if (cur->ReadMasked) {
          cur->State = 3;
        } else {
          StartPayload();
        }
        return;
      }
      if (IsControlOpCode(cur->OpCode)) {
        fail("Control frames are only allowed to have payload up to and including 125 octets",
             1002);
        return;
      }
      // 126 announces 2 extended length bytes and 127 announces 8. PLState counts how many have
      // been read.
      cur->PayLoad = len == 126 ? pa16bits : pa64bits;
      cur->PayLoadLength = 0;
      cur->State = 2;
      return;
    }
    case 2: {
      if (!ReadHeaderByte(b)) return;
      // Extended length bytes arrive big-endian, so each one shifts the value left by a byte.
      cur->PayLoadLength = (cur->PayLoadLength << 8) | b;
      if ((cur->PayLoad == pa16bits && cur->PLState == 1) ||
          (cur->PayLoad == pa64bits && cur->PLState == 7)) {
        // The high bit of a 64-bit length must be zero, which also keeps the value inside the
        // signed range.
        if ((cur->PayLoadLength >> 63) != 0) {
          fail("Invalid frame payload length", 1002);
          return;
        }
        if (!CheckMessageSize(cur->PayLoadLength)) return;
        if (cur->ReadMasked) {
          cur->State = 3;
        } else {
          StartPayload();
        }
      } else {
        ++cur->PLState;
      }
      return;
    }
    case 3: {
      if (!ReadHeaderByte(b)) return;
      // Mask bytes go into Mask[0..3] in order; the fourth completes the header.
      cur->Mask[cur->MaskIndex] = b;
      if (cur->MaskIndex == 3) {
        StartPayload();
      } else {
        ++cur->MaskIndex;
      }
      return;
    }
    case 4:
      ReadPayload();
      return;
    default:
      cur->State = 0;
      return;
  }
}

void TlumWSConnection_Base_Indy::StartPayload() {
  TlumWSMsg* cur = FWSMSG;
  // Remaining counts this frame's bytes still to read. FrameStart records where this frame's bytes
  // begin in Stream, for unmasking offsets and per-frame inflation.
  cur->Remaining = cur->PayLoadLength;
  cur->FrameStart = cur->Stream.size();
  // A zero-length frame completes at once, without entering the payload state.
  if (cur->Remaining == 0) {
    FinishPayload();
    return;
  }
  // Reserves room for at most kMaxReserve bytes, however large the announced length.
  cur->Stream.reserve(cur->Stream.size() +
                      static_cast<std::size_t>(std::min<std::uint64_t>(cur->Remaining, kMaxReserve)));
  cur->State = 4;
}

// Copies as many payload bytes as are buffered, up to the frame's remainder and FReadBufferSize.
// If that gives zero, nothing is consumed and the no-progress check in ReadFrames ends the loop.
void TlumWSConnection_Base_Indy::ReadPayload() {
  TlumWSMsg* cur = FWSMSG;
  const std::size_t available = FInEnd - FInBegin;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
      {cur->Remaining, available, static_cast<std::uint64_t>(FReadBufferSize)}));
  if (n == 0) return;
  const std::size_t at = cur->Stream.size();
  cur->Stream.append(reinterpret_cast<const char*>(FIn.get() + FInBegin), n);
  if (cur->ReadMasked) {
    // The mask offset is how many bytes of this frame were already unmasked. For example, a
    // 10-byte frame read as 3 + 7 unmasks the second chunk starting from Mask[3].
    detail::MaskBytes(reinterpret_cast<std::uint8_t*>(cur->Stream.data() + at), n, cur->Mask,
                      static_cast<std::size_t>(cur->PayLoadLength - cur->Remaining));
  }
  FInBegin += n;
  AddRecBytes(static_cast<std::int64_t>(n));
  cur->Remaining -= n;
  // Plain text is checked as it arrives: the bytes that make it invalid close at once.
  if (FValidateUTF8 && cur->OpCode == opText &&
      !(FExtensions->Compression() && FExtensions->MessageCompressed()) &&
      !cur->UTF8.Feed(reinterpret_cast<const unsigned char*>(cur->Stream.data() + at), n)) {
    FReaderStopped = true;
    DoCloseConnection("Invalid UTF8 message", 1007);
    return;
  }
  if (cur->Remaining == 0) FinishPayload();
}

// Ends a frame. It checks and records close payloads, inflates compressed data frames, checks
// text, adds the frame's bytes to the message size, and then hands off to DoFrameComplete if a
// peer is still attached.
void TlumWSConnection_Base_Indy::FinishPayload() {
  TlumWSMsg* cur = FWSMSG;
  cur->State = 0;
  cur->PLState = 0;
  if (cur->OpCode == opClose) {
    const std::string& p = cur->Stream;
    // A close payload is either empty or at least the 2-byte code; exactly one byte is malformed.
    if (p.size() == 1) {
      FReaderStopped = true;
      DoCloseConnection("Invalid Payload length for close code", 1002);
      return;
    }
    if (p.size() >= 2) {
      // The code is the payload's first two bytes, big-endian, and it is stored before validation
      // so the rejected value can still be read.
      const int code = (static_cast<std::uint8_t>(p[0]) << 8) | static_cast<std::uint8_t>(p[1]);
      FCloseCode.store(code, std::memory_order_relaxed);
      // A reason does not make a code that may not be sent acceptable.
      if (!IsValidCloseCode(code)) {
        FReaderStopped = true;
        DoCloseConnection("Invalid close code", 1002);
        return;
      }
      if (p.size() == 2) {
        // A bare code is answered with a normal close at once. A close carrying a reason is
        // answered when DeliverMessage handles opClose.
        DoCloseConnection({}, 1000);
      } else {
        cur->Stream.erase(0, 2);
        std::string reason;
        if (!ReadText(cur->Stream, reason)) return;
        FWSRare.Get().CloseReason = std::move(reason);
      }
    }
  } else if (!IsControlOpCode(cur->OpCode)) {
    if (FExtensions->Compression() && FExtensions->MessageCompressed()) {
      // Inflation may produce at most what is left of FMaxMessageSize after earlier frames;
      // without a limit it is unbounded.
      const std::size_t limit =
          FMaxMessageSize > 0
              ? static_cast<std::size_t>(static_cast<std::uint64_t>(FMaxMessageSize) - cur->MessageSize)
              : SIZE_MAX;
      bool fits;
      try {
        // For the first frame the whole Stream is inflated in place. For later frames only the
        // bytes from FrameStart on are cut out, inflated and appended back, so earlier frames are
        // not inflated twice.
        if (cur->FrameStart == 0) {
          // The second argument is true when this frame has FIN set, i.e. ends the message.
          fits = FExtensions->ReadStream(cur->Stream, !cur->Fragmented, limit);
        } else {
          std::string piece = cur->Stream.substr(cur->FrameStart);
          fits = FExtensions->ReadStream(piece, !cur->Fragmented, limit);
          cur->Stream.resize(cur->FrameStart);
          cur->Stream += piece;
        }
      } catch (const TlumWSException& e) {
        // Data that does not inflate is the peer's error: it is told so with a close frame.
        FReaderStopped = true;
        DoCloseConnection(e.what(), 1007);
        return;
      }
      if (!fits) {
        FReaderStopped = true;
        DoCloseConnection(kMessageTooBig, 1009);
        return;
      }
      // Compressed text is checked here, after inflation, because ReadPayload skips the check for
      // compressed messages.
      if (FValidateUTF8 && cur->OpCode == opText &&
          !cur->UTF8.Feed(reinterpret_cast<const unsigned char*>(cur->Stream.data() + cur->FrameStart),
                          cur->Stream.size() - cur->FrameStart)) {
        FReaderStopped = true;
        DoCloseConnection("Invalid UTF8 message", 1007);
        return;
      }
    }
    // MessageSize grows by this frame's delivered bytes (inflated when compressed), which
    // CheckMessageSize and the inflate limit compare against.
    cur->MessageSize += cur->Stream.size() - cur->FrameStart;
    // A text may not end inside a sequence.
    if (FValidateUTF8 && cur->OpCode == opText && !cur->Fragmented && !cur->UTF8.Complete()) {
      FReaderStopped = true;
      DoCloseConnection("Invalid UTF8 message", 1007);
      return;
    }
  }
  cur->Remaining = 0;
  if (HasPeer()) DoFrameComplete();
}

// Decides what a finished frame triggers. Control frames are delivered alone. Data frames follow
// FFragmentedMessages: buffer until the final frame, report each frame, or both.
void TlumWSConnection_Base_Indy::DoFrameComplete() {
  TlumWSMsg* cur = FWSMSG;
  if (cur == nullptr) return;
  if (IsControlOpCode(cur->OpCode)) {
    DeliverMessage();
    return;
  }
  switch (FFragmentedMessages) {
    case frgOnlyBuffer:
      if (cur->Fragmented) {
        // Intermediate frames just reset the header state; their bytes stay in Stream for the
        // final delivery.
        cur->State = 0;
        cur->PLState = 0;
      } else {
        DeliverMessage();
      }
      return;
    case frgOnlyFragmented:
      DeliverFragment();
      return;
    case frgAll:
      DeliverFragment();
      if (!cur->Fragmented) DeliverMessage();
      return;
  }
}

void TlumWSConnection_Base_Indy::DeliverFragment() {
  TlumWSMsg* cur = FWSMSG;
  if (cur == nullptr) return;
  // The last argument is true while more frames of the message are to come.
  if (FFragmentedMessages != frgOnlyBuffer && OnFragmented) {
    OnFragmented(this, AsBytes(cur->Stream), cur->OpCode, cur->Fragmented);
  }
  cur->State = 0;
  cur->PLState = 0;
  if (FFragmentedMessages == frgOnlyFragmented) {
    // Every fragment event carries one frame; the final one ends the message.
    if (cur->Fragmented) {
      // Only the bytes go. The opcode and Fragmented flag stay, so the next continuation frame is
      // still accepted.
      cur->ClearStream();
    } else {
      cur->Clear();
    }
  }
}

void TlumWSConnection_Base_Indy::DeliverMessage() {
  TlumWSMsg* cur = FWSMSG;
  if (cur == nullptr) return;
  // The record is cleared however the delivery ends (a handler may raise).
  struct TClear {
    TlumWSConnection_Base_Indy* self;
    ~TClear() {
      if (self->FWSMSG != nullptr) self->FWSMSG->Clear();
    }
  } clear{this};
  switch (cur->OpCode) {
    case opText:
      // Its bytes were checked as they arrived (FinishPayload).
      if (OnMessage) OnMessage(this, cur->Stream);
      return;
    case opBinary:
      if (OnBinary) OnBinary(this, AsBytes(cur->Stream));
      return;
    case opClose:
      DoCloseConnection({}, 1000);
      return;
    case opPing:
      // A ping is answered with a pong carrying the same payload.
      WriteFrameStream(AsBytes(cur->Stream), opPong, false);
      return;
    case opPong: {
      StoreTime(FLastPong, std::chrono::system_clock::now());
      bool matched = false;
      {
        TlumThreadListQueuePings* pings = FQueuePingList.Peek();
        if (pings == nullptr) return;  // an unsolicited pong (no ping was ever sent)
        // LockList holds the queue's lock until TUnlock runs at the end of this block, including
        // on the early returns.
        TList* list = pings->LockList();
        struct TUnlock {
          TlumThreadList& l;
          ~TUnlock() { l.UnlockList(); }
        } unlock{*pings};
        // A pong that finds no ping waiting is ignored, not treated as an error.
        if (list->IsEmpty()) return;  // an unsolicited pong
        for (void* p : *list) {
          // Matching compares the pong payload with the text of every queued ping.
          if (static_cast<TlumPing*>(p)->Text == cur->Stream) {
            matched = true;
            break;
          }
        }
        if (matched) {
          // The oldest entry goes: a pong answers the pings before it too.
          delete static_cast<TlumPing*>(list->First());
          list->Delete(0);
          SetPong(cur->Stream);
        }
      }
      // A pong whose payload matches no queued ping closes the connection with code 1000.
      if (!matched) {
        FReaderStopped = true;
        DoCloseConnection("Received Pong is different from Sent Ping", 1000);
      }
      return;
    }
    case opContinuation:
    case opNone:
      return;
  }
}

bool TlumWSConnection_Base_Indy::IsValidUTF8(std::string_view aStream) const {
  // Returns true without checking when validation is off or the text is empty.
  if (!FValidateUTF8 || aStream.empty()) return true;
  return quillon::IsValidUTF8(aStream);
}

// Copies aStream into aText only if it passes the UTF-8 check. Otherwise the connection is closed
// with 1007 and false tells the caller to stop.
bool TlumWSConnection_Base_Indy::ReadText(std::string_view aStream, std::string& aText) {
  if (!IsValidUTF8(aStream)) {
    FReaderStopped = true;
    DoCloseConnection("Invalid UTF8 message", 1007);
    return false;
  }
  aText.assign(aStream);
  return true;
}

// ---- Closing ----

void TlumWSConnection_Base_Indy::DoCloseConnection(std::string_view aMessage, int aCloseCode) {
  if (FDoDisconnect.load(std::memory_order_acquire)) return;
  // A connection that is neither marked disconnected nor attached to a peer has nothing to close.
  if (!Disconnected() && !HasPeer()) return;
  // The exchange lets exactly one caller through when several threads get past the first test
  // together.
  if (FDoDisconnect.exchange(true, std::memory_order_acq_rel)) return;
  SetDisconnected(true);
  std::exception_ptr failure;
  try {
    if (FCleanDisconnect) WriteClose(aCloseCode);
  } catch (const TlumSilentException&) {
    // Silent exceptions are reported only when FRaiseDisconnectExceptions is set; any other
    // exception from writing the close frame is always rethrown.
    if (FRaiseDisconnectExceptions) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // The transport is ended even when the close frame could not be written.
  try {
    DisconnectPeer();
  } catch (const TlumSilentException&) {
    if (FRaiseDisconnectExceptions && !failure) failure = std::current_exception();
  }
  // The write failure wins over a DisconnectPeer failure, and either one is thrown instead of the
  // message exception.
  if (failure) std::rethrow_exception(failure);
  if (!aMessage.empty() && FRaiseDisconnectExceptions) {
    throw TlumWSException(std::string(aMessage));
  }
}

void TlumWSConnection_Base_Indy::DisconnectOnError() {
  // When a close is already under way, this only marks the connection disconnected. Otherwise it
  // ends the transport without sending a close frame, and a silent exception from that is
  // swallowed.
  if (FDoDisconnect.load(std::memory_order_acquire) || Disconnected() ||
      FDoDisconnect.exchange(true, std::memory_order_acq_rel)) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  try {
    DisconnectPeer();
  } catch (const TlumSilentException&) {
    // already closed: that is what was wanted
  }
}

void TlumWSConnection_Base_Indy::Disconnect(int aCloseCode) {
  SetDisconnected(true);
  DoCloseConnection({}, aCloseCode);
}

// Framed transports only get a close frame here. HTTP/2 gets nothing, and the other transports go
// through DoCloseConnection, which ends the transport.
void TlumWSConnection_Base_Indy::Close(int aCloseCode) {
  SetDisconnected(true);
  const TwsTransport t = Transport();
  if (SendsCloseFrames(t)) {
    WriteClose(aCloseCode);
  } else if (t != trpHTTP2) {
    DoCloseConnection({}, aCloseCode);
  }
}

void TlumWSConnection_Base_Indy::WriteClose(int aCloseCode) {
  SetDisconnected(true);
  // Once a close frame goes out, further incoming data is dropped instead of parsed.
  DiscardInput();
  if (!SendsCloseFrames(Transport())) return;
  // The code goes out big-endian: 1000 becomes 0x03 0xE8.
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(aCloseCode >> 8),
                                   static_cast<std::uint8_t>(aCloseCode)};
  WriteFrameStream(TBytesView(payload, 2), opClose, false);
}

// ---- Writers ----

template <class TWrite>
void TlumWSConnection_Base_Indy::WriteAsOneSend(const TWrite& aWrite) {
  // Wraps one frame's output in a write buffer that is flushed as one send. Silent exceptions pass
  // through unchanged; any other standard exception is rethrown as a TlumWSException naming the
  // original error.
  try {
    WriteBufferOpen();
    aWrite();
    WriteBufferFlush();
    WriteBufferClose();
  } catch (const TlumSilentException&) {
    throw;
  } catch (const std::exception& e) {
    throw TlumWSException(std::string("Error writing message ") + e.what() + ".");
  }
}

// Builds and sends one frame: it compresses data payloads when compression is negotiated, sets FIN
// and the extension bits, picks a fresh mask if masking is on, and encodes the header.
void TlumWSConnection_Base_Indy::WriteFrame(TBytesView aPayload, TOpcode aOpCode,
                                            bool aFragmented) {
  // Compression and the write share the write lock so that the compression history
  // follows the order of the frames on the wire.
  TlumWriteLock hold(*this);
  TBytesView data = aPayload;
  const bool control = IsControlOpCode(aOpCode);
  if (!control && FExtensions->Compression()) {
    std::string& compressed = FWSRare.Get().CompressBuffer;
    compressed.assign(AsText(aPayload));
    FExtensions->WriteStream(compressed, !aFragmented);
    data = AsBytes(compressed);
  }
  // FIN (0x80) is set when aFragmented is false, i.e. this is the last frame of its message.
  std::uint8_t b0 = OpCodeToByte(aOpCode) | (aFragmented ? 0x00 : 0x80);
  if (!control) FExtensions->EncodeHeader(b0);
  std::uint8_t mask[4];
  // Each frame gets its own random mask.
  if (FMasked) {
    for (std::uint8_t& m : mask) m = RandomMaskByte();
  }
  std::uint8_t header[14];
  const std::size_t h = detail::EncodeFrameHeader(b0, data.size(), FMasked ? mask : nullptr, header);
  const std::string_view head(reinterpret_cast<const char*>(header), h);
  WriteAsOneSend([&] {
    if (FMasked) {
      FWriteBuffer.clear();
      FWriteBuffer.append(head);
      FWriteBuffer.append(AsText(data));
      // The mask is applied to the copy in FWriteBuffer, after the header, so the caller's payload
      // is left unchanged.
      detail::MaskBytes(reinterpret_cast<std::uint8_t*>(FWriteBuffer.data() + h), data.size(),
                        mask, 0);
      WriteBytes(FWriteBuffer);
    } else {
      // Unmasked, the payload goes out as it is: no copy into a frame buffer.
      WriteFrameBytes(head, AsText(data));
    }
  });
  // Buffers that grew past kKeepCapacity for one large frame are freed after the send, so an idle
  // connection does not keep them.
  if (FWriteBuffer.capacity() > kKeepCapacity) std::string().swap(FWriteBuffer);
  if (TWSRare* rare = FWSRare.Peek(); rare != nullptr && rare->CompressBuffer.capacity() > kKeepCapacity)
    std::string().swap(rare->CompressBuffer);
}

void TlumWSConnection_Base_Indy::WriteFrameBytes(std::string_view aHeader,
                                                 std::string_view aPayload) {
  FWriteBuffer.clear();
  FWriteBuffer.append(aHeader);
  FWriteBuffer.append(aPayload);
  WriteBytes(FWriteBuffer);
}

void TlumWSConnection_Base_Indy::WriteRaw(std::string_view aBytes) {
  TlumWriteLock hold(*this);
  WriteAsOneSend([&] { WriteBytes(aBytes); });
}

// Appends CRLF and sends the line unframed through WriteRaw.
void TlumWSConnection_Base_Indy::WriteLine(std::string_view aLine) {
  std::string line(aLine);
  line += "\r\n";
  WriteRaw(line);
}

void TlumWSConnection_Base_Indy::WriteFrameText(std::string_view aText, TOpcode aOpCode,
                                                bool aFragmented) {
  WriteFrame(AsBytes(aText), aOpCode, aFragmented);
}

void TlumWSConnection_Base_Indy::WriteFrameStream(TBytesView aStream, TOpcode aOpCode,
                                                  bool aFragmented) {
  WriteFrame(aStream, aOpCode, aFragmented);
}

void TlumWSConnection_Base_Indy::WriteFragmentedText(std::string_view aText, TOpcode aOpCode,
                                                     bool aContinuation, int aSize) {
  WriteFragmentedStream(AsBytes(aText), aOpCode, aContinuation, aSize);
}

// Cuts the data into frames of aSize bytes. For example, 10 bytes with aSize 4 go out as 4, 4 and
// 2. The first frame gets aOpCode, or opContinuation when aContinuation is set, and only the last
// frame has FIN. An empty stream sends nothing, and aSize of 0 or less sends one frame.
void TlumWSConnection_Base_Indy::WriteFragmentedStream(TBytesView aStream, TOpcode aOpCode,
                                                       bool aContinuation, int aSize) {
  if (aStream.empty()) return;
  const std::size_t piece =
      aSize > 0 ? std::min<std::size_t>(static_cast<std::size_t>(aSize), aStream.size())
                : aStream.size();
  // One lock over all pieces: frames of two writers never interleave within a message.
  TlumWriteLock hold(*this);
  for (std::size_t at = 0; at < aStream.size(); at += piece) {
    const std::size_t n = std::min(piece, aStream.size() - at);
    const bool first = at == 0;
    const bool last = at + n == aStream.size();
    WriteFrameStream(aStream.subspan(at, n), first && !aContinuation ? aOpCode : opContinuation,
                     !last);
  }
}

// Formats one server-sent event. Text that does not already start with "data:", "retry:", "event:"
// or "id:" gets a "data: " prefix.
void TlumWSConnection_Base_Indy::WriteServerSentEvent(std::string_view aText) {
  TlumWriteLock hold(*this);
  std::string out;
  // The header block opens the stream once; every event ends with a blank line, which is
  // what makes a browser dispatch it.
  if (!FSSEHeaderSent) {
    out =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
        "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
        "Pragma: no-cache\r\n"
        "Connection: close\r\n"
        "\r\n";
  }
  if (!MatchesMask(aText, "data:*") && !MatchesMask(aText, "retry:*") &&
      !MatchesMask(aText, "event:*") && !MatchesMask(aText, "id:*")) {
    out += "data: ";
  }
  out += aText;
  out += "\r\n\r\n";
  WriteRaw(out);
  // The flag is set only after WriteRaw returns, so if the first write throws, the header block is
  // sent again with the next event.
  FSSEHeaderSent = true;
}

// Tells whether this connection can send a frame built once for many connections, and how it must
// be encoded. It needs plain RFC 6455 framing, no masking and no queue for this opcode's level.
// With deflate it also needs no context takeover and no send message left open.
std::optional<TlumFrameEncoding> TlumWSConnection_Base_Indy::SharedFrameEncoding(
    TOpcode aOpCode) {
  if (!Enabled() || FMasked || FSpecification != spRFC6455 || !SendsCloseFrames(Transport()))
    return std::nullopt;
  if (QueueFor(aOpCode == opText ? FQueueOptions.Text().Level()
                                 : FQueueOptions.Binary().Level()) != nullptr)
    return std::nullopt;
  TlumFrameEncoding encoding;
  // Without compression the encoding is returned as default-constructed: the frame is sent
  // uncompressed.
  if (!FExtensions->Compression()) return encoding;
  const auto& pmd = FExtensions->PerMessage_Deflate();
  // With context takeover the bytes depend on this connection's history.
  if (!pmd.Active() || !pmd.SendNoContextTakeOver() || pmd.SendMessageOpen()) return std::nullopt;
  encoding.Deflate = true;
  encoding.WindowBits = pmd.SendWindowBits();
  encoding.MemLevel = pmd.MemLevel();
  return encoding;
}

// Builds one complete unmasked frame with FIN set, deflated with a freshly reset compressor when
// the encoding asks for it. The result is meant to be written as is to every connection that
// returned this encoding.
TlumSharedFrame TlumWSConnection_Base_Indy::BuildSharedFrame(TBytesView aPayload,
                                                             TOpcode aOpCode,
                                                             const TlumFrameEncoding& aEncoding) {
  std::uint8_t b0 = OpCodeToByte(aOpCode) | 0x80;
  std::string compressed;
  TBytesView data = aPayload;
  if (aEncoding.Deflate) {
    // A reset stream gives the bytes a connection's stream gives after its reset. Making one
    // costs far more than compressing a short message, so each thread keeps one per encoding.
    struct TCached {
      int WindowBits, MemLevel;
      std::unique_ptr<detail::TwsDeflater> Deflater;
    };
    thread_local std::vector<TCached> cache;
    try {
      auto it = std::find_if(cache.begin(), cache.end(), [&](const TCached& c) {
        return c.WindowBits == aEncoding.WindowBits && c.MemLevel == aEncoding.MemLevel;
      });
      if (it == cache.end()) {
        // Each thread keeps at most four deflaters, one per window/memory setting; when a fifth is
        // needed, the oldest entry is dropped.
        if (cache.size() >= 4) cache.erase(cache.begin());
        cache.push_back({aEncoding.WindowBits, aEncoding.MemLevel,
                         std::make_unique<detail::TwsDeflater>(1, aEncoding.WindowBits,
                                                               aEncoding.MemLevel)});
        it = cache.end() - 1;
      } else {
        it->Deflater->Reset();
      }
      it->Deflater->Compress(aPayload.data(), aPayload.size(), true, compressed);
    } catch (const detail::TwsZlibError&) {
      throw TlumWSException("Error Inflating Frame.");
    }
    data = AsBytes(compressed);
    // 0x40 is RSV1, which marks the frame's message as compressed.
    b0 |= 0x40;
  }
  std::uint8_t header[14];
  const std::size_t h = detail::EncodeFrameHeader(b0, data.size(), nullptr, header);
  auto frame = std::make_shared<std::string>();
  frame->reserve(h + data.size());
  frame->append(reinterpret_cast<const char*>(header), h);
  frame->append(AsText(data));
  return frame;
}

bool TlumWSConnection_Base_Indy::WriteSharedFrame(TOpcode aOpCode,
                                                  const TlumSharedFrameSource& aSource) {
  // The encoding is decided under the write lock, so the connection's compression state cannot
  // change before the frame from aSource is written. On false nothing was written.
  TlumWriteLock hold(*this);
  const auto encoding = SharedFrameEncoding(aOpCode);
  if (!encoding) return false;
  const TlumSharedFrame frame = aSource(*encoding);
  WriteAsOneSend([&] { WriteSharedBytes(frame); });
  return true;
}

// Writes text by transport. SSE wraps it as an event and TCP sends it raw. WebSocket sends frames
// only for RFC 6455, and any other specification writes nothing.
void TlumWSConnection_Base_Indy::DoWriteData(std::string_view aText, int aSize,
                                             TwsStreaming aStreaming) {
  if (!Enabled()) return;
  switch (Transport()) {
    case trpSSE:
      WriteServerSentEvent(aText);
      return;
    case trpTCP:
      WriteRaw(aText);
      return;
    default:
      break;
  }
  if (FSpecification != spRFC6455) return;
  // Text counts as fitting in one frame when aSize is 0 or less, or at least the text's
  // UTF16Length.
  auto whole = [&] { return aSize <= 0 || static_cast<std::size_t>(aSize) >= UTF16Length(aText); };
  WriteStreamed(
      aStreaming, opText, whole,
      [&](TOpcode aOp, bool aFragmented) { WriteFrameText(aText, aOp, aFragmented); },
      [&](TOpcode aOp, bool aContinuation) {
        WriteFragmentedText(aText, aOp, aContinuation, aSize);
      });
}

void TlumWSConnection_Base_Indy::DoWriteData(TBytesView aStream, int aSize,
                                             TwsStreaming aStreaming) {
  if (!Enabled()) return;
  if (Transport() == trpTCP) {
    WriteRaw(AsText(aStream));
    return;
  }
  if (FSpecification != spRFC6455) return;
  // Binary data compares aSize with the byte count.
  const bool whole = aSize <= 0 || static_cast<std::size_t>(aSize) >= aStream.size();
  WriteStreamed(
      aStreaming, opBinary, [whole] { return whole; },
      [&](TOpcode aOp, bool aFragmented) { WriteFrameStream(aStream, aOp, aFragmented); },
      [&](TOpcode aOp, bool aContinuation) {
        WriteFragmentedStream(aStream, aOp, aContinuation, aSize);
      });
}

// On framed transports the ping text is queued before the frame is written, so the pong can be
// matched in DeliverMessage. SSE sends it as a "Ping" event and TCP sends the text raw.
void TlumWSConnection_Base_Indy::DoPing(std::string_view aText) {
  TlumWSConnection::DoPing(aText);
  const TwsTransport t = Transport();
  if (SendsCloseFrames(t)) {
    FQueuePingList.Get().Add(std::make_unique<TlumPing>(TlumPing{std::chrono::system_clock::now(),
                                                           std::string(aText)}));
    WriteFrameText(aText, opPing, false);
  } else if (t == trpSSE) {
    std::string event = "event: Ping\ndata: ";
    event += aText;
    WriteServerSentEvent(event);
  } else if (t == trpTCP) {
    WriteRaw(aText);
  }
}

}  // namespace quillon
