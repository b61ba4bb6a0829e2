// The extension set: negotiation across the two extensions and the routing of frame bytes
// and payloads to the one that is active.
#include "connection/lumWebSocket_Extensions.h"

#include "connection/lumWebSocket_Extensions_DeflateFrame.h"
#include "connection/lumWebSocket_Extensions_PerMessageDeflate.h"

#include <algorithm>
#include <stdexcept>

namespace quillon {

namespace {

// RSV1 is the compression bit; RSV2 and RSV3 are never accepted (see IsValidRSV).
constexpr std::uint8_t kRSV1 = 0x40;
constexpr std::uint8_t kRSV23 = 0x30;

// Opcodes 8 to 15 (close, ping, pong) have bit 0x08 set in the frame's first byte.
bool IsControl(std::uint8_t aByte) { return (aByte & 0x08) != 0; }

}  // namespace

TlumWSExtension_Base::~TlumWSExtension_Base() = default;

// Swapping with an empty string gives up the capacity, where clear() would keep it.
void TlumWSExtension_Base::ReleaseReadState() { std::string().swap(FReadBuffer); }

// Only the enabled flag is copied; negotiated state is not.
void TlumWSExtension_Base::Assign(const TlumWSExtension_Base& aSource) {
  FEnabled = aSource.FEnabled;
}

std::string TlumWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

bool TlumWSExtension_Base::DecodeExtension(std::string_view /*aExtension*/) { return false; }

void TlumWSExtension_Base::CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15)
    throw std::invalid_argument("Invalid Value for WindowBits " + std::to_string(aValue));
}

// Lowercasing covers ASCII letters only. An empty word always matches, even in empty text, where
// std::search alone would return end. For example, "Permessage-Deflate; x" contains
// "permessage-deflate".
bool TlumWSExtension_Base::ContainsNoCase(std::string_view aText, std::string_view aWord) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::search(aText.begin(), aText.end(), aWord.begin(), aWord.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != aText.end() ||
         aWord.empty();
}

// The result becomes the stream, and the old stream buffer stays behind in aResult as a spare for
// the next call. The spare is kept only when its capacity is at most 1 MiB.
void TlumWSExtension_Base::Replace(std::string& aStream, std::string& aResult) {
  aStream.swap(aResult);
  // A 64 MiB message must not stay pinned to the connection as a spare buffer.
  if (aResult.capacity() > (std::size_t{1} << 20)) {
    std::string().swap(aResult);
  } else {
    aResult.clear();
  }
}

// ---------------------------------------------------------------------------------------------

TlumWSExtensions::TlumWSExtensions()
    : FDeflateFrame(std::make_unique<TlumWSExtension_DeflateFrame>()),
      FPerMessage_Deflate(std::make_unique<TlumWSExtension_PerMessage_Deflate>()) {}

TlumWSExtensions::~TlumWSExtensions() = default;

// This recreates the extension if ReleaseUnnegotiated freed it, giving it the current mode.
TlumWSExtension_DeflateFrame& TlumWSExtensions::DeflateFrame() {
  if (!FDeflateFrame) {
    FDeflateFrame = std::make_unique<TlumWSExtension_DeflateFrame>();
    FDeflateFrame->SetMode(FMode);
  }
  return *FDeflateFrame;
}

// Once the extension is released, const queries read a shared, default-built instance, so Active()
// and Enabled() still answer without allocating.
const TlumWSExtension_DeflateFrame& TlumWSExtensions::DeflateFrame() const {
  static const TlumWSExtension_DeflateFrame kInactive;
  return FDeflateFrame ? *FDeflateFrame : kInactive;
}

TlumWSExtension_PerMessage_Deflate& TlumWSExtensions::PerMessage_Deflate() {
  if (!FPerMessage_Deflate) {
    FPerMessage_Deflate = std::make_unique<TlumWSExtension_PerMessage_Deflate>();
    FPerMessage_Deflate->SetMode(FMode);
  }
  return *FPerMessage_Deflate;
}

const TlumWSExtension_PerMessage_Deflate& TlumWSExtensions::PerMessage_Deflate() const {
  static const TlumWSExtension_PerMessage_Deflate kInactive;
  return FPerMessage_Deflate ? *FPerMessage_Deflate : kInactive;
}

// If either extension is active, both are kept.
void TlumWSExtensions::ReleaseUnnegotiated() {
  if (Compression()) return;
  FDeflateFrame.reset();
  FPerMessage_Deflate.reset();
}

void TlumWSExtensions::Assign(const TlumWSExtensions& aSource) {
  // The mode is set first so that extensions recreated by the non-const accessors below take the
  // source's mode.
  SetMode(aSource.FMode);
  DeflateFrame().Assign(aSource.DeflateFrame());
  PerMessage_Deflate().Assign(aSource.PerMessage_Deflate());
}

void TlumWSExtensions::SetMode(TwsApplicationMode aValue) {
  FMode = aValue;
  if (FDeflateFrame) FDeflateFrame->SetMode(aValue);
  if (FPerMessage_Deflate) FPerMessage_Deflate->SetMode(aValue);
}

bool TlumWSExtensions::Compression() const {
  return PerMessage_Deflate().Active() || DeflateFrame().Active();
}

