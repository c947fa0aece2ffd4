// A request read whole before it is served: the handler decodes it from
// memory and its reply is gathered for the pipe server's event loop to
// send, so no worker ever waits for the client.
#ifndef VARENTA_SERVICE_IPC_BUFFERED_CHANNEL_H
#define VARENTA_SERVICE_IPC_BUFFERED_CHANNEL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "service/ipc/request_channel.h"

namespace varentad {

class BufferedChannel : public RequestChannel {
 public:
  // Where a deferred reply goes once it is written, from any thread.
  using Late = std::function<void(std::deque<SharedBytes> reply)>;
  // Called on the serving thread when the handler defers its reply: what
  // the reply will need from the connection is taken then.
  using Deferring = std::function<Late()>;

  // Without deferring, no reply is deferred.
  explicit BufferedChannel(std::vector<uint8_t> input, Deferring deferring = nullptr);

  // Reading past the request fails with the broken-pipe error, as a client
  // that stopped sending would.
  bool Read(void* data, uint32_t count) override;
  const uint8_t* Take(uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;
  bool WriteShared(const SharedBytes& bytes) override;
  // The reply goes out once the request has been served.
  bool Flush() override { return true; }
  void Continue(uint32_t count, std::function<void(RequestChannel&)> next) override;
  Finish Defer() override;
  // Whether the reply comes later, from another thread, rather than from
  // here.
  bool deferred() const { return deferred_; }

  // The reply in the order written, and what waits for more of the client.
  std::deque<SharedBytes> TakeReply();
  uint32_t continueBytes() const { return continueBytes_; }
  std::function<void(RequestChannel&)> TakeContinuation() { return std::move(next_); }
  size_t inputSize() const { return input_.size(); }

 private:
  void Seal();

  std::vector<uint8_t> input_;
  size_t readPos_ = 0;
  std::vector<uint8_t> pending_;
  std::deque<SharedBytes> reply_;
  uint32_t continueBytes_ = 0;
  std::function<void(RequestChannel&)> next_;
  Deferring deferring_;
  bool deferred_ = false;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_BUFFERED_CHANNEL_H
