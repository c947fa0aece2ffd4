#include "service/ipc/request_channel.h"

#include "protocol/pipe/service/service_wire.h"

namespace varentad {

// next by value, as the interface has it: the buffered channel keeps it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void RequestChannel::Continue(uint32_t count, std::function<void(RequestChannel&)> next) {
  static_cast<void>(count);
  if (!Flush()) throw MalformedRequest("the client left before the rest of the exchange");
  next(*this);
}

}  // namespace varentad
