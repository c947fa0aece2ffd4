#include "link/user_iface.h"

#include <cstring>

#include "link/pipe_channel.h"

namespace {

constexpr uint32_t kPipeWaitMs = 1000;

// A Windows pipe write completes only when the reader has taken all of it,
// and the stall limit bounds each call: pieces of at most this size keep
// that limit a measure of no progress, not of how large the request is.
constexpr uint32_t kWritePiece = 64 * 1024;

// A pipe that exists but cannot be opened for a reason other than being
// busy (access denied, say) will not heal by itself: after this many tries,
// a short pause apart, the connection gives up.
constexpr int kStubbornFailureTries = 10;
constexpr uint32_t kStubbornFailurePauseMs = 100;

// Errors that mean "all instances are in use right now": worth waiting out.
bool IsBusy(uint32_t error) {
  return error == plat::kErrorPipeBusy || error == plat::kErrorSemTimeout ||
         error == plat::kWaitTimeout || error == plat::kErrorTimeout;
}

}  // namespace

CUserIface::CUserIface() : pipe(plat::InvalidHandle()) {}

CUserIface::~CUserIface() { Close(); }

void CUserIface::Close() {
  aheadBegin_ = aheadEnd_ = 0;
  if (pipe != plat::InvalidHandle()) {
    plat::CloseHandle(pipe);
    pipe = plat::InvalidHandle();
  }
}

bool CUserIface::Read(void* buffer, uint32_t count) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  while (count != 0) {
    if (aheadBegin_ == aheadEnd_) {
      // A field as large as the buffer goes straight to its place.
      uint8_t* target = count >= kReadAheadSize ? at : readAhead_;
      uint32_t done = 0;
      if (!plat::ReadFile(pipe, target, count >= kReadAheadSize ? count : kReadAheadSize, &done)) {
        return false;
      }
      if (done == 0) {
        // A successful read of nothing is the far end having closed.
        plat::SetLastError(plat::kErrorBrokenPipe);
        return false;
      }
      if (target == at) {
        at += done;
        count -= done;
        continue;
      }
      aheadBegin_ = 0;
      aheadEnd_ = done;
    }
    const uint32_t take = count < aheadEnd_ - aheadBegin_ ? count : aheadEnd_ - aheadBegin_;
    std::memcpy(at, readAhead_ + aheadBegin_, take);
    aheadBegin_ += take;
    at += take;
    count -= take;
  }
  return true;
}

const uint8_t* CUserIface::Take(uint32_t count) {
  if (count == 0 || aheadEnd_ - aheadBegin_ < count) return nullptr;
  const uint8_t* at = readAhead_ + aheadBegin_;
  aheadBegin_ += count;
  return at;
}

bool CUserIface::Write(const void* buffer, uint32_t count) {
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  while (count != 0) {
    uint32_t done = 0;
    const uint32_t piece = count < kWritePiece ? count : kWritePiece;
    if (!plat::WriteFile(pipe, at, piece, &done)) return false;
    if (done == 0 || done > piece) {
      plat::SetLastError(plat::kErrorNoData);
      return false;
    }
    at += done;
    count -= done;
  }
  return true;
}

int32_t CUserIface::Connect(const char* pipeName) {
  int stubbornFailures = 0;
  // A pipe that stays busy for the whole stall limit has a service behind
  // it that no longer takes connections.
  const uint32_t started = plat::GetTickCount();
  for (;;) {
    if (plat::WaitNamedPipe(pipeName, kPipeWaitMs)) {
      plat::Handle opened = plat::OpenPipe(pipeName);
      const uint32_t openError = plat::GetLastError();
      Close();
      pipe = opened;
      if (pipe != plat::InvalidHandle()) break;
      plat::SetLastError(openError);
    }
    const uint32_t error = plat::GetLastError();
    if (error == plat::kErrorFileNotFound) return kConnectNoPipe;
    if (IsBusy(error)) {
      if (plat::GetTickCount() - started < plat::PipeStallLimit()) continue;
      plat::SetLastError(plat::kErrorTimeout);
      return kConnectOpenFailed;
    }
    if (++stubbornFailures >= kStubbornFailureTries) {
      plat::SetLastError(error);
      return kConnectOpenFailed;
    }
    plat::Sleep(kStubbornFailurePauseMs);
    plat::SetLastError(error);
  }
  PipeChannel channel(*this);
  return handshake::RunClient(channel);
}
