// Dotted IPv4 text through Winsock's inet_ntoa.
#include <cstdio>
#include <cstring>

#include "platform/win32/win32_api.h"

namespace plat {

namespace {

// inet_ntoa may refuse (it returns null) where Winsock is not set up; the
// text is the same four numbers either way.
void FormatBytes(uint32_t networkOrderAddress, char* out) {
  unsigned char b[4];
  std::memcpy(b, &networkOrderAddress, sizeof b);
  std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace

void FormatIpv4(uint32_t networkOrderAddress, char* out) {
  in_addr address{};
  address.s_addr = networkOrderAddress;
  const char* text = ::inet_ntoa(address);
  if (text == nullptr || std::strlen(text) > 15) {
    FormatBytes(networkOrderAddress, out);
    return;
  }
  std::memcpy(out, text, std::strlen(text) + 1);
}

}  // namespace plat
