#include "service/ipc/pipe_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/pipe/exception_ex.h"
#include "protocol/pipe/handshake.h"
#include "protocol/pipe/service/service_wire.h"
#include "service/host/log.h"
#include "service/ipc/peer_credentials.h"
#include "service/ipc/socket_channel.h"

namespace varentad {
namespace {

constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameTooLong = 206;

uint32_t Win32FromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return 2;
    case EACCES:
    case EPERM:
    case EROFS: return 5;
    case ENOMEM: return 8;
    case EADDRINUSE:
    case EEXIST: return kErrorAlreadyExists;
    default: return 87;
  }
}

[[noreturn]] void FailErrno(const std::string& what) {
  const int err = errno;
  throw PipeError(what + ": " + std::strerror(err), Win32FromErrno(err));
}

void MakeDirectories(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) == 0) {
      // Whatever the umask: any local user must reach the socket.
      ::chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      FailErrno("cannot create " + part);
    }
    if (slash == std::string::npos) break;
  }
}

bool Listening(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return live;
}

std::string Describe(const PeerCredentials& peer) {
  return "pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid);
}

}  // namespace

const char PipeServer::kPipeName[] = "7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807";

PipeServer::PipeServer(PipeServerOptions options, Handlers& handlers)
    : options_(std::move(options)), handlers_(handlers), path_(options_.pipeDir + "/" + kPipeName) {}

PipeServer::~PipeServer() { Stop(); }

void PipeServer::Bind() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() + 1 > sizeof address.sun_path) {
    throw PipeError("pipe path too long: " + path_, kErrorFilenameTooLong);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  MakeDirectories(options_.pipeDir);
  struct stat info;
  if (::lstat(path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      throw PipeError(path_ + " exists and is not a socket; left as it is", kErrorAlreadyExists);
    }
    if (Listening(address)) {
      throw PipeError("another instance serves " + path_, kErrorAlreadyExists, true);
    }
    // Left by a service that died: nobody listens behind it.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) FailErrno("cannot remove " + path_);
    Log("removed the dead socket " + path_);
  } else if (errno != ENOENT) {
    FailErrno("cannot look at " + path_);
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) FailErrno("cannot create the pipe socket");
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    FailErrno("cannot bind " + path_);
  }
  if (::chmod(path_.c_str(), 0666) != 0) FailErrno("cannot open " + path_ + " to every user");
  if (::listen(listener_, SOMAXCONN) != 0) FailErrno("cannot listen on " + path_);
  if (::stat(path_.c_str(), &info) == 0) inode_ = info.st_ino;
}

void PipeServer::Start() {
  Bind();
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) FailErrno("cannot create the stop event");
  for (unsigned i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { Work(); });
  Log("serving " + path_);
}

void PipeServer::Stop() {
  if (stop_ >= 0) {
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) Log("stop event not written");
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  if (listener_ >= 0) {
    struct stat info;
    // The file goes with this listener, unless another one has taken the
    // name since.
    if (::stat(path_.c_str(), &info) == 0 && info.st_ino == inode_) ::unlink(path_.c_str());
    ::close(listener_);
    listener_ = -1;
  }
  if (stop_ >= 0) {
    ::close(stop_);
    stop_ = -1;
  }
}

void PipeServer::Work() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(std::string("waiting for clients failed: ") + std::strerror(errno));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // another worker took it, or the client left
    Serve(fd);
    ::close(fd);
  }
}

void PipeServer::Serve(int fd) {
  SocketChannel conn(fd, options_.readTimeoutMs);
  PeerCredentials peer;
  try {
    if (!ReadPeerCredentials(fd, &peer)) {
      Log("connection refused: no peer credentials");
      handshake::WriteRequestWord(conn, handshake::kRefusalBit);
      conn.Flush();
      return;
    }
    const uint32_t offer = handshake::ReadOffer(conn);
    if (offer != handshake::kOfferWord) {
      Log("connection refused (" + Describe(peer) + "): offer word " + std::to_string(offer));
      handshake::WriteRequestWord(conn, handshake::kRefusalBit);
      conn.Flush();
      return;
    }
    handshake::WriteRequestWord(conn, handshake::kOfferWord);
    if (!conn.Flush()) throw MalformedRequest("the client left during the handshake");
    const handshake::ClientIdentity who = handshake::ReadIdentity(conn, handshake::kOfferWord);
    const pid_t session = ::getsid(peer.pid);
    if (static_cast<pid_t>(who.processId) != peer.pid || session < 0 ||
        static_cast<pid_t>(who.sessionId) != session) {
      Log("connection closed (" + Describe(peer) + "): it claimed pid " +
          std::to_string(who.processId) + ", session " + std::to_string(who.sessionId));
      return;
    }
    Caller caller;
    caller.pid = peer.pid;
    caller.uid = peer.uid;
    caller.mayChange = MayChange(peer, options_.group);
    handlers_.Serve(conn, caller);
  } catch (const MalformedRequest& e) {
    Log("connection closed (" + Describe(peer) + "): " + e.what());
  } catch (CExceptionEx* e) {
    Log("connection closed (" + Describe(peer) + "): transfer failed, error " +
        std::to_string(e->code));
    delete e;
  } catch (const std::exception& e) {
    Log("connection closed (" + Describe(peer) + "): " + e.what());
  }
}

}  // namespace varentad
