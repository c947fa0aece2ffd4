// The service's end of the pipe: the listening socket in the pipe
// directory and one event loop that accepts connections, does their
// handshake with the peer-credential check and reads each request as it
// arrives. Only complete requests go to the few workers, so an idle or
// slow client costs a descriptor, never a worker.
#ifndef VARENTA_SERVICE_IPC_PIPE_SERVER_H
#define VARENTA_SERVICE_IPC_PIPE_SERVER_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/host/client_log.h"
#include "service/ipc/buffered_channel.h"
#include "service/ipc/connection_limits.h"
#include "service/ipc/request_handler.h"
#include "service/ipc/worker_pool.h"

namespace varentad {

class PipeConnection;

// Why the pipe could not be opened, with the Win32 code to leave for the
// client's diagnosis; anotherInstance when a live service holds it.
class PipeError : public std::runtime_error {
 public:
  PipeError(const std::string& what, uint32_t code, bool anotherInstance = false)
      : std::runtime_error(what), code(code), anotherInstance(anotherInstance) {}
  uint32_t code;
  bool anotherInstance;
};

struct PipeServerOptions {
  std::string pipeDir;
  gid_t group = 0;       // members may change the configuration
  unsigned workers = 8;  // requests carried out at once
  // Connects and disconnects carried out at once, apart from the workers
  // above: each can wait seconds for a server's import.
  unsigned deviceWorkers = 16;
  // All a client sends of its request, from its connect; and again for
  // the client to take its reply.
  std::chrono::milliseconds deadline{10000};
  ConnectionLimits::Shares shares;
};

class PipeServer {
 public:
  PipeServer(PipeServerOptions options, RequestHandler& handler);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Binds the socket (replacing a dead one) and starts the loop and the
  // workers; throws PipeError.
  void Start();
  // Lets every worker finish the request it carries out, then closes every
  // connection and the socket and removes its file. Safe to call more than
  // once.
  void Stop();

  const std::string& path() const { return path_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot;
  struct Done;
  struct Mailbox;

  void Bind();
  // A loop thread's life: it takes the loop, runs it, and when the loop
  // hands it a request to carry, serves that and takes the loop again.
  void Lead();
  // Takes the loop, waiting while another thread holds it; false once the
  // server stops.
  bool TakeLoop();
  // The loop has ended: so do the other threads' waits.
  void Halt();
  // Runs the loop until it stops (nothing returned) or a request is to be
  // served by this thread, the loop handed to the standby first.
  WorkerPool::Job Loop();
  // Whether another loop thread waits to take the loop.
  bool StandbyReady();
  WorkerPool::Job HandOver();
  void Accept();
  void Update(uint64_t id);
  void Dispatch(uint64_t id, Slot& slot);
  Done Serve(uint64_t id, int fd, std::vector<uint8_t> request, const Caller& caller);
  struct ReplyPath;
  // Where the deferred reply of connection id goes.
  BufferedChannel::Late Late(uint64_t id, const std::shared_ptr<ReplyPath>& path);
  void Deliver(Done& done);
  void Collect();
  void ExpireDue(Clock::time_point now);
  int WaitMs(Clock::time_point now) const;
  void Watch(uint64_t id, Slot& slot, Clock::time_point deadline);

  PipeServerOptions options_;
  RequestHandler& handler_;
  std::string path_;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd, readable once Stop was called
  int done_ = -1;  // an eventfd, readable when a worker has served a request
  int epoll_ = -1;
  ino_t inode_ = 0;
  bool listening_ = true;  // false while out of descriptors
  // Threads take turns at the loop: a change that its own thread saves
  // (nothing else being saved) is served by the thread that read it, so no
  // thread's wake-up stands between the request and its save; another
  // takes the loop meanwhile if anything else comes. A third stands by for
  // a client's next change while the thread that saved its last one still
  // does what follows the reply.
  std::thread loops_[3];
  // An epoll set of the loop's set (while nobody holds the loop) and the
  // stop: where the threads without the loop wait.
  int standby_ = -1;
  std::mutex batonMutex_;
  bool batonHeld_ = false;
  bool stopped_ = false;
  int waiting_ = 0;  // loop threads waiting for the loop
  WorkerPool::Job carried_;
  WorkerPool workers_;
  WorkerPool deviceWorkers_;
  ClientLog log_;
  ConnectionLimits limits_;
  uint64_t nextId_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Slot>> slots_;
  // Every deadline is a fixed time after the moment it was set, so this
  // queue is in order by itself; entries a connection has outlived or
  // renewed are skipped.
  std::deque<std::pair<Clock::time_point, uint64_t>> deadlines_;
  // What workers and deferred replies hand back to the loop.
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_PIPE_SERVER_H
