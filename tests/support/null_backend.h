// The backend of a service without USB/IP: every server stays
// "disconnected" with no devices, and nothing is ever attached.
#ifndef VARENTA_TESTS_SUPPORT_NULL_BACKEND_H
#define VARENTA_TESTS_SUPPORT_NULL_BACKEND_H

#include "service/usbip/backend.h"

namespace varentad {

class NullBackend : public Backend {
 public:
  void Start(BackendListener* listener) override;
  void Stop() override;
  void WatchServer(uint32_t serverId, const std::string& host, uint16_t port) override;
  void ForgetServer(uint32_t serverId) override;
  uint32_t Attach(uint32_t serverId, const std::string& busid, uint32_t timeoutMs,
                  const ImportCheck& check) override;
  uint32_t Detach(uint32_t serverId, const std::string& busid) override;
  std::vector<AttachedDevice> Recover() override;
};

}  // namespace varentad

#endif  // VARENTA_TESTS_SUPPORT_NULL_BACKEND_H
