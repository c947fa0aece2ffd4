// Read-only access to HKEY_LOCAL_MACHINE. The key is opened with
// KEY_QUERY_VALUE alone and no view flag, so a 32-bit build on 64-bit
// Windows reads the 32-bit view, where its own service's values live.
#include "platform/win32/win32_api.h"

namespace plat {

uint32_t RegOpenLocalMachineKey(const char* subKey, Handle* key) {
  HKEY opened = nullptr;
  LONG result = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE, &opened);
  if (result == ERROR_SUCCESS && key != nullptr) {
    *key = opened;
  } else if (result == ERROR_SUCCESS) {
    ::RegCloseKey(opened);
  }
  return static_cast<uint32_t>(result);
}

uint32_t RegQueryValue(Handle key, const char* value, void* data, uint32_t* size) {
  DWORD length = size != nullptr ? *size : 0;
  LONG result = ::RegQueryValueExA(static_cast<HKEY>(key), value, nullptr, nullptr,
                                   static_cast<BYTE*>(data), size != nullptr ? &length : nullptr);
  if (size != nullptr) {
    *size = length;
  }
  return static_cast<uint32_t>(result);
}

uint32_t RegCloseKey(Handle key) {
  return static_cast<uint32_t>(::RegCloseKey(static_cast<HKEY>(key)));
}

}  // namespace plat
