// A saver for the service's state that holds its first save until the
// test lets it go, and fails the save it is told to: what a test needs to
// line changes up behind a save in progress.
#ifndef VARENTA_TESTS_SUPPORT_GATED_SAVER_H
#define VARENTA_TESTS_SUPPORT_GATED_SAVER_H

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "service/state/config.h"

namespace varentad {

// A saver that holds its first save until the test lets it go, and fails
// the saves it is told to.
class GatedSaver {
 public:
  void operator()(const Config& c) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int number = ++saves_;
    if (number == 1) opened_.wait(lock, [this] { return open_; });
    if (number == failing_) throw std::runtime_error("disk full");
    saved_.push_back(c);
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void FailSave(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = number;
  }
  int Saves() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saves_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int saves_ = 0;
  int failing_ = 0;
  std::vector<Config> saved_;
};

}  // namespace varentad

#endif  // VARENTA_TESTS_SUPPORT_GATED_SAVER_H
