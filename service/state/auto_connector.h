// The thread that carries out auto-connect: it runs the attempts that are
// due, then sleeps until the next one falls due or until it is woken
// because something changed (a poll, a drop, a flag, the exclusion list,
// the policy). The work itself is the state's; this only decides when.
#ifndef VARENTA_SERVICE_STATE_AUTO_CONNECTOR_H
#define VARENTA_SERVICE_STATE_AUTO_CONNECTOR_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace varentad {

class AutoConnector {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Runs what is due; returns when to run next (TimePoint::max(): only
  // when woken). stopping() says that Stop was called: run should return
  // before its next attempt.
  using RunFn = std::function<TimePoint(const std::function<bool()>& stopping)>;

  explicit AutoConnector(RunFn run);
  ~AutoConnector();
  AutoConnector(const AutoConnector&) = delete;
  AutoConnector& operator=(const AutoConnector&) = delete;

  // The first run comes at once: what was configured before the start.
  void Start();
  // Waits for the attempt under way, if any.
  void Stop();
  // Safe from any thread, before Start and after Stop too.
  void Wake();

 private:
  void Loop();
  bool Stopping();

  RunFn run_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = true;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_AUTO_CONNECTOR_H
