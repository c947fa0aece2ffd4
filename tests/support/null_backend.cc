#include "tests/support/null_backend.h"

namespace varentad {

void NullBackend::Start(BackendListener*) {}
void NullBackend::Stop() {}
void NullBackend::WatchServer(uint32_t, const std::string&, uint16_t) {}
void NullBackend::ForgetServer(uint32_t) {}

// No server lists a device, so none can be imported.
uint32_t NullBackend::Attach(uint32_t, const std::string&, uint32_t, const ImportCheck&) {
  return kNotAvailable;
}

// Nothing was attached, so nothing can be detached.
uint32_t NullBackend::Detach(uint32_t, const std::string&) { return kNotAvailable; }

std::vector<AttachedDevice> NullBackend::Recover() { return {}; }

}  // namespace varentad
