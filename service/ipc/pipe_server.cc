#include "service/ipc/pipe_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/errno_win32.h"
#include "platform/posix/unique_fd.h"
#include "protocol/pipe/codes.h"
#include "protocol/pipe/exception_ex.h"
#include "protocol/pipe/handshake.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/wire.h"
#include "service/host/log.h"
#include "service/host/trusted_dir.h"
#include "service/ipc/buffered_channel.h"
#include "service/ipc/peer_credentials.h"
#include "service/ipc/pipe_connection.h"

namespace varentad {
namespace {

enum : uint64_t { kListenerId = 0, kStopId = 1, kDoneId = 2, kFirstConnectionId = 3 };
// What a loop thread waits for while another one holds the loop: the
// loop's own events, watched only while nobody holds it, and the stop.
enum : uint64_t { kStandbyLoop = 0, kStandbyStop = 1 };
// The loop's set in the standby set reports each new event once, to one
// waiting thread: the others sleep on, as the one woken takes the loop.
constexpr uint32_t kStandbyLoopEvents = EPOLLIN | EPOLLET;

// Requests and replies past this leave memory worth handing back.
constexpr size_t kLarge = 1 << 20;
constexpr int kMostWaitMs = 1000;
constexpr int kAcceptsPerWake = 64;

[[noreturn]] void FailErrno(const std::string& what) {
  const int err = errno;
  throw PipeError(what + ": " + std::strerror(err), plat::posix::ErrnoToWin32(err));
}

bool Listening(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return live;
}

// A thousand connections and the service's own descriptors need more than
// the usual soft limit of 1024.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Sends what the socket takes at once; what it does not is left in reply.
void SendNow(int fd, std::deque<SharedBytes>& reply) {
  while (!reply.empty()) {
    const std::vector<uint8_t>& front = *reply.front();
    if (front.empty()) {
      reply.pop_front();
      continue;
    }
    const ssize_t n = ::send(fd, front.data(), front.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Full or gone: the loop finds out which, and says so as for any reply.
    if (n <= 0) return;
    if (static_cast<size_t>(n) < front.size()) {
      reply.front() = std::make_shared<const std::vector<uint8_t>>(front.begin() + n, front.end());
      return;
    }
    reply.pop_front();
  }
}

// The mailbox whose loop the calling thread returns to once the request
// it carries is served: what it posts meanwhile is left unannounced, for
// this thread collects it itself on taking the loop back, or announces it
// when it cannot.
thread_local const void* tCarryingFor = nullptr;

}  // namespace

struct PipeServer::Slot {
  std::unique_ptr<PipeConnection> conn;
  Clock::time_point deadline = Clock::time_point::max();
  uint32_t events = 0;
  bool watched = false;
  bool dispatched = false;
};

struct PipeServer::Done {
  uint64_t id = 0;
  std::deque<SharedBytes> reply;
  uint32_t continueBytes = 0;
  std::function<void(RequestChannel&)> next;
  std::string failure;
  bool deferred = false;  // the reply comes later, through the mailbox
};

// Served requests on their way back to the loop, from workers and from
// whoever finishes a deferred reply (a save's thread); a deferred reply
// can come after the server has stopped, and is then dropped.
struct PipeServer::Mailbox {
  std::mutex mutex;
  std::vector<Done> finished;
  int wake = -1;       // the loop's eventfd; -1 once the server has stopped
  bool quiet = false;  // finished holds what no wake-up announced

  void Post(Done done) {
    std::lock_guard<std::mutex> lock(mutex);
    if (wake < 0) return;
    finished.push_back(std::move(done));
    if (tCarryingFor == this) {
      quiet = true;
      return;
    }
    WakeLocked();
  }
  // Wakes the loop for what was posted unannounced, if it is still there.
  void Announce() {
    std::lock_guard<std::mutex> lock(mutex);
    if (wake < 0 || !quiet) return;
    quiet = false;
    if (!finished.empty()) WakeLocked();
  }
  std::vector<Done> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    quiet = false;
    return std::move(finished);
  }

