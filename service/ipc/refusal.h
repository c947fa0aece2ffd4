// A request the service turned down: the (module, line, code) that the
// client shows. Each source file that refuses has its own module number
// and each refusing site its own line.
#ifndef VARENTA_SERVICE_IPC_REFUSAL_H
#define VARENTA_SERVICE_IPC_REFUSAL_H

#include <cstdint>

#include "platform/platform.h"

namespace varentad {

enum : uint16_t {
  kModuleHandlers = 40,
  kModuleState = 41,
  kModuleEvents = 42,
  kModuleStartup = 43,
};

// The Win32 codes the service refuses with, by what they mean here.
enum : uint32_t {
  kCodeNotFound = plat::kErrorFileNotFound,            // no such server, device or registration
  kCodeDeniedByPolicy = plat::kErrorTooManyOpenFiles,  // the client-side device policy forbids it
  kCodeAccessDenied = plat::kErrorAccessDenied,        // not allowed to change the configuration
  kCodeNotEnoughMemory = plat::kErrorNotEnoughMemory,
  kCodeInvalidData = plat::kErrorInvalidData,
  kCodeWriteFault = plat::kErrorWriteFault,  // the change could not be made durable
  kCodeNotExcluded = plat::kErrorDevNotExist,
  kCodeInvalidParameter = plat::kErrorInvalidParameter,
  kCodeAlreadyExists = plat::kErrorAlreadyExists,  // server configured, device excluded already
  kCodeNotAvailable = plat::kErrorDeviceNotAvailable,
  kCodeAlreadyConnected = plat::kErrorInvalidState,  // also: not connected, for a disconnect
};

struct Refusal {
  uint16_t module = 0;
  uint16_t line = 0;
  uint32_t code = 0;
};

// The outcome of one request against the state: done (with its result
// word, where it has one) or refused.
struct Outcome {
  bool done = true;
  Refusal refusal;
  uint32_t value = 0;

  static Outcome Done(uint32_t value = 0) {
    Outcome o;
    o.value = value;
    return o;
  }
  static Outcome Refused(uint16_t module, uint16_t line, uint32_t code) {
    Outcome o;
    o.done = false;
    o.refusal = {module, line, code};
    return o;
  }
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_REFUSAL_H
