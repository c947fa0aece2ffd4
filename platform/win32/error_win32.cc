// The thread's last system error: the real Win32 one, so that the numbers
// the link reports are the system's own.
#include "platform/win32/win32_api.h"

namespace plat {

uint32_t GetLastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

}  // namespace plat
