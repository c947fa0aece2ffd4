// One client's connection as the handlers see it: the codec's byte channel,
// with replies gathered until Flush sends them.
#ifndef VARENTA_SERVICE_IPC_REQUEST_CHANNEL_H
#define VARENTA_SERVICE_IPC_REQUEST_CHANNEL_H

#include <sys/types.h>

#include <cstdint>

#include "protocol/byte_stream.h"

namespace varentad {

class RequestChannel : public ByteChannel {
 public:
  // Sends what the writes gathered; false (with the platform's error set)
  // when the client is gone or stalls.
  virtual bool Flush() = 0;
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
