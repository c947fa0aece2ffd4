#include "service/usbip/usbip_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "service/host/poll_until.h"

namespace varentad {
namespace {

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

std::string AddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

uint32_t Ipv4Of(const sockaddr* sa) {
  return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
}

// One address of a lookup, kept apart from getaddrinfo's list so that any
// number of callers can share one lookup's result.
struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::vector<Address> AddressesOf(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

// One address: a non-blocking connect finished within the deadline.
UniqueFd ConnectOne(const Address& address, const Deadline& deadline, std::string* why) {
  UniqueFd fd(
      socket(address.family, address.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol));
  const std::string where = "connect to " + AddressText(address.sa());
  if (!fd.valid()) {
    *why = ErrnoText("socket", errno);
    return UniqueFd();
  }
  if (connect(fd.get(), address.sa(), address.length) == 0) return fd;
  if (errno != EINPROGRESS) {
    *why = ErrnoText(where.c_str(), errno);
    return UniqueFd();
  }
  std::string waitWhy;
  if (!WaitFor(fd.get(), POLLOUT, deadline, &waitWhy)) {
    *why = where + ": " + waitWhy;
    return UniqueFd();
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    *why = ErrnoText(where.c_str(), error);
    return UniqueFd();
  }
  return fd;
}

std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool SetInt(int fd, int level, int name, int value, const char* what, std::string* why) {
  if (setsockopt(fd, level, name, &value, sizeof value) == 0) return true;
  *why = ErrnoText(what, errno);
  return false;
}

// A name lookup on a thread of its own: nothing can cut getaddrinfo short,
// and a resolver that never answers would otherwise hold an operation past
// its deadline and a stopping poller with it. Whoever stops waiting leaves
// the lookup to its thread.
//
// One lookup per name and port at a time: a caller that finds one under
// way waits for it instead of starting another. A name that never resolves
// would otherwise leave a new hanging thread behind at every poll.
struct Lookup {
  std::mutex mutex;
  bool finished = false;
  int rc = 0;
  int error = 0;
  std::vector<Address> addresses;
  UniqueFd done{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// By name and port. Never destroyed: a thread left hanging in getaddrinfo
// may finish after the statics of an ending process are gone.
struct LookupTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>> underWay;
};

LookupTable& Lookups() {
  static auto* table = new LookupTable();
  return *table;
}

std::string LookupError(const std::string& host, int rc, int error) {
  return "cannot resolve \"" + host +
         "\": " + (rc == EAI_SYSTEM ? std::strerror(error) : gai_strerror(rc));
}

void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& key,
               const std::string& name, const std::string& service, const addrinfo& hints) {
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  const int error = errno;
  std::vector<Address> addresses;
  if (rc == 0) {
    addresses = AddressesOf(found);
    freeaddrinfo(found);
  }
  {
    // Gone from the list first: a caller that comes now starts afresh
    // rather than joining a lookup that is over.
    LookupTable& table = Lookups();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.underWay.find(key);
    if (it != table.underWay.end() && it->second == lookup) table.underWay.erase(it);
  }
  std::lock_guard<std::mutex> lock(lookup->mutex);
  lookup->finished = true;
  lookup->rc = rc;
  lookup->error = error;
  lookup->addresses = std::move(addresses);
  const uint64_t one = 1;
  if (write(lookup->done.get(), &one, sizeof one) < 0) {
    // The waiters then see finished at their deadline.
  }
}

// The lookup under way for the name and port, or a new one started.
std::shared_ptr<Lookup> JoinOrStart(const std::string& name, const std::string& service,
                                    const addrinfo& hints, std::string* why) {
  const std::string key = name + '\n' + service;
  LookupTable& table = Lookups();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.underWay.find(key);
  if (it != table.underWay.end()) return it->second;
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done.valid()) {
    *why = ErrnoText("eventfd", errno);
    return nullptr;
  }
  try {
    std::thread([lookup, key, name, service, hints] {
      RunLookup(lookup, key, name, service, hints);
    }).detach();
  } catch (const std::system_error& e) {
    *why = std::string("cannot start a name lookup: ") + e.what();
    return nullptr;
  }
  table.underWay[key] = lookup;
  return lookup;
}

bool Resolve(const std::string& host, uint16_t port, const Deadline& deadline,
             std::vector<Address>* addresses, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string name = Unbracketed(host);
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  // An address needs no lookup and no thread.
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &list) == 0) {
    *addresses = AddressesOf(list);
    freeaddrinfo(list);
    return true;
  }
  hints.ai_flags = AI_NUMERICSERV;
  const std::shared_ptr<Lookup> lookup = JoinOrStart(name, service, hints, why);
  if (!lookup) return false;
  std::string waitWhy;
  const bool woke = WaitFor(lookup->done.get(), POLLIN, deadline, &waitWhy);
  std::lock_guard<std::mutex> lock(lookup->mutex);
  if (!lookup->finished) {
    *why = "cannot resolve \"" + host + "\": " + (woke ? "no answer" : waitWhy);
    return false;
  }
  if (lookup->rc != 0) {
    *why = LookupError(host, lookup->rc, lookup->error);
    return false;
  }
  *addresses = lookup->addresses;
  return true;
}

}  // namespace

