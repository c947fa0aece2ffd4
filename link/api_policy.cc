// The device policy requests of CApiIface: each reads or replaces a whole
// policy on a pipe connection of its own, without the cache's lock.
#include "link/api_iface.h"
#include "protocol/pipe/client/policy_exchange.h"

int32_t CApiIface::GetDevicePolicy(uint8_t side, uint8_t* modeOut, PolicyRule* rules,
                                   uint32_t* size) {
  return Finish([&] {
    policy::CheckReadArguments(modeOut, rules, size);
    OverConnection(policy::kLineReadConnect, [&](ByteChannel& channel) {
      policy::ReadPolicy(channel, side, modeOut, rules, size);
    });
  });
}

int32_t CApiIface::SetDevicePolicy(uint8_t side, uint8_t mode, const PolicyRule* rules,
                                   uint32_t size) {
  return Finish([&] {
    const uint32_t count = policy::CheckWriteArguments(rules, size);
    OverConnection(policy::kLineWriteConnect, [&](ByteChannel& channel) {
      policy::WritePolicy(channel, side, mode, rules, count);
    });
  });
}
