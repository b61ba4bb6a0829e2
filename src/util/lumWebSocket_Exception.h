// TlumWSException, the error every layer of the library raises, and CheckError, the one gate
// through which the host passes the Win32 result codes it tests. Not an error catalogue: the
// message is the text the operating system gives for a code, or the caller's own text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillon {

class TlumWSException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 0 passes; any other code raises TlumWSException with the system's text for that code.
void CheckError(std::uint32_t aCode);

}  // namespace quillon
