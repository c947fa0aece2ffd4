// TCP for the USB/IP sessions: a connect with a time-out to a host name or
// address (IPv4 or IPv6), exact reads and writes under one deadline, and the
// options that a socket handed to the kernel needs.
//
// Time-outs are kept with poll on a non-blocking socket, never with
// SO_RCVTIMEO: the socket of an import goes on to vhci, which would take a
// receive time-out left on it for a broken connection.
#ifndef VARENTA_SERVICE_USBIP_USBIP_SOCKET_H
#define VARENTA_SERVICE_USBIP_USBIP_SOCKET_H

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/posix/unique_fd.h"
#include "protocol/byte_stream.h"

namespace varentad {

using plat::posix::UniqueFd;

// The end of an operation, and a descriptor that cuts it short when it
// becomes readable (an eventfd that a stopping poller writes), or -1.
struct Deadline {
  Deadline(uint32_t timeoutMs, int cancelFd = -1);
  // Milliseconds left, 0 when passed.
  int RemainingMs() const;
  uint32_t timeoutMs;
  int cancelFd;
  std::chrono::steady_clock::time_point end;
};

// Waits until fd has `events` (POLLIN or POLLOUT). Returns false with a
// reason ("timed out after N ms", "cancelled", an error) otherwise.
bool WaitFor(int fd, short events, const Deadline& deadline, std::string* why);

// Resolves host (a name, a dotted IPv4 address or an IPv6 address, with or
// without brackets) and connects to the first of its addresses that
// answers, each address tried in turn with an even share of the time left. The socket is
// non-blocking and close-on-exec. *ipv4 receives the host's IPv4 address in network byte order (the
// one connected to when it is IPv4, else the first one resolved; 0 when it has none), also when the
// connect fails.
UniqueFd ConnectTcp(const std::string& host, uint16_t port, const Deadline& deadline,
                    uint32_t* ipv4, std::string* why);

// Exact reads and writes on a connected non-blocking socket, all under one
// deadline. After a failure, failure() says why.
class TcpChannel : public ByteChannel {
 public:
  TcpChannel(int fd, const Deadline& deadline) : fd_(fd), deadline_(deadline) {}
  bool Read(void* data, uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;
  const std::string& failure() const { return failure_; }

 private:
  int fd_;
  const Deadline& deadline_;
  std::string failure_;
};

// How a socket handed to the kernel notices a peer that went away: TCP
// keep-alive probes after idleS seconds of silence, every intervalS
// seconds, count of them; and unacknowledged data given up after
// userTimeoutMs. Together about 20 s, so a device is noticed lost and
// reconnected soon after a network drop, while a short glitch survives.
struct KeepAlive {
  int idleS = 10;
  int intervalS = 3;
  int count = 3;
  unsigned userTimeoutMs = 20000;
};

// TCP_NODELAY (URBs are small and latency-bound), the keep-alive above and
// blocking mode again, as the kernel expects a socket it is given.
bool PrepareForHandover(int fd, const KeepAlive& keepAlive, std::string* why);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_USBIP_SOCKET_H
