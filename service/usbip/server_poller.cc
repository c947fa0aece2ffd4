#include "service/usbip/server_poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "service/usbip/usbip_client.h"
#include "service/usbip/usbip_socket.h"

namespace varentad {

struct ServerPoller::Worker {
  uint32_t id = 0;
  std::string host;
  uint16_t port = 0;
  // Copies, so that a thread left to end by itself (stopped from its own
  // callback) touches nothing of the poller.
  Options options;
  Callback callback;
  Log log;
  std::thread thread;

  // Sleep between polls; stop or pollNow wake it.
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool pollNow = false;

  // Written once on stop: cuts a connect or read under way short.
  UniqueFd cancel{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // Held around each callback; Forget takes it to know none is under way.
  std::mutex gate;
  std::atomic<bool> forgotten{false};

  std::atomic<bool> finished{false};

  void SignalStop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    const uint64_t one = 1;
    if (cancel.valid() && write(cancel.get(), &one, sizeof one) < 0) {
      // Nothing to do: the wait below still ends at its deadline.
    }
  }

  // No callback starts after this; one under way on another thread has
  // ended when it returns. From inside a callback (of any server) it does
  // not wait: that callback's own thread is the one it would wait for, or
  // two callbacks forgetting each other's servers would wait forever.
  void Disown() {
    forgotten = true;
    if (!inCallback) {
      std::lock_guard<std::mutex> waitForCallback(gate);
    }
  }

  static thread_local bool inCallback;

  void Join() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // stopped from its own callback; it ends by itself
    } else {
      thread.join();
    }
  }
};

thread_local bool ServerPoller::Worker::inCallback = false;

namespace {

std::string Name(const ServerPoller::Worker& w) {
  return "server " + std::to_string(w.id) + " (" + w.host + ":" + std::to_string(w.port) + ")";
}

void Run(ServerPoller::Worker& w) {
  const ServerPoller::Options& options = w.options;
  const ServerPoller::Callback& callback = w.callback;
  const ServerPoller::Log& log = w.log;
  bool first = true;
  bool wasReachable = false;
  std::string lastReason;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const TlsCredentials> tls;
    {
      // Looked up with the stop seen under the same lock: a reload that
      // drops a TLS server stops its worker before it takes the server out
      // of the TLS table, so no poll finds the server there no longer and
      // goes out in the clear.
      std::lock_guard<std::mutex> lock(w.mutex);
      if (w.stop) break;
      if (options.tlsFor) tls = options.tlsFor(w.host, w.port);
    }
    const ListResult result =
        ListDevices(w.host, w.port, options.timeoutMs, w.cancel.get(), std::move(tls));
    {
      std::lock_guard<std::mutex> lock(w.gate);
      if (w.forgotten) break;
      const bool reachable = result.view.reachable;
      if (log && (first || reachable != wasReachable || result.reason != lastReason)) {
        const size_t n = result.view.devices.size();
        log(result.tlsRefused ? LogLevel::kWarning : LogLevel::kInfo,
            Name(w) + (reachable ? ": reachable, " + std::to_string(n) +
                                       (n == 1 ? " device" : " devices") +
                                       (result.session.empty() ? "" : " over " + result.session)
                                 : ": not reachable: " + result.reason));
      }
      first = false;
      wasReachable = reachable;
      lastReason = result.reason;
      ServerPoller::Worker::inCallback = true;
      callback(w.id, result.view);
      ServerPoller::Worker::inCallback = false;
    }
    std::unique_lock<std::mutex> lock(w.mutex);
    w.wake.wait_until(lock, start + std::chrono::milliseconds(options.periodMs),
                      [&] { return w.stop || w.pollNow; });
    if (w.stop) break;
    w.pollNow = false;
  }
  w.finished = true;
}

}  // namespace

ServerPoller::ServerPoller(Options options, Callback callback, Log log)
    : options_(std::move(options)), callback_(std::move(callback)), log_(std::move(log)) {}

ServerPoller::~ServerPoller() { Stop(); }

void ServerPoller::Watch(uint32_t serverId, const std::string& host, uint16_t port) {
  std::shared_ptr<Worker> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = workers_.find(serverId);
    if (it != workers_.end()) {
      if (it->second->host == host && it->second->port == port) return;
      replaced = it->second;
    }
    auto worker = std::make_shared<Worker>();
    worker->id = serverId;
    worker->host = host;
    worker->port = port;
    worker->options = options_;
    worker->callback = callback_;
    worker->log = log_;
    // The thread holds its worker too, so one left to end by itself still
    // has it.
    worker->thread = std::thread([worker] { Run(*worker); });
    workers_[serverId] = std::move(worker);
  }
  if (replaced) Retire(replaced);
}

void ServerPoller::Forget(uint32_t serverId) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = workers_.find(serverId);
    if (it == workers_.end()) return;
    worker = it->second;
    workers_.erase(it);
  }
  Retire(worker);
}

void ServerPoller::PollNow(uint32_t serverId) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = workers_.find(serverId);
    if (it == workers_.end()) return;
    worker = it->second;
  }
  {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->pollNow = true;
  }
  worker->wake.notify_all();
}

void ServerPoller::Stop() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : workers_) all.push_back(entry.second);
    workers_.clear();
  }
  for (auto& w : all) {
    // Disowned first: a poll that the stop cuts short must not report.
    w->Disown();
    w->SignalStop();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  for (auto& w : all) w->Join();
}

// Stopped and disowned without waiting for the thread; it is joined once
// finished.
void ServerPoller::Retire(std::shared_ptr<Worker> worker) {
  worker->Disown();
  worker->SignalStop();
  std::lock_guard<std::mutex> lock(mutex_);
  retired_.push_back(std::move(worker));
  ReapFinished();
}

void ServerPoller::ReapFinished() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->finished && (*it)->thread.get_id() != std::this_thread::get_id()) {
      (*it)->Join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace varentad
