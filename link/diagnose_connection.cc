// Why the service's pipe is missing: what the service side left in the
// registry, else what the service control manager says about the service.
#include <memory>
#include <new>

#include "link/api_iface.h"
#include "platform/platform.h"

namespace {

// Builds one Finding and always throws it as a CExceptionEx. What the registry holds comes first,
// and the service manager is asked only while the code is still kErrorSignalPending. The helpers
// report failure by leaving the finding alone, so a lookup that breaks off never hides what is
// already known.
constexpr char kServiceKey[] = "Software\\Kestrane LLC\\Varenta Client\\6.0";
constexpr char kServiceName[] = "varentasvc";

enum : uint32_t {
  kStopPending = 3,
  kPausePending = 6,
  kPaused = 7,
};
enum : uint32_t {
  kDemandStart = 3,
  kDisabled = 4,
};

// The starting code is also the answer when neither source knows more.
struct Finding {
  uint32_t code = plat::kErrorSignalPending;
  uint32_t location = 0;

  // The location is cleared because one read from the registry belongs to the code being replaced.
  void Set(uint32_t newCode) {
    code = newCode;
    location = 0;
  }
};

// Only a value of exactly four bytes counts; its registry type does not.
bool ReadWord(plat::Handle key, const char* name, uint32_t* value) {
  uint8_t data[4];
  uint32_t size = sizeof data;
  // Size goes in as the capacity and comes back as the length. The bytes are joined lowest first,
  // so 26 04 00 00 (hex) gives 0x426, which is 1062.
  if (plat::RegQueryValue(key, name, data, &size) != plat::kErrorSuccess || size != 4) return false;
  *value = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
           (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  return true;
}

// Error0 and Error1 count only together.
void ReadLeftError(Finding& finding) {
  plat::Handle key = nullptr;
  if (plat::RegOpenLocalMachineKey(kServiceKey, &key) != plat::kErrorSuccess) return;
  uint32_t code = 0;
  uint32_t location = 0;
  // Both go into locals first, so a missing Error1 leaves the finding untouched.
  if (ReadWord(key, "Error0", &code) && ReadWord(key, "Error1", &location)) {
    finding.code = code;
    finding.location = location;
  }
  plat::RegCloseKey(key);
}

bool IsStoppingOrPaused(plat::Handle service) {
  uint32_t state = 0;
  // A fully stopped service (state 1) does not count here; its start type decides instead.
  if (!plat::QueryServiceState(service, &state)) return false;
  return state == kStopPending || state == kPausePending || state == kPaused;
}

bool WillNotStartByItself(plat::Handle service) {
  uint32_t needed = 0;
  // This call is meant to fail: with no buffer it only tells the size needed. Success or another
  // error leaves no usable size.
  if (plat::QueryServiceConfig(service, nullptr, 0, &needed) ||
      plat::GetLastError() != plat::kErrorInsufficientBuffer) {
    return false;
  }
  // Without nothrow, running out of memory would throw bad_alloc in place of the diagnosis.
  std::unique_ptr<uint8_t[]> config(new (std::nothrow) uint8_t[needed]);
  if (!config || !plat::QueryServiceConfig(service, config.get(), needed, &needed)) return false;
  const uint32_t startType = plat::ServiceStartType(config.get());
  return startType == kDemandStart || startType == kDisabled;
}

void AskServiceManager(Finding& finding) {
  plat::Handle scm = plat::OpenSCManager();
  if (scm == nullptr) return;
  plat::Handle service = plat::OpenService(scm, kServiceName);
  if (service == nullptr) {
    // The error is read before the manager handle is closed, since a later call could overwrite
    // it.
    if (plat::GetLastError() == plat::kErrorServiceDoesNotExist)
      finding.Set(plat::kErrorFailedServiceControllerConnect);
  } else {
    // Either test alone is enough, so both set the same finding.
    if (IsStoppingOrPaused(service)) finding.Set(plat::kErrorServiceNotActive);
    if (WillNotStartByItself(service)) finding.Set(plat::kErrorServiceNotActive);
    plat::CloseServiceHandle(service);
  }
  plat::CloseServiceHandle(scm);
}

}  // namespace

void CApiIface::DiagnoseConnection() {
  Finding finding;
  ReadLeftError(finding);
  if (finding.code == plat::kErrorSignalPending) AskServiceManager(finding);
  throw CExceptionEx::FromLocation(finding.location, finding.code);
}
