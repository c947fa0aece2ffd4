/*
 * Moves exactly the requested number of bytes over a pipe handle by repeating partial reads or
 * writes; a count of zero succeeds without touching the pipe.
 */
#include "tests/peer/handle_channel.h"

namespace peer {

bool HandleChannel::Read(void* data, uint32_t count) {
  uint8_t* bytes = static_cast<uint8_t*>(data);
  while (count > 0) {
    uint32_t done = 0;
    if (!plat::ReadFile(handle_, bytes, count, &done)) return false;
    if (done == 0) {  // end of stream
      plat::SetLastError(plat::kErrorBrokenPipe);
      return false;
    }
    bytes += done;
    count -= done;
  }
  return true;
}

bool HandleChannel::Write(const void* data, uint32_t count) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (count > 0) {
    uint32_t done = 0;
    // A write that moves nothing counts as a failure, or the loop could spin forever.
    if (!plat::WriteFile(handle_, bytes, count, &done) || done == 0) return false;
    bytes += done;
    count -= done;
  }
  return true;
}

}  // namespace peer