 private:
  void WakeLocked() {
    const uint64_t one = 1;
    if (::write(wake, &one, sizeof one) != sizeof one) Log("a served request was not announced");
  }
};

PipeServer::PipeServer(PipeServerOptions options, RequestHandler& handler)
    : options_(std::move(options)),
      handler_(handler),
      path_(options_.pipeDir + "/" + kServicePipeSocketName),
      limits_(options_.shares),
      mailbox_(std::make_shared<Mailbox>()) {}

PipeServer::~PipeServer() { Stop(); }

void PipeServer::Bind() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() + 1 > sizeof address.sun_path) {
    throw PipeError("pipe path too long: " + path_, plat::kErrorFilenameTooLong);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  std::string why;
  // Any local user must reach the socket: the directory is 0755 whatever
  // the umask, and nobody but root may put a name of their own in it.
  const int dir = OpenTrustedDirectory(options_.pipeDir, 0755, &why);
  if (dir < 0) throw PipeError(why, plat::posix::ErrnoToWin32(errno));
  struct stat info;
  if (::fstatat(dir, kServicePipeSocketName, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      ::close(dir);
      throw PipeError(path_ + " exists and is not a socket; left as it is",
                      plat::kErrorAlreadyExists);
    }
    if (Listening(address)) {
      ::close(dir);
      throw PipeError("another instance serves " + path_, plat::kErrorAlreadyExists, true);
    }
    // Left by a service that died: nobody listens behind it.
    if (::unlinkat(dir, kServicePipeSocketName, 0) != 0 && errno != ENOENT) {
      ::close(dir);
      FailErrno("cannot remove " + path_);
    }
    Log("removed the dead socket " + path_);
  } else if (errno != ENOENT) {
    ::close(dir);
    FailErrno("cannot look at " + path_);
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) {
    ::close(dir);
    FailErrno("cannot create the pipe socket");
  }
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(dir);
    FailErrno("cannot bind " + path_);
  }
  // The mode is set on the very file bind made, reached through a
  // descriptor of it rather than by its name.
  const int made = ::openat(dir, kServicePipeSocketName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (made < 0) FailErrno("cannot open " + path_ + " to every user");
  const std::string self = "/proc/self/fd/" + std::to_string(made);
  const bool opened =
      ::fstat(made, &info) == 0 && S_ISSOCK(info.st_mode) && ::chmod(self.c_str(), 0666) == 0;
  const int err = errno;
  ::close(made);
  if (!opened) {
    errno = err;
    FailErrno("cannot open " + path_ + " to every user");
  }
  inode_ = info.st_ino;
  if (::listen(listener_, SOMAXCONN) != 0) FailErrno("cannot listen on " + path_);
}

void PipeServer::Start() {
  RaiseDescriptorLimit(options_.shares.total + 1024);
  Bind();
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  done_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  standby_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (stop_ < 0 || done_ < 0 || epoll_ < 0 || standby_ < 0) {
    FailErrno("cannot create the pipe's event loop");
  }
  // Nobody holds the loop yet: its events are the standby's.
  const struct {
    int set, fd;
    uint64_t id;
  } fixed[] = {{epoll_, listener_, kListenerId},
               {epoll_, stop_, kStopId},
               {epoll_, done_, kDoneId},
               {standby_, stop_, kStandbyStop},
               {standby_, epoll_, kStandbyLoop}};
  for (const auto& f : fixed) {
    epoll_event e{};
    e.events = f.id == kStandbyLoop && f.set == standby_ ? kStandbyLoopEvents : EPOLLIN;
    e.data.u64 = f.id;
    if (::epoll_ctl(f.set, EPOLL_CTL_ADD, f.fd, &e) != 0) FailErrno("cannot watch the pipe");
  }
  {
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->wake = done_;
  }
  nextId_ = kFirstConnectionId;
  workers_.Start(options_.workers);
  deviceWorkers_.Start(options_.deviceWorkers);
  batonHeld_ = false;
  stopped_ = false;
  for (std::thread& t : loops_) t = std::thread([this] { Lead(); });
  Log("serving " + path_);
}

