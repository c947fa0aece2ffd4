// The numbers both ends of the pipe agree on: command codes, the values of
// the records' state and flag fields, the pipe's name, the version and the
// readiness that the service reports. Each is named here once; the client,
// its link, the service and the test peers all take it from here.
#ifndef VARENTA_PROTOCOL_PIPE_CODES_H
#define VARENTA_PROTOCOL_PIPE_CODES_H

#include <cstddef>
#include <cstdint>

// The version is the build's (the project version in CMakeLists.txt), so a
// new release changes it in one place.
#if !defined(VARENTA_VERSION_MAJOR) || !defined(VARENTA_VERSION_MINOR) || \
    !defined(VARENTA_VERSION_PATCH)
#error "VARENTA_VERSION_MAJOR, VARENTA_VERSION_MINOR and VARENTA_VERSION_PATCH must be defined"
#endif

#define VARENTA_TEXT_OF_(x) #x
#define VARENTA_TEXT_OF(x) VARENTA_TEXT_OF_(x)

// "6.8": what the shell's usage and version texts show.
#define VARENTA_VERSION_SHORT \
  VARENTA_TEXT_OF(VARENTA_VERSION_MAJOR) "." VARENTA_TEXT_OF(VARENTA_VERSION_MINOR)

// The version the service reports (0x3007) and the only one the client
// accepts: major in bits 16 up, minor in bits 12 to 15, patch below.
constexpr uint32_t kServiceVersionWord = (uint32_t{VARENTA_VERSION_MAJOR} << 16) |
                                         (uint32_t{VARENTA_VERSION_MINOR} << 12) |
                                         uint32_t{VARENTA_VERSION_PATCH};
static_assert(VARENTA_VERSION_MINOR < 16 && VARENTA_VERSION_PATCH < 4096,
              "the version word has 4 bits for the minor and 12 for the patch number");
constexpr char kServiceVersionText[] =
    VARENTA_VERSION_SHORT "." VARENTA_TEXT_OF(VARENTA_VERSION_PATCH);

// Readiness (0x1007): the service serves from this value up.
constexpr uint32_t kReadinessServing = 100;

// The service's pipe as Win32 names it, and the part after "\\.\pipe\",
// which is the socket's name in the pipe folder on Linux.
constexpr char kServicePipeName[] = "\\\\.\\pipe\\7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807";
constexpr size_t kPipeNamePrefixLength = sizeof("\\\\.\\pipe\\") - 1;
constexpr const char* kServicePipeSocketName = kServicePipeName + kPipeNamePrefixLength;

// The first word of every request after the handshake.
enum : uint32_t {
  kCommandSnapshot = 0x1002,
  kCommandReadiness = 0x1007,
  kCommandAddServer = 0x2001,
  kCommandRemoveServer = 0x2002,
  kCommandConnectDevice = 0x2003,
  kCommandDisconnectDevice = 0x2004,
  kCommandAddExclusion = 0x3002,
  kCommandRemoveExclusion = 0x3003,
  kCommandSetFlags = 0x3004,
  kCommandVersion = 0x3007,
  kCommandRegister = 0x3008,
  kCommandUnregister = 0x3009,
  kCommandGetPolicy = 0x300B,
  kCommandSetPolicy = 0x300C,
};

// The service's own failure codes, beside the Win32 ones: what a connect
// that was accepted but failed reports, and what the client shows for them.
enum : uint32_t {
  kCodeBindFailed = 0xF0000001u,  // the device could not be attached here
  kCodeUnbindFailed = 0xF0000002u,
  kCodeIpcFailed = 0xF0000003u,
  kCodeSpeedUnknown = 0xF0000006u,  // no operating speed known for the device
};

// ServerEntry::state.
enum : uint32_t {
  kServerStateConnected = 0,
  kServerStateDisconnected = 1,
  kServerStateBlackListed = 2,
  kServerStatePlatformConflict = 3,
  kServerStateVersionConflict = 4,
  kServerStateTooManyConnections = 5,
};

// DeviceEntry::state. A local device (server 0) reads some of them its own
// way: 0 is plugged in, 3 plugged in and shared.
enum : uint32_t {
  kDeviceStatePlugged = 0,
  kDeviceStateUnknown = 1,
  kDeviceStateInitializing = 2,
  kDeviceStateAvailable = 3,
  kDeviceStateInUse = 4,
  kDeviceStateNotPlugged = 5,
  kDeviceStateConnected = 6,
  kDeviceStateDisconnecting = 7,
  kDeviceStateNotAvailable = 8,
  kDeviceStateInUseInactive = 9,
};

// ServerEntry::flags.
enum : uint32_t {
  kServerFlagAutoConnect = 1u << 0,
  kServerFlagCallback = 1u << 1,
};

// DeviceEntry::flags.
enum : uint32_t {
  kDeviceFlagAutoConnect = 1u << 0,
  kDeviceFlagExcluded = 1u << 1,
  kDeviceFlagTimeout = 1u << 2,
  kDeviceFlagSerialValid = 1u << 4,
  kDeviceFlagNickname = 1u << 5,
};

// The local machine's server entries: identifier 0, and 0x0FFFFFFF and
// above.
constexpr uint32_t kLocalServerId = 0;
constexpr uint32_t kHighestServerId = 0x0FFFFFFFu;
inline bool IsLocalServerId(uint32_t id) { return id == kLocalServerId || id >= kHighestServerId; }

// 127.0.0.1 as it lies in memory (network order), the address of the local
// machine's entry.
constexpr uint32_t kLoopbackAddress = 0x0100007F;

#endif  // VARENTA_PROTOCOL_PIPE_CODES_H