std::vector<std::string> TlumWSExtensions::List() const {
  std::vector<std::string> list;
  if (PerMessage_Deflate().Active()) list.emplace_back("permessage-deflate");
  if (DeflateFrame().Active()) list.emplace_back("x-webkit-deflate-frame");
  return list;
}

void TlumWSExtensions::DecodeExtensions(std::string_view aExtensions) {
  TlumWSExtension_PerMessage_Deflate& pmd = PerMessage_Deflate();
  TlumWSExtension_DeflateFrame& df = DeflateFrame();
  // Items keep their leading spaces: the extensions search for their names anywhere.
  std::size_t begin = 0;
  for (;;) {
    // When no comma is left, npos - begin makes substr run to the end, so the last item is read
    // too.
    const std::size_t comma = aExtensions.find(',', begin);
    const std::string_view item = aExtensions.substr(begin, comma - begin);
    if (pmd.Enabled() && !pmd.Active()) pmd.SetActive(pmd.DecodeExtension(item));
    // A match stays a match: later items never switch an extension off again.
    if (df.Enabled() && !pmd.Active() && !df.Active()) df.SetActive(df.DecodeExtension(item));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  // Both at once would compress every payload twice; permessage-deflate is the standard one.
  if (pmd.Active()) df.SetActive(false);
  FExtensionNegotiated = Compression();
}

void TlumWSExtensions::WriteHeader(std::vector<std::string>& aHeader) const {
  // A client offers every enabled extension by name. A server answers only with the active ones,
  // using their negotiated header.
  if (FMode == appClient) {
    // A client offers what it is willing to use.
    if (PerMessage_Deflate().Enabled())
      aHeader.push_back("Sec-WebSocket-Extensions: " + PerMessage_Deflate().GetName());
    if (DeflateFrame().Enabled())
      aHeader.push_back("Sec-WebSocket-Extensions: " + DeflateFrame().GetName());
    return;
  }
  if (PerMessage_Deflate().Active()) aHeader.push_back(PerMessage_Deflate().GetHeaderExtension());
  if (DeflateFrame().Active()) aHeader.push_back(DeflateFrame().GetHeaderExtension());
}

bool TlumWSExtensions::IsValidRSV(std::uint8_t aByte) const {
  // A frame with no RSV bit set is always valid. RSV2, RSV3, or any RSV bit on a control frame is
  // not.
  if ((aByte & (kRSV1 | kRSV23)) == 0) return true;
  if ((aByte & kRSV23) != 0 || IsControl(aByte)) return false;
  // Under permessage-deflate, RSV1 is allowed only on a frame with a nonzero opcode. For example,
  // 0xC1 (FIN, RSV1, text) passes, but 0x40 (RSV1 on a continuation) fails.
  if (PerMessage_Deflate().Active()) return (aByte & 0x0F) != 0;  // not on a continuation
  return DeflateFrame().Active();
}

void TlumWSExtensions::DecodeHeader(std::uint8_t aByte) {
  // A ping between the frames of a compressed message must not change how it is read.
  if (IsControl(aByte)) return;
  // These use the pointers directly so a released extension is not recreated on the reader path.
  if (FPerMessage_Deflate && FPerMessage_Deflate->Active()) FPerMessage_Deflate->DecodeHeader(aByte);
  if (FDeflateFrame && FDeflateFrame->Active()) FDeflateFrame->DecodeHeader(aByte);
}

bool TlumWSExtensions::MessageCompressed() const {
  // Permessage-deflate takes precedence when both are active.
  if (PerMessage_Deflate().Active()) return PerMessage_Deflate().MessageCompressed();
  if (DeflateFrame().Active()) return DeflateFrame().MessageCompressed();
  return false;
}

// This returns true untouched when no active extension marked the message compressed. Otherwise it
// hands aLimit to the extension for the decompressed size.
bool TlumWSExtensions::ReadStream(std::string& aStream, bool aFin, std::size_t aLimit) {
  if (FPerMessage_Deflate && FPerMessage_Deflate->Active() && FPerMessage_Deflate->MessageCompressed())
    return FPerMessage_Deflate->ReadStream(aStream, aFin, aLimit);
  if (FDeflateFrame && FDeflateFrame->Active() && FDeflateFrame->MessageCompressed())
    return FDeflateFrame->ReadStream(aStream, aFin, aLimit);
  return true;
}

void TlumWSExtensions::EncodeHeader(std::uint8_t& aByte) const {
  // Control frames are never marked compressed.
  if (IsControl(aByte)) return;
  if (PerMessage_Deflate().Active()) PerMessage_Deflate().EncodeHeader(aByte);
  if (DeflateFrame().Active()) DeflateFrame().EncodeHeader(aByte);
}

void TlumWSExtensions::WriteStream(std::string& aStream, bool aFin) {
  // At most one extension compresses, with permessage-deflate preferred. With none active, the
  // stream is left as it is.
  if (FPerMessage_Deflate && FPerMessage_Deflate->Active()) {
    FPerMessage_Deflate->WriteStream(aStream, aFin);
  } else if (FDeflateFrame && FDeflateFrame->Active()) {
    FDeflateFrame->WriteStream(aStream, aFin);
  }
}

// Extensions that were released are skipped rather than recreated.
void TlumWSExtensions::ReleaseReadState() {
  if (FPerMessage_Deflate) FPerMessage_Deflate->ReleaseReadState();
  if (FDeflateFrame) FDeflateFrame->ReleaseReadState();
}

}  // namespace quillon