void PipeServer::Stop() {
  if (stop_ >= 0) {
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) Log("stop event not written");
  }
  for (std::thread& t : loops_) {
    if (t.joinable()) t.join();
  }
  workers_.Stop();
  deviceWorkers_.Stop();
  {
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->wake = -1;
    mailbox_->finished.clear();
  }
  slots_.clear();
  deadlines_.clear();
  if (listener_ >= 0) {
    struct stat info;
    // The file goes with this listener, unless another one has taken the
    // name since.
    if (::lstat(path_.c_str(), &info) == 0 && info.st_ino == inode_) ::unlink(path_.c_str());
    ::close(listener_);
    listener_ = -1;
  }
  for (int* fd : {&stop_, &done_, &epoll_, &standby_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void PipeServer::Lead() {
  while (TakeLoop()) {
    // What this thread's own request left for the loop, unannounced.
    Collect();
    WorkerPool::Job carried = Loop();
    if (!carried) return Halt();
    tCarryingFor = mailbox_.get();
    carried();
    tCarryingFor = nullptr;
  }
}

// A thread coming back from the request it carried takes the loop again at
// once when no other thread has needed it meanwhile: a lone change then
// costs no other thread's wake-up. Otherwise it waits for the loop's events in
// the standby set, which holds the loop only while nobody else does, so
// handing the loop over wakes nobody until there is something to do.
bool PipeServer::TakeLoop() {
  bool counted = false;
  // Under batonMutex_: this thread no longer waits.
  const auto leave = [this, &counted] {
    if (counted) --waiting_;
  };
  for (bool first = true;; first = false) {
    {
      std::lock_guard<std::mutex> lock(batonMutex_);
      if (stopped_) {
        leave();
        return false;
      }
      if (!batonHeld_) {
        leave();
        batonHeld_ = true;
        if (::epoll_ctl(standby_, EPOLL_CTL_DEL, epoll_, nullptr) != 0) {
          Log(std::string("the loop stays watched by the standby: ") + std::strerror(errno));
        }
        return true;
      }
      if (!counted) ++waiting_;
      counted = true;
    }
    // The loop's holder collects it from here.
    if (first) mailbox_->Announce();
    epoll_event events[2];
    const int n = ::epoll_wait(standby_, events, 2, -1);
    if (n < 0 && errno != EINTR) {
      Log(std::string("waiting for the loop failed: ") + std::strerror(errno));
      std::lock_guard<std::mutex> lock(batonMutex_);
      leave();
      return false;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 != kStandbyStop) continue;
      std::lock_guard<std::mutex> lock(batonMutex_);
      leave();
      stopped_ = true;
      return false;
    }
  }
}

void PipeServer::Halt() {
  {
    std::lock_guard<std::mutex> lock(batonMutex_);
    stopped_ = true;
  }
  // The loop may have ended by itself: the other threads learn it here.
  const uint64_t one = 1;
  if (::write(stop_, &one, sizeof one) != sizeof one) Log("stop event not written");
}

bool PipeServer::StandbyReady() {
  std::lock_guard<std::mutex> lock(batonMutex_);
  return waiting_ > 0;
}

// The events of this wait that are left are reported again to the thread
// that takes the loop (every descriptor is watched level-triggered). Nothing when the
// loop could not be handed over: the request then goes to a worker.
WorkerPool::Job PipeServer::HandOver() {
  // Taken before the loop is let go: from then on the loop's members are
  // the next holder's.
  WorkerPool::Job carried = std::move(carried_);
  carried_ = nullptr;
  std::lock_guard<std::mutex> lock(batonMutex_);
  epoll_event e{};
  e.events = kStandbyLoopEvents;
  e.data.u64 = kStandbyLoop;
  if (::epoll_ctl(standby_, EPOLL_CTL_ADD, epoll_, &e) != 0) {
    Log(std::string("the loop was not handed over: ") + std::strerror(errno));
    workers_.Post(std::move(carried));
    return nullptr;
  }
  batonHeld_ = false;
  return carried;
}

WorkerPool::Job PipeServer::Loop() {
  epoll_event events[64];
  for (;;) {
    const Clock::time_point now = Clock::now();
    ExpireDue(now);
    if (carried_) {
      if (WorkerPool::Job job = HandOver()) return job;
    }
    log_.Tick();
    if (!listening_) {
      // Out of descriptors a while ago: try again, at most once a wait.
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = kListenerId;
      listening_ = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &e) == 0;
    }
    const int n = ::epoll_wait(epoll_, events, 64, WaitMs(now));
    if (n < 0) {
      if (errno == EINTR) continue;
      Log(std::string("waiting for clients failed: ") + std::strerror(errno));
      return nullptr;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kStopId) return nullptr;
      if (id == kListenerId) {
        Accept();
      } else if (id == kDoneId) {
        uint64_t count;
        if (::read(done_, &count, sizeof count) < 0) {
          // Nothing to take: another wake-up took it.
        }
        Collect();
      } else {
        const auto found = slots_.find(id);
        if (found == slots_.end()) continue;
        PipeConnection& conn = *found->second->conn;
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) conn.OnReadable();
        if ((events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) conn.OnWritable();
        Update(id);
      }
      if (!carried_) continue;
      if (WorkerPool::Job job = HandOver()) return job;
    }
  }
}

