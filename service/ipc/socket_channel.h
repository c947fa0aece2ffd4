// A client's accepted socket as a request channel. After the connection is
// accepted, and again after each reply the service sends, the client has the
// read time-out to send the whole of what comes next, so a client that
// stalls or trickles cannot hold a worker for longer. Replies are gathered
// and sent by Flush; no write raises SIGPIPE.
#ifndef VARENTA_SERVICE_IPC_SOCKET_CHANNEL_H
#define VARENTA_SERVICE_IPC_SOCKET_CHANNEL_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "service/ipc/request_channel.h"

namespace varentad {

class SocketChannel : public RequestChannel {
 public:
  SocketChannel(int fd, uint32_t timeoutMs);
  bool Read(void* data, uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;
  bool Flush() override;

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point readDeadline_;
  std::vector<uint8_t> pending_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_SOCKET_CHANNEL_H
