// A connected pipe handle as a channel of whole fields: the platform's
// reads and writes may move a field in pieces, and this joins them.
#ifndef VARENTA_TESTS_PEER_HANDLE_CHANNEL_H
#define VARENTA_TESTS_PEER_HANDLE_CHANNEL_H

#include "platform/platform.h"
#include "protocol/byte_stream.h"

namespace peer {

class HandleChannel : public ByteChannel {
 public:
  explicit HandleChannel(plat::Handle handle) : handle_(handle) {}
  bool Read(void* data, uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;

 private:
  plat::Handle handle_;
};

}  // namespace peer

#endif  // VARENTA_TESTS_PEER_HANDLE_CHANNEL_H
