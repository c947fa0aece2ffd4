// The one connection object of a process: the per-thread last-error state,
// the client-side cache with its mutex, the optional change-notification
// worker, and every operation that the entry points forward to.
#ifndef VARENTA_LINK_API_IFACE_H
#define VARENTA_LINK_API_IFACE_H

#include <cstdint>
#include <string>

#include "link/handle_holder.h"
#include "link/pipe_channel.h"
#include "link/user_iface.h"
#include "link/varenta_api.h"
#include "protocol/pipe/client/cache.h"
#include "protocol/pipe/codes.h"
#include "protocol/pipe/exception_ex.h"

class CApiIface {
 public:
  explicit CApiIface(int32_t notifications);
  virtual ~CApiIface();
  CApiIface(const CApiIface&) = delete;
  CApiIface& operator=(const CApiIface&) = delete;

  // Last-error state of the calling thread.
  void SetError(uint32_t code, uint32_t location);
  uint32_t GetError(uint32_t* location);

  // Requests of construction and destruction; they raise, and leave the
  // last-error state alone.
  void QueryVersion(uint32_t* version, char* text, uint32_t* textSize);
  void QueryReadiness(uint32_t* value);
  uint32_t RegisterChangeEvent(const char* name, uint32_t length);
  void UnregisterChangeEvent(uint32_t registration);
  static std::string MakeEventName();
  void WorkerLoop();
  void Refresh();
  void RefreshQuietly();

  // Opens conn to the service and maps a failed connect: result 32 runs the
  // diagnosis, 48 raises {14, line, 9}, any other {14, line + 3, 1061}.
  void OpenConnection(CUserIface& conn, uint16_t line);
  [[noreturn]] void DiagnoseConnection();
  // Runs exchange(channel) on a fresh connection opened with the site's
  // connect line; the connection is closed on every path.
  template <typename Exchange>
  void OverConnection(uint16_t connectLine, Exchange exchange) {
    CUserIface conn;
    OpenConnection(conn, connectLine);
    PipeChannel channel(conn);
    exchange(channel);
  }

  // Listings out of the cache.
  int32_t EnumServers(void* records, uint32_t* size);
  int32_t EnumDevices(void* records, uint32_t* size);
  int32_t EnumServerDevices(uint32_t serverId, void* records, uint32_t* size);
  int32_t GetServer(uint32_t serverId, ServerEntry* entry);
  int32_t GetDevice(uint32_t serverId, uint32_t deviceId, DeviceEntry* entry);
  uint32_t FindDeviceOwner(uint32_t deviceId);

  // Device policy.
  int32_t GetDevicePolicy(uint8_t side, uint8_t* modeOut, PolicyRule* rules, uint32_t* size);
  int32_t SetDevicePolicy(uint8_t side, uint8_t mode, const PolicyRule* rules, uint32_t size);

  // Server and device commands.
  int32_t AddServer(const char* address, uint32_t port, uint32_t flags, uint32_t* serverId);
  int32_t RemoveServer(uint32_t serverId);
  int32_t ConnectDevice(uint32_t serverId, uint32_t deviceId);
  int32_t DisconnectDevice(uint32_t serverId, uint32_t deviceId);
  int32_t AddExclusion(uint32_t serverId, uint32_t deviceId);
  int32_t RemoveExclusion(uint32_t serverId, uint32_t deviceId);
  int32_t SetServerFlags(uint32_t serverId, uint32_t flags);
  int32_t SetDeviceFlags(uint32_t serverId, uint32_t deviceId, uint32_t flags);
  int32_t SetServerAutoConnect(uint32_t serverId, int32_t on);
  int32_t SetAutoConnect(uint32_t serverId, uint32_t deviceId, int32_t on);

  // The ending of every public operation: success clears the calling
  // thread's state and gives 1; a raised record is stored there, deleted,
  // and gives 0. Nothing else is caught.
  template <typename Body>
  int32_t Finish(Body body) {
    try {
      body();
    } catch (CExceptionEx* e) {
      SetError(e->code, e->Location());
      delete e;
      return 0;
    }
    SetError(0, 0);
    return 1;
  }

  uint32_t tlsCode;
  uint32_t tlsLocation;
  int32_t notifications;
  std::string pipeName;
  std::string eventName;
  ClientCache cache;  // servers, devices, extras; guarded by mutex
  HandleHolder mutex;
  HandleHolder stopEvent;
  HandleHolder changeEvent;
  HandleHolder worker;
  uint32_t registration;
  plat::Handle userEvent;

 private:
  void ReleaseSlots();
};

// The process-wide object behind the entry points (null when none).
CApiIface* ApiObject();

#endif  // VARENTA_LINK_API_IFACE_H
