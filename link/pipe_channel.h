// A pipe connection seen as the wire codec's byte channel.
#ifndef VARENTA_LINK_PIPE_CHANNEL_H
#define VARENTA_LINK_PIPE_CHANNEL_H

#include "link/user_iface.h"
#include "protocol/byte_stream.h"

// Passes calls unchanged to a borrowed CUserIface, which must outlive the channel. A pointer from
// Take points into the connection's read-ahead, so use it before the next Read can overwrite it.
class PipeChannel : public ByteChannel {
 public:
  explicit PipeChannel(CUserIface& conn) : conn_(conn) {}
  bool Read(void* data, uint32_t count) override { return conn_.Read(data, count); }
  const uint8_t* Take(uint32_t count) override { return conn_.Take(count); }
  bool Write(const void* data, uint32_t count) override { return conn_.Write(data, count); }

 private:
  CUserIface& conn_;
};

#endif  // VARENTA_LINK_PIPE_CHANNEL_H
