/*
 * Note opens or restarts a uid's window and writes or counts the line; Tick ends the windows that
 * have run out. Both hold mutex_ while they call the clock and the sink, so neither callback may
 * call back into the same ClientLog.
 */
#include "service/host/client_log.h"

#include <vector>

#include "service/host/log.h"

namespace varentad {

ClientLog::ClientLog(Sink sink, std::function<Clock::time_point()> now)
    : sink_(sink ? std::move(sink)
                 : Sink([](const std::string& line) { Log(LogLevel::kWarning, line); })),
      now_(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); })) {
}

// Needs mutex_ held. The new window starts at now, not at the old one's end.
void ClientLog::EndLocked(uid_t uid, Window& w, Clock::time_point now) {
  if (w.suppressed != 0) {
    sink_(std::to_string(w.suppressed) + " more refusals from uid " + std::to_string(uid));
  }
  w.start = now;
  w.logged = 0;
  w.suppressed = 0;
}

void ClientLog::Note(uid_t uid, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  auto found = windows_.find(uid);
  if (found == windows_.end()) {
    found = windows_.emplace(uid, Window{now, 0, 0}).first;
  } else if (now - found->second.start >= kWindow) {
    EndLocked(uid, found->second, now);
  }
  Window& w = found->second;
  // Of 13 lines in one window, 10 are written and 3 end up in the summary.
  if (w.logged < kLinesPerWindow) {
    ++w.logged;
    sink_(line);
  } else {
    ++w.suppressed;
  }
}

void ClientLog::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    // A uid quiet for a whole window is forgotten, so the map holds only
    // the uids that are busy now.
    const bool quiet = it->second.logged == 0 && it->second.suppressed == 0;
    // quiet is taken first because this zeroes both counts.
    EndLocked(it->first, it->second, now);
    it = quiet ? windows_.erase(it) : std::next(it);
  }
}

}  // namespace varentad
