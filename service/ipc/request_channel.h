// One client's connection as the handlers see it: the codec's byte channel,
// with replies gathered until Flush sends them.
#ifndef VARENTA_SERVICE_IPC_REQUEST_CHANNEL_H
#define VARENTA_SERVICE_IPC_REQUEST_CHANNEL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/byte_stream.h"

namespace varentad {

// Reply bytes that several connections may send at once (a large policy's
// rules): one copy however many clients are reading it.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class RequestChannel : public ByteChannel {
 public:
  // Sends what the writes gathered; false (with the platform's error set)
  // when the client is gone or stalls.
  virtual bool Flush() = 0;

  // Appends bytes to the reply without copying them where the channel can.
  virtual bool WriteShared(const SharedBytes& bytes) {
    return bytes->empty() || Write(bytes->data(), static_cast<uint32_t>(bytes->size()));
  }

  // The rest of an exchange that waits for the client: once the reply so
  // far is out and `count` more bytes have come, `next` reads them from the
  // channel and writes the rest of the reply. next must be quick: where
  // connections are served by an event loop it runs there. It throws as a
  // handler does. Here, for a channel that may wait, it runs at once.
  virtual void Continue(uint32_t count, std::function<void(RequestChannel&)> next);

  // The reply of a request that waits for something done elsewhere (its
  // change's save): called once, from any thread, with what writes the
  // whole reply. Empty for a channel that cannot wait so; the handler then
  // waits itself.
  using Finish = std::function<void(const std::function<void(RequestChannel&)>& write)>;
  // Called at most once, before anything of the reply is written; the
  // thread serving the request is free as soon as it returns.
  virtual Finish Defer() { return nullptr; }
};

// Who is asking, from the connection's peer credentials.
struct Caller {
  pid_t pid = 0;
  uid_t uid = 0;
  // root or a member of the service's group: may change the configuration.
  bool mayChange = false;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_REQUEST_CHANNEL_H
