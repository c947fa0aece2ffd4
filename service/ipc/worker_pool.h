// A few threads that carry out complete requests. Each job wakes exactly
// one idle worker; the rest sleep on.
#ifndef VARENTA_SERVICE_IPC_WORKER_POOL_H
#define VARENTA_SERVICE_IPC_WORKER_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varentad {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start(unsigned workers);
  void Post(Job job);
  // Lets each worker finish the job it is on; jobs not begun are dropped
  // (each job's owner learns it from its destructor, not from here).
  void Stop();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_WORKER_POOL_H
