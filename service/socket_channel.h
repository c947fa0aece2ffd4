// A client's accepted socket as a request channel: every read waits at
// most the read time-out, replies are gathered and sent by Flush, and no
// write raises SIGPIPE.
#ifndef VARENTA_SERVICE_SOCKET_CHANNEL_H
#define VARENTA_SERVICE_SOCKET_CHANNEL_H

#include <cstdint>
#include <vector>

#include "service/request_channel.h"

namespace varentad {

class SocketChannel : public RequestChannel {
 public:
  SocketChannel(int fd, uint32_t timeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {}
  bool Read(void* data, uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;
  bool Flush() override;

 private:
  int fd_;
  uint32_t timeoutMs_;
  std::vector<uint8_t> pending_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_SOCKET_CHANNEL_H
