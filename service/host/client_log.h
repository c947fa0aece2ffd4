// Log lines that a client causes (refusals, malformed or abandoned
// requests), limited per uid: a few lines in each ten seconds, the rest
// counted and summed up in one line, so that no user can fill the journal
// or push out the service's own lines.
#ifndef VARENTA_SERVICE_HOST_CLIENT_LOG_H
#define VARENTA_SERVICE_HOST_CLIENT_LOG_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace varentad {

class ClientLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string&)>;

  static constexpr unsigned kLinesPerWindow = 10;
  static constexpr std::chrono::seconds kWindow{10};

  // sink defaults to the service's log; now to the steady clock.
  explicit ClientLog(Sink sink = nullptr, std::function<Clock::time_point()> now = nullptr);

  // Logs the line, or counts it once the uid has had its lines.
  void Note(uid_t uid, const std::string& line);
  // Writes the summaries of windows that have ended ("N more refusals from
  // uid U"). Called now and then; Note does it for its own uid as well.
  void Tick();

 private:
  struct Window {
    Clock::time_point start;
    unsigned logged = 0;
    uint64_t suppressed = 0;
  };
  void EndLocked(uid_t uid, Window& w, Clock::time_point now);

  Sink sink_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<uid_t, Window> windows_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_CLIENT_LOG_H