void PipeServer::Accept() {
  // Once a request is to be carried, the clients still waiting are for the
  // loop's next holder, whom the listener, still readable, wakes.
  for (int i = 0; i < kAcceptsPerWake && !carried_; ++i) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The listener stays readable while the backlog holds clients: left
        // alone until descriptors may be free again, not spun on.
        Log(std::string("accepting clients paused: ") + std::strerror(errno));
        epoll_event e{};
        e.data.u64 = kListenerId;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &e);
        listening_ = false;
        return;
      }
      continue;  // the client left before it was accepted
    }
    PeerCredentials peer;
    if (!ReadPeerCredentials(fd, &peer)) {
      Log("connection refused: no peer credentials");
      uint8_t word[4];
      wire::StoreU32(word, handshake::kRefusalBit);
      if (::send(fd, word, sizeof word, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // Gone already: nothing to tell it.
      }
      ::close(fd);
      continue;
    }
    Caller caller;
    caller.pid = peer.pid;
    caller.uid = peer.uid;
    caller.mayChange = MayChange(peer, options_.group);
    if (!limits_.Admit(peer.uid, caller.mayChange)) {
      log_.Note(peer.uid, "connection closed at once (pid " + std::to_string(peer.pid) + ", uid " +
                              std::to_string(peer.uid) + "): uid " + std::to_string(peer.uid) +
                              " holds " + std::to_string(limits_.Held(peer.uid)) +
                              " connections, the service " + std::to_string(limits_.total()));
      ::close(fd);
      continue;
    }
    const uint64_t id = nextId_++;
    std::unique_ptr<Slot> slot(new Slot);
    slot->conn.reset(new PipeConnection(fd, peer, caller, PipeConnection::Context{handler_, log_}));
    Slot& s = *slot;
    slots_.emplace(id, std::move(slot));
    Watch(id, s, Clock::now() + options_.deadline);
    // The client has likely sent its offer already.
    s.conn->OnReadable();
    Update(id);
  }
}

void PipeServer::Watch(uint64_t id, Slot& slot, Clock::time_point deadline) {
  slot.deadline = deadline;
  deadlines_.emplace_back(deadline, id);
}

void PipeServer::Update(uint64_t id) {
  const auto found = slots_.find(id);
  if (found == slots_.end()) return;
  Slot& slot = *found->second;
  PipeConnection& conn = *slot.conn;
  if (conn.phase() == PipeConnection::Phase::kWorking && !slot.dispatched) Dispatch(id, slot);
  if (conn.phase() == PipeConnection::Phase::kDone) {
    if (slot.watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd(), nullptr);
    limits_.Release(conn.caller().uid);
    const bool much = conn.HeldMuch();
    slots_.erase(found);
    // What a large request or reply took goes back to the system now, not
    // whenever the allocator would trim it by itself.
    if (much) ::malloc_trim(0);
    return;
  }
  const uint32_t events = conn.Events();
  // A connection waiting for nothing is left out of the set: a client that
  // hung up meanwhile would otherwise be reported without end.
  if (events == 0) {
    if (slot.watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd(), nullptr);
    slot.watched = false;
    return;
  }
  if (slot.watched && events == slot.events) return;
  epoll_event e{};
  e.events = events;
  e.data.u64 = id;
  if (::epoll_ctl(epoll_, slot.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.fd(), &e) == 0) {
    slot.watched = true;
    slot.events = events;
  }
}

void PipeServer::Dispatch(uint64_t id, Slot& slot) {
  slot.dispatched = true;
  slot.deadline = Clock::time_point::max();
  std::vector<uint8_t> request = slot.conn->TakeRequest();
  const Caller caller = slot.conn->caller();
  if (SharedBytes ready = handler_.ReplyAtHand(slot.conn->command())) {
    // Every thread switch is one more wait for the scheduler on a busy
    // machine, and these bytes are made already.
    Done done;
    done.id = id;
    done.reply.push_back(std::move(ready));
    Deliver(done);
    return;
  }
  if (handler_.ServesAtOnce(slot.conn->command())) {
    // Two thread switches would cost more than serving it.
    Done done = Serve(id, slot.conn->fd(), std::move(request), caller);
    if (!done.deferred) Deliver(done);
    return;
  }
  WorkerPool::Job job = [this, id, fd = slot.conn->fd(), caller,
                         request = std::move(request)]() mutable {
    Done done = Serve(id, fd, std::move(request), caller);
    if (!done.deferred) mailbox_->Post(std::move(done));
  };
  if (!carried_ && handler_.SavesAlone(slot.conn->command()) && StandbyReady()) {
    carried_ = std::move(job);
    return;
  }
  WorkerPool& pool = handler_.WaitsOnDevices(slot.conn->command()) ? deviceWorkers_ : workers_;
  pool.Post(std::move(job));
}

