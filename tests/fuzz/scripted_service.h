// A stand-in for the service on the real pipe, for fuzzing whole runs of
// the shell and its link in one process: one platform thread accepts the
// connections one at a time and hands each to the serving function of the
// run in progress.
//
// The pipe lives in a fresh directory of its own, which VARENTA_PIPE_DIR
// names from the first use on; VARENTA_REGISTRY_DIR names an empty one
// beside it, so that nothing of the machine's own is read. Both go when
// the process ends.
#ifndef VARENTA_TESTS_FUZZ_SCRIPTED_SERVICE_H
#define VARENTA_TESTS_FUZZ_SCRIPTED_SERVICE_H

#include <atomic>
#include <functional>

#include "platform/platform.h"
#include "protocol/byte_stream.h"

namespace fuzz {

class ScriptedService {
 public:
  // Serves one connection whose reads and writes move whole fields; the
  // connection is closed when it returns.
  using Serve = std::function<void(ByteChannel&)>;

  // The one service of the process, listening from the first call on.
  static ScriptedService& Instance();

  // Runs client() on the calling thread while serve answers every
  // connection; returns once each connection that client() opened has been
  // served. The client must not hold one connection open while it waits
  // for another, as the connections are served in turn.
  void Run(const Serve& serve, const std::function<void()>& client);

 private:
  ScriptedService();
  static uint32_t ThreadMain(void* self);
  void AcceptLoop();

  plat::Handle listener_ = nullptr;
  plat::Handle drained_ = nullptr;
  std::atomic<const Serve*> serve_{nullptr};
  std::atomic<bool> drainAsked_{false};
};

}  // namespace fuzz

#endif  // VARENTA_TESTS_FUZZ_SCRIPTED_SERVICE_H
