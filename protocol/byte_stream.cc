/*
 * Read and Take advance the same position through input and may be mixed; Write only grows output,
 * so the two directions never affect each other.
 */
#include "protocol/byte_stream.h"

#include <cstring>

#include "platform/platform.h"

MemoryChannel::MemoryChannel(std::vector<uint8_t> in) : input(std::move(in)) {}

bool MemoryChannel::Read(void* data, uint32_t count) {
  if (input.size() - readPos < count) {
    // With 10 bytes in and readPos at 8, a Read of 4 fails and drops the last two, so later
    // non-empty reads fail as well.
    readPos = input.size();
    plat::SetLastError(plat::kErrorBrokenPipe);
    return false;
  }
  if (count != 0) std::memcpy(data, input.data() + readPos, count);
  readPos += count;
  return true;
}

const uint8_t* MemoryChannel::Take(uint32_t count) {
  if (input.size() - readPos < count || count == 0) return nullptr;
  const uint8_t* at = input.data() + readPos;
  readPos += count;
  return at;
}

bool MemoryChannel::Write(const void* data, uint32_t count) {
  if (writeLimit - output.size() < count) {
    plat::SetLastError(plat::kErrorNoData);
    return false;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  output.insert(output.end(), bytes, bytes + count);
  return true;
}