// Where a deferred reply is written: the connection's own descriptor while
// its request is served (nothing closes it meanwhile), a copy made when the
// serving ends before the reply was written, as the reply may then come
// after the server has stopped and closed the connection.
struct PipeServer::ReplyPath {
  std::mutex mutex;
  int lent;  // the connection's; -1 once the request has been served
  plat::posix::UniqueFd copy;
  bool written = false;

  explicit ReplyPath(int fd) : lent(fd) {}
  void Send(std::deque<SharedBytes>& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    written = true;
    const int fd = lent >= 0 ? lent : copy.get();
    if (fd >= 0) SendNow(fd, reply);
  }
  void Served() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!written) copy.reset(::fcntl(lent, F_DUPFD_CLOEXEC, 0));
    lent = -1;
  }
};

// The client has its reply as soon as it is written, from the thread that
// wrote it: handing it to the loop first would add a thread's wake-up to
// every change. The loop sends whatever the socket did not take at once,
// and closes the connection as for any other reply.
BufferedChannel::Late PipeServer::Late(uint64_t id, const std::shared_ptr<ReplyPath>& path) {
  return [mailbox = mailbox_, id, path](std::deque<SharedBytes> reply) {
    path->Send(reply);
    Done late;
    late.id = id;
    late.reply = std::move(reply);
    mailbox->Post(std::move(late));
  };
}

PipeServer::Done PipeServer::Serve(uint64_t id, int fd, std::vector<uint8_t> request,
                                   const Caller& caller) {
  Done done;
  done.id = id;
  // A large request's bytes go back to the system as soon as it is
  // served; what a large reply took goes when its connection closes.
  const bool large = request.size() > kLarge;
  std::shared_ptr<ReplyPath> path;
  {
    // A change's reply waits for its save, which another thread makes or
    // has this one make: the worker is not held for it.
    BufferedChannel channel(std::move(request), [this, id, fd, &path] {
      path = std::make_shared<ReplyPath>(fd);
      return Late(id, path);
    });
    try {
      handler_.Serve(channel, caller);
      done.deferred = channel.deferred();
      done.reply = channel.TakeReply();
      done.continueBytes = channel.continueBytes();
      done.next = channel.TakeContinuation();
    } catch (const MalformedRequest& e) {
      done.failure = e.what();
    } catch (CExceptionEx* e) {
      done.failure = TransferFailureText(e->code);
      delete e;
    } catch (const std::exception& e) {
      done.failure = e.what();
    }
  }
  if (path) path->Served();
  if (large) ::malloc_trim(0);
  return done;
}

void PipeServer::Deliver(Done& done) {
  const auto found = slots_.find(done.id);
  if (found == slots_.end()) return;
  Slot& slot = *found->second;
  Watch(done.id, slot, Clock::now() + options_.deadline);
  slot.conn->Served(std::move(done.reply), done.continueBytes, std::move(done.next), done.failure);
}

void PipeServer::Collect() {
  std::vector<Done> finished = mailbox_->Take();
  for (Done& done : finished) {
    Deliver(done);
    Update(done.id);
  }
}

void PipeServer::ExpireDue(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto due = deadlines_.front();
    deadlines_.pop_front();
    const auto found = slots_.find(due.second);
    if (found == slots_.end() || found->second->deadline != due.first) continue;
    found->second->conn->Expire();
    Update(due.second);
  }
}

int PipeServer::WaitMs(Clock::time_point now) const {
  if (deadlines_.empty()) return kMostWaitMs;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadlines_.front().first - now)
          .count() +
      1;
  if (left <= 0) return 0;
  return left < kMostWaitMs ? static_cast<int>(left) : kMostWaitMs;
}

}  // namespace varentad
