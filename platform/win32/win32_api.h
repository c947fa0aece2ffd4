// The Win32 headers as the platform layer's own files see them.
//
// <windows.h> turns many API names into macros (CreateEvent becomes
// CreateEventA, and so on). Those names are also the names of our own
// plat:: functions, so every win32 file includes this header instead of
// <windows.h> directly: the macros are dropped again and the files call
// the ANSI functions by their full names. Nothing outside platform/win32
// includes this header.
#ifndef VARENTA_PLATFORM_WIN32_WIN32_API_H
#define VARENTA_PLATFORM_WIN32_WIN32_API_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#undef CreateEvent
#undef CreateMutex
#undef OpenEvent
#undef WaitNamedPipe
#undef OpenSCManager
#undef OpenService
#undef QueryServiceConfig
#undef RegQueryValue

#include "platform/platform.h"

#endif  // VARENTA_PLATFORM_WIN32_WIN32_API_H
