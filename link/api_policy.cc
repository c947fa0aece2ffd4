// The device policy requests of CApiIface: each reads or replaces a whole
// policy on a pipe connection of its own, without the cache's lock.
#include "link/api_iface.h"
#include "link/pipe_channel.h"
#include "link/user_iface.h"
#include "protocol/policy_exchange.h"

int32_t CApiIface::GetDevicePolicy(uint8_t side, uint8_t* modeOut, PolicyRule* rules,
                                   uint32_t* size) {
  return Finish([&] {
    policy::CheckReadArguments(modeOut, rules, size);
    CUserIface conn;
    OpenConnection(conn, policy::kLineReadConnect);
    PipeChannel channel(conn);
    policy::ReadPolicy(channel, side, modeOut, rules, size);
  });
}

int32_t CApiIface::SetDevicePolicy(uint8_t side, uint8_t mode, const PolicyRule* rules,
                                   uint32_t size) {
  return Finish([&] {
    const uint32_t count = policy::CheckWriteArguments(rules, size);
    CUserIface conn;
    OpenConnection(conn, policy::kLineWriteConnect);
    PipeChannel channel(conn);
    policy::WritePolicy(channel, side, mode, rules, count);
  });
}