Deadline::Deadline(uint32_t ms, int cancel)
    : timeoutMs(ms),
      cancelFd(cancel),
      end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}

int Deadline::RemainingMs() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool WaitFor(int fd, short events, const Deadline& deadline, std::string* why) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {deadline.cancelFd, POLLIN, 0}};
    if (deadline.RemainingMs() == 0) {
      *why = "timed out after " + std::to_string(deadline.timeoutMs) + " ms";
      return false;
    }
    const int n = PollUntil(fds, deadline.cancelFd >= 0 ? 2 : 1, deadline.end);
    if (n < 0) {
      *why = ErrnoText("poll", errno);
      return false;
    }
    if (deadline.cancelFd >= 0 && (fds[1].revents & POLLIN)) {
      *why = "cancelled";
      return false;
    }
    // Errors and hang-ups show as readiness: the read or write that
    // follows reports them.
    if (fds[0].revents != 0) return true;
  }
}

UniqueFd ConnectTcp(const std::string& host, uint16_t port, const Deadline& deadline,
                    uint32_t* ipv4, std::string* why) {
  *ipv4 = 0;
  std::vector<Address> candidates;
  if (!Resolve(host, port, deadline, &candidates, why)) return UniqueFd();
  for (const Address& a : candidates) {
    if (a.family == AF_INET) {
      *ipv4 = Ipv4Of(a.sa());
      break;
    }
  }
  UniqueFd fd;
  *why = "no address for \"" + host + "\"";
  for (size_t i = 0; i < candidates.size() && !fd.valid(); ++i) {
    // Each address gets an even share of the time left, so one that drops
    // packets (an IPv6 route that goes nowhere, say) leaves the next one
    // time to answer.
    const size_t left = candidates.size() - i;
    const int share = deadline.RemainingMs() / static_cast<int>(left);
    if (share == 0) {
      if (i == 0) *why = "connect: timed out after " + std::to_string(deadline.timeoutMs) + " ms";
      break;
    }
    const Deadline attempt(static_cast<uint32_t>(share), deadline.cancelFd);
    fd = ConnectOne(candidates[i], left == 1 ? deadline : attempt, why);
    if (fd.valid() && candidates[i].family == AF_INET) *ipv4 = Ipv4Of(candidates[i].sa());
  }
  // What the addresses before failed with is no reason once one answered.
  if (fd.valid()) why->clear();
  return fd;
}

bool TcpChannel::Read(void* data, uint32_t count) {
  uint8_t* at = static_cast<uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = recv(fd_, at, count, MSG_DONTWAIT);
    if (n > 0) {
      at += n;
      count -= static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0) {
      failure_ = "connection closed by the server";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failure_ = ErrnoText("receive", errno);
      return false;
    }
    if (!WaitFor(fd_, POLLIN, deadline_, &failure_)) return false;
  }
  return true;
}

bool TcpChannel::Write(const void* data, uint32_t count) {
  const uint8_t* at = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = send(fd_, at, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at += n;
      count -= static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure_ = ErrnoText("send", errno);
      return false;
    }
    if (!WaitFor(fd_, POLLOUT, deadline_, &failure_)) return false;
  }
  return true;
}

bool PrepareForHandover(int fd, const KeepAlive& k, std::string* why) {
  if (!SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY", why) ||
      !SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE", why) ||
      !SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, k.idleS, "TCP_KEEPIDLE", why) ||
      !SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, k.intervalS, "TCP_KEEPINTVL", why) ||
      !SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, k.count, "TCP_KEEPCNT", why) ||
      !SetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(k.userTimeoutMs),
              "TCP_USER_TIMEOUT", why)) {
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    *why = ErrnoText("fcntl", errno);
    return false;
  }
  return true;
}

}  // namespace varentad
