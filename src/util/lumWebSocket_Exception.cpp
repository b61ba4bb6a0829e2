/*
 * Turns a nonzero Win32 result code into a TlumWSException carrying the system's message for that
 * code.
 */
#include "util/lumWebSocket_Exception.h"

#include "platform/win32/SysErrorMessage.h"
#include "platform/win32/Win32Types.h"

namespace quillon {

void CheckError(std::uint32_t aCode) {
  if (aCode != NO_ERROR) throw TlumWSException(platform::SysErrorMessage(aCode));
}

}  // namespace quillon
