// The floor that the service's replies are measured against: the least a
// server of the pipe can do for the shell's three listing requests. One
// thread takes one connection at a time and does what the service does
// before it serves anything: the peer credentials with the groups, the
// offer word, the identity words checked against the credentials and the
// caller's session, the group check. Then it answers the version and the
// readiness requests, and the snapshot with bytes read once from a file
// (kept as a client received them from the service), in one write.
// A flags change (0x3004) is answered with success after its three words;
// with --save-dir, only after a durable save of a --save-bytes file there
// (as bench/save_floor does one), so the changes' floor with and without
// the disk can be told apart.
//
// Plain POSIX and C-like, as bench/floor_list.cc is: no platform layer (only
// the pipe's numbers, from their header), no error records, no logging. Any other command closes
// the connection.
//
//     floor_server --pipe-dir DIR --snapshot FILE [--group GID]
//                  [--save-dir DIR --save-bytes N]
//
// It runs until killed; the socket exists once it accepts.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/pipe/codes.h"

namespace {

constexpr uint32_t kOfferWord = 3;
constexpr int kMaxGroups = 256;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "floor_server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool ReadAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size != 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size != 0) {
    const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void Put32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

bool Read32(int fd, uint32_t* value) {
  uint8_t b[4];
  if (!ReadAll(fd, b, 4)) return false;
  *value = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

bool Write32(int fd, uint32_t value) {
  uint8_t b[4];
  Put32(b, value);
  return WriteAll(fd, b, 4);
}

char* snapshot;
size_t snapshotSize;
gid_t group;
const char* saveDir;
char* saveData;
size_t saveSize;
long saves;

// The durable save a change costs at least: write, fsync, rename, fsync
// the folder.
void Save() {
  char path[4096], temp[4096];
  std::snprintf(path, sizeof path, "%s/floor.json", saveDir);
  std::snprintf(temp, sizeof temp, "%s/floor.json.new", saveDir);
  saveData[saves++ % (saveSize ? saveSize : 1)] ^= 1;
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open");
  for (size_t done = 0; done < saveSize;) {
    const ssize_t n = ::write(fd, saveData + done, saveSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) Die("fsync");
  if (::rename(temp, path) != 0) Die("rename");
  const int dirFd = ::open(saveDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || ::fsync(dirFd) != 0) Die("fsync the folder");
  ::close(dirFd);
}

void LoadSnapshot(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) Die("snapshot file");
  std::fseek(f, 0, SEEK_END);
  snapshotSize = static_cast<size_t>(std::ftell(f));
  std::fseek(f, 0, SEEK_SET);
  snapshot = static_cast<char*>(std::malloc(snapshotSize + 1));
  if (snapshot == nullptr || std::fread(snapshot, 1, snapshotSize, f) != snapshotSize) {
    Die("reading the snapshot");
  }
  std::fclose(f);
}

// The connection's caller as the service judges it; false: refused.
bool PeerChecked(int fd, bool* mayChange) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  gid_t groups[kMaxGroups];
  socklen_t bytes = sizeof groups;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &bytes) != 0) return false;
  bool member = cred.uid == 0 || cred.gid == group;
  for (size_t i = 0; i < bytes / sizeof(gid_t); ++i) member |= groups[i] == group;
  *mayChange = member;

  uint32_t offer;
  if (!Read32(fd, &offer) || offer != kOfferWord) return false;
  if (!Write32(fd, kOfferWord)) return false;
  uint32_t session, process;
  if (!Read32(fd, &session) || !Read32(fd, &process)) return false;
  const pid_t actual = ::getsid(cred.pid);
  return static_cast<pid_t>(process) == cred.pid && actual >= 0 &&
         static_cast<pid_t>(session) == actual;
}

void Serve(int fd) {
  bool mayChange = false;
  if (!PeerChecked(fd, &mayChange)) return;
  uint32_t command;
  if (!Read32(fd, &command)) return;
  uint8_t reply[4 + 4 + sizeof kServiceVersionText];
  switch (command) {
    case kCommandVersion:
      Put32(reply, kServiceVersionWord);
      Put32(reply + 4, sizeof kServiceVersionText - 1);
      std::memcpy(reply + 8, kServiceVersionText, sizeof kServiceVersionText - 1);
      WriteAll(fd, reply, 8 + sizeof kServiceVersionText - 1);
      return;
    case kCommandReadiness:
      Put32(reply, 1);
      Put32(reply + 4, kReadinessServing);
      WriteAll(fd, reply, 8);
      return;
    case kCommandSnapshot: WriteAll(fd, snapshot, snapshotSize); return;
    case kCommandSetFlags: {
      uint32_t server, mask, flags;
      if (!mayChange || !Read32(fd, &server) || !Read32(fd, &mask) || !Read32(fd, &flags)) return;
      if (saveDir != nullptr) Save();
      Write32(fd, 1);
      return;
    }
    default: return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  const char* snapshotPath = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pipe-dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--snapshot") == 0) snapshotPath = argv[i + 1];
    else if (std::strcmp(argv[i], "--group") == 0)
      group = static_cast<gid_t>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--save-dir") == 0) saveDir = argv[i + 1];
    else if (std::strcmp(argv[i], "--save-bytes") == 0)
      saveSize = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (dir == nullptr || snapshotPath == nullptr || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: floor_server --pipe-dir DIR --snapshot FILE [--group GID] "
                 "[--save-dir DIR --save-bytes N]\n");
    return 2;
  }
  LoadSnapshot(snapshotPath);
  saveData = static_cast<char*>(std::malloc(saveSize + 1));
  if (saveData == nullptr) Die("malloc");
  for (size_t i = 0; i < saveSize; ++i)
    saveData[i] = "{\"id\": 12345, \"busid\": \"1-2\"},\n"[i % 31];
  ::signal(SIGPIPE, SIG_IGN);
  ::mkdir(dir, 0755);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir, kServicePipeSocketName);
  ::unlink(address.sun_path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
  if (::listen(listener, SOMAXCONN) != 0) Die("listen");
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    Serve(fd);
    ::close(fd);
  }
}
