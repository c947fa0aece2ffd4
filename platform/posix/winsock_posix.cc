// inet_ntoa: an IPv4 address in dotted decimal form.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace plat {

void FormatIpv4(uint32_t networkOrderAddress, char* out) {
  if (out == nullptr) return;
  unsigned char bytes[4];
  std::memcpy(bytes, &networkOrderAddress, sizeof bytes);
  std::snprintf(out, 16, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace plat
