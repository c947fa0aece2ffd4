// Times single requests to whatever serves the pipe, from the client's
// side: each on its own connection (connect, handshake, the command, the
// whole reply up to the server's close), as the shell makes them. Written
// straight to POSIX, as bench/floor_list.cc is, so that the client adds as
// little as it can to what is measured.
//
//     request_timer --command 0x1002 --count N [--seconds S] [--save FILE]
//     request_timer --set-flags SERVER --count N [--seconds S]
//
// Prints each request's wall time in nanoseconds, one a line; --save keeps
// the last reply's bytes (the pipe directory from VARENTA_PIPE_DIR).
// --set-flags makes each request a change that is really one: the
// server's flags turn 2 and 0 by turns, and each reply must be the status
// of success. --seconds stops early once that much time has gone.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "protocol/pipe/codes.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "request_timer: %s: %s\n", what, errno ? std::strerror(errno) : "bad reply");
  std::exit(1);
}

long long Now() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void WriteAll(int fd, const uint8_t* at, size_t size) {
  while (size != 0) {
    const ssize_t sent = ::write(fd, at, size);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) Die("write");
    at += sent;
    size -= static_cast<size_t>(sent);
  }
}

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// One request with its argument words; the reply's bytes are left in reply.
void Request(const sockaddr_un& address, uint32_t command, const std::vector<uint32_t>& args,
             std::vector<uint8_t>* reply) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
    Die("connect");
  std::vector<uint8_t> words(12 + 4 * args.size());
  Put32(words.data(), 3);
  WriteAll(fd, words.data(), 4);
  uint8_t asked[4];
  for (size_t got = 0; got < 4;) {
    const ssize_t n = ::read(fd, asked + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("handshake");
    got += static_cast<size_t>(n);
  }
  if (asked[0] != 3 || asked[1] != 0 || asked[2] != 0 || asked[3] != 0) Die("handshake word");
  Put32(words.data(), static_cast<uint32_t>(::getsid(0)));
  Put32(words.data() + 4, static_cast<uint32_t>(::getpid()));
  Put32(words.data() + 8, command);
  for (size_t i = 0; i < args.size(); ++i) Put32(words.data() + 12 + 4 * i, args[i]);
  WriteAll(fd, words.data(), words.size());
  size_t size = 0;
  for (;;) {
    if (reply->size() - size < 65536) reply->resize(reply->size() * 2 + 65536);
    const ssize_t n = ::read(fd, reply->data() + size, reply->size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read");
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  reply->resize(size);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t command = 0;
  uint32_t flagsServer = 0;
  long count = 0;
  double seconds = 0;
  const char* save = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--command") == 0) command = std::strtoul(argv[i + 1], nullptr, 0);
    else if (std::strcmp(argv[i], "--set-flags") == 0)
      flagsServer = std::strtoul(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--count") == 0) count = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--save") == 0) save = argv[i + 1];
  }
  if (flagsServer != 0) command = kCommandSetFlags;
  if (command == 0 || count <= 0 || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: request_timer --command CODE | --set-flags SERVER --count N "
                 "[--seconds S] [--save FILE]\n");
    return 2;
  }
  const char* dir = std::getenv("VARENTA_PIPE_DIR");
  if (dir == nullptr || *dir == '\0') dir = "/run/varenta";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir, kServicePipeSocketName);
  std::vector<uint8_t> reply;
  std::vector<long long> times;
  times.reserve(static_cast<size_t>(count));
  const long long until = seconds > 0 ? Now() + static_cast<long long>(seconds * 1e9) : 0;
  for (long i = 0; i < count && (until == 0 || Now() < until); ++i) {
    std::vector<uint32_t> args;
    if (flagsServer != 0) args = {flagsServer, 0, (i & 1) == 0 ? 2u : 0u};
    const long long start = Now();
    Request(address, command, args, &reply);
    times.push_back(Now() - start);
    if (flagsServer != 0 &&
        (reply.size() != 4 || reply[0] != 1 || reply[1] != 0 || reply[2] != 0 || reply[3] != 0)) {
      errno = 0;
      Die("the change's status");
    }
  }
  for (long long t : times) std::printf("%lld\n", t);
  if (save != nullptr) {
    FILE* f = std::fopen(save, "wb");
    if (f == nullptr || std::fwrite(reply.data(), 1, reply.size(), f) != reply.size()) Die("save");
    std::fclose(f);
  }
  return 0;
}
