// A stand-in backend for benchmarks and tests that need servers with
// devices but no USB/IP servers: every watched server answers its first
// poll as reachable and lists the same devices, and every attach and
// detach succeeds at once. It is chosen only by varentad's hidden
// --fake-backend FILE switch; the shipped service never uses it.
//
// FILE holds one line "devices N": the number of devices each server
// lists (busids "1-1" to "1-N", vendor 0x1d6b, products 1 to N).
#ifndef VARENTA_SERVICE_USBIP_STANDIN_BACKEND_H
#define VARENTA_SERVICE_USBIP_STANDIN_BACKEND_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "service/usbip/backend.h"

namespace varentad {

class StandInBackend : public Backend {
 public:
  // Throws std::runtime_error for a file it cannot read.
  explicit StandInBackend(const std::string& file);
  ~StandInBackend() override;

  void Start(BackendListener* listener) override;
  void Stop() override;
  void WatchServer(uint32_t serverId, const std::string& host, uint16_t port) override;
  void ForgetServer(uint32_t serverId) override;
  uint32_t Attach(uint32_t serverId, const std::string& busid, uint32_t timeoutMs,
                  const ImportCheck& check) override;
  uint32_t Detach(uint32_t serverId, const std::string& busid) override;
  std::vector<AttachedDevice> Recover() override;

 private:
  void Run();

  ServerView view_;
  BackendListener* listener_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<uint32_t> toPoll_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_STANDIN_BACKEND_H
