// Thread-local slots, straight to the Win32 TLS calls.
#include "platform/win32/win32_api.h"

namespace plat {

uint32_t TlsAlloc() { return ::TlsAlloc(); }

bool TlsFree(uint32_t index) { return ::TlsFree(index) != FALSE; }

bool TlsSetValue(uint32_t index, void* value) { return ::TlsSetValue(index, value) != FALSE; }

void* TlsGetValue(uint32_t index) { return ::TlsGetValue(index); }

}  // namespace plat
