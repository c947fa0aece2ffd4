/*
 * Workers sleep on one condition variable and take jobs in the order posted; mutex_ guards jobs_
 * and stopping_.
 */
#include "service/ipc/worker_pool.h"

namespace varentad {

void WorkerPool::Start(unsigned workers) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::Post(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::Stop() {
  // Declared outside the lock's scope, so the dropped jobs are destroyed without mutex_ held,
  // after the workers have ended.
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so other workers can take jobs meanwhile.
    job();
  }
}

}  // namespace varentad
