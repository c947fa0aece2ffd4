#include "link/api_iface.h"

#include "link/user_iface.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kNoSlot = plat::kTlsOutOfIndexes;
constexpr uint32_t kWorkerStopWaitMs = 5000;
constexpr uint32_t kTerminatedExitCode = 0xFFFFFFFF;

uint32_t WorkerStart(void* object) {
  static_cast<CApiIface*>(object)->WorkerLoop();
  return 0;
}

void* SlotValue(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

uint32_t FromSlot(void* value) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)); }

// Unregistering happens on the way out, where a failure has nobody left to
// tell.
void UnregisterQuietly(CApiIface& api) {
  try {
    api.UnregisterChangeEvent(api.registration);
  } catch (CExceptionEx* e) {
    delete e;
  } catch (...) {
  }
}

// A handshake or an open that ended because the service stopped answering
// (or stayed busy) for the whole stall limit: told apart from a broken
// handshake, so that the user learns to try again.
bool TimedOut(int32_t result) {
  return (result == kConnectWriteFailed || result == kConnectReadFailed ||
          result == kConnectOpenFailed) &&
         plat::GetLastError() == plat::kErrorTimeout;
}

}  // namespace

CApiIface::CApiIface(int32_t notifications)
    : tlsCode(kNoSlot),
      tlsLocation(kNoSlot),
      notifications(0),
      registration(0),
      userEvent(nullptr) {
  try {
    tlsCode = plat::TlsAlloc();
    tlsLocation = plat::TlsAlloc();
    if (tlsCode == kNoSlot || tlsLocation == kNoSlot) RaiseLink(54, plat::kErrorNotEnoughMemory);
    SetError(0, 0);
    this->notifications = notifications;
    pipeName = kServicePipeName;
    eventName = MakeEventName();

    mutex.Reset(plat::CreateMutex());
    if (!mutex) RaiseLink(76, plat::kErrorNotEnoughMemory);
    stopEvent.Reset(plat::CreateEvent(true, false, nullptr));
    if (!stopEvent) RaiseLink(82, plat::kErrorNotEnoughMemory);
    changeEvent.Reset(plat::CreateEvent(false, false, eventName.c_str()));
    if (!changeEvent) RaiseLink(88, plat::kErrorNotEnoughMemory);

    uint32_t version = 0;
    QueryVersion(&version, nullptr, nullptr);
    if (version != kServiceVersionWord) RaiseLink(96, plat::kErrorInstallPackageVersion);
    uint32_t readiness = 0;
    QueryReadiness(&readiness);
    // A service that is not ready says how far it got, as the location.
    if (readiness < kReadinessServing)
      throw CExceptionEx::FromLocation(readiness, plat::kErrorSignalPending);

    if (notifications != 0) {
      registration =
          RegisterChangeEvent(eventName.c_str(), static_cast<uint32_t>(eventName.size()));
      // Suspended until the first snapshot is in, so the worker never meets
      // a half-built object; a change signalled meanwhile stays pending.
      plat::Handle thread = plat::CreateThread(WorkerStart, this, true);
      if (thread == nullptr) RaiseLink(116, plat::kErrorNotEnoughMemory);
      if (thread == plat::InvalidHandle()) RaiseLink(121, plat::kErrorNotEnoughMemory);
      worker.Reset(thread);
    }
    Refresh();
    if (notifications != 0) plat::ResumeThread(worker.Get());
  } catch (...) {
    ReleaseSlots();
    if (worker) plat::TerminateThread(worker.Get(), kTerminatedExitCode);
    if (registration != 0) UnregisterQuietly(*this);
    throw;
  }
}

CApiIface::~CApiIface() {
  plat::SetEvent(stopEvent.Get());
  if (notifications != 0) {
    if (worker &&
        plat::WaitForSingleObject(worker.Get(), kWorkerStopWaitMs) != plat::kWaitObject0) {
      plat::TerminateThread(worker.Get(), kTerminatedExitCode);
    }
    UnregisterQuietly(*this);
  }
  ReleaseSlots();
  worker.Reset(nullptr);
  changeEvent.Reset(nullptr);
  stopEvent.Reset(nullptr);
  mutex.Reset(nullptr);
}

void CApiIface::ReleaseSlots() {
  if (tlsLocation != kNoSlot) plat::TlsFree(tlsLocation);
  tlsLocation = kNoSlot;
  if (tlsCode != kNoSlot) plat::TlsFree(tlsCode);
  tlsCode = kNoSlot;
}

void CApiIface::SetError(uint32_t code, uint32_t location) {
  plat::TlsSetValue(tlsCode, SlotValue(code));
  plat::TlsSetValue(tlsLocation, SlotValue(location));
}

uint32_t CApiIface::GetError(uint32_t* location) {
  if (location != nullptr) *location = FromSlot(plat::TlsGetValue(tlsLocation));
  return FromSlot(plat::TlsGetValue(tlsCode));
}

void CApiIface::OpenConnection(CUserIface& conn, uint16_t line) {
  const int32_t result = conn.Connect(pipeName.c_str());
  switch (result) {
    case kConnectOk: return;
    case kConnectNoPipe: DiagnoseConnection();
    case kConnectRefused: RaiseLink(line, plat::kErrorInvalidBlock);
    default:
      RaiseLink(static_cast<uint16_t>(line + 3),
                TimedOut(result) ? plat::kErrorTimeout : plat::kErrorServiceCannotAcceptCtrl);
  }
}
