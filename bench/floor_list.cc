// The floor that whole -list runs are measured against: the least a client
// can do for the same listing. It makes the same three requests as the
// shell (version, readiness, snapshot), each on its own connection with the
// pipe handshake, reads the whole snapshot, and writes exactly as many bytes
// to standard output as the shell's listing has, in large blocks.
//
// It is deliberately plain POSIX and C-like: no platform layer (only the
// pipe's numbers, from their header), no error records, no cache, no enumeration records. What it
// writes is built from the snapshot's texts (so the texts are really touched) and padded or cut to
// the byte count given; only the count, not the bytes, matches the shell's listing.
//
//     floor_list --bytes N      (the pipe directory from VARENTA_PIPE_DIR)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/pipe/codes.h"

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kWriteBlock = 64 * 1024;
constexpr uint32_t kMaxText = 1024;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "floor_list: %s: %s\n", what, errno ? std::strerror(errno) : "bad reply");
  std::exit(1);
}

// One connection's reply, read in large blocks.
struct Reader {
  int fd = -1;
  uint8_t buffer[kReadBlock];
  size_t begin = 0;
  size_t end = 0;

  // Makes n bytes (n <= kReadBlock) available from buffer + begin.
  const uint8_t* Need(size_t n) {
    if (end - begin < n) {
      std::memmove(buffer, buffer + begin, end - begin);
      end -= begin;
      begin = 0;
      while (end < n) {
        const ssize_t got = ::read(fd, buffer + end, sizeof buffer - end);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) Die("read");
        end += static_cast<size_t>(got);
      }
    }
    const uint8_t* at = buffer + begin;
    begin += n;
    return at;
  }

  uint32_t U32() {
    const uint8_t* p = Need(4);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  void Skip(size_t n) { Need(n); }
};

Reader reader;

void WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size != 0) {
    const ssize_t sent = ::write(fd, at, size);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) Die("write");
    at += sent;
    size -= static_cast<size_t>(sent);
  }
}

void WriteU32(int fd, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  WriteAll(fd, bytes, 4);
}

// Connects, runs the handshake and sends the command; the reply is then
// read through `reader`.
void Request(uint32_t command) {
  if (reader.fd >= 0) ::close(reader.fd);
  reader.begin = reader.end = 0;
  const char* dir = std::getenv("VARENTA_PIPE_DIR");
  if (dir == nullptr || *dir == '\0') dir = "/run/varenta";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir, kServicePipeSocketName);
  reader.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (reader.fd < 0) Die("socket");
  if (::connect(reader.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
    Die("connect");
  WriteU32(reader.fd, 3);
  const uint32_t asked = reader.U32();
  if (asked & ~3u) Die("handshake");
  if (asked & 1) WriteU32(reader.fd, static_cast<uint32_t>(::getsid(0)));
  if (asked & 2) WriteU32(reader.fd, static_cast<uint32_t>(::getpid()));
  WriteU32(reader.fd, command);
}

// The output, built from the snapshot's texts.
char* out;
size_t outSize;
size_t outCap;

void Put(const uint8_t* data, size_t size) {
  if (outSize + size > outCap) return;
  std::memcpy(out + outSize, data, size);
  outSize += size;
}

void Text() {
  const uint32_t length = reader.U32();
  if (length > kMaxText) Die("text length");
  const uint8_t* text = reader.Need(length);
  Put(text, length);
  Put(reinterpret_cast<const uint8_t*>("\n"), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--bytes") != 0) {
    std::fprintf(stderr, "usage: floor_list --bytes N\n");
    return 2;
  }
  outCap = std::strtoul(argv[2], nullptr, 10);
  out = static_cast<char*>(std::malloc(outCap + 1));
  if (out == nullptr) Die("malloc");

  Request(kCommandVersion);
  if (reader.U32() != kServiceVersionWord) Die("version");
  const uint32_t versionLength = reader.U32();
  if (versionLength > 255) Die("version text");
  reader.Skip(versionLength);

  Request(kCommandReadiness);
  if (reader.U32() == 0) Die("readiness status");
  if (reader.U32() < kReadinessServing) Die("readiness");

  Request(kCommandSnapshot);
  const uint32_t servers = reader.U32();
  for (uint32_t i = 0; i < servers; ++i) {
    reader.Skip(12);  // id, state, aux1
    Text();           // address
    reader.Skip(18);  // ip, port, aux2, flags, aux3
  }
  const uint32_t devices = reader.U32();
  for (uint32_t i = 0; i < devices; ++i) {
    reader.Skip(24 + 4 + 6 + 3);  // six words, four bytes, ids, class codes
    for (int t = 0; t < 5; ++t) Text();
  }
  const uint32_t extras = reader.U32();
  for (uint32_t i = 0; i < extras; ++i) {
    reader.Skip(12);
    Text();
  }
  ::close(reader.fd);

  // Pad with the texts again until the count is reached.
  const size_t built = outSize;
  while (built != 0 && outSize < outCap) {
    const size_t take = outCap - outSize < built ? outCap - outSize : built;
    std::memcpy(out + outSize, out, take);
    outSize += take;
  }
  std::memset(out + outSize, '.', outCap - outSize);
  for (size_t at = 0; at < outCap; at += kWriteBlock) {
    WriteAll(1, out + at, outCap - at < kWriteBlock ? outCap - at : kWriteBlock);
  }
  return 0;
}
