// What the pipe server asks of whoever carries out its requests.
#ifndef VARENTA_SERVICE_IPC_REQUEST_HANDLER_H
#define VARENTA_SERVICE_IPC_REQUEST_HANDLER_H

#include <cstdint>
#include <string>

#include "service/ipc/refusal.h"
#include "service/ipc/request_channel.h"

namespace varentad {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // True when this caller may not send this command at all: its refusal
  // goes out as soon as the command code has come, before any of the
  // request is kept. logLine says why, for the log.
  virtual bool RefusesEarly(uint32_t command, const Caller& caller, Refusal* refusal,
                            std::string* logLine) const = 0;

  // True for a command so quick to serve, waiting for no lock, that it is
  // served where it arrives rather than handed to a worker.
  virtual bool ServesAtOnce(uint32_t command) const {
    static_cast<void>(command);
    return false;
  }

  // The whole reply to a request that is its command code alone, when
  // that reply is at hand now without waiting for any lock (a snapshot
  // whose stored bytes still show the state): it is sent where the request
  // arrived, with no hand-over to a worker and back. Null when a worker
  // must make the reply.
  virtual SharedBytes ReplyAtHand(uint32_t command) const {
    static_cast<void>(command);
    return nullptr;
  }

  // True for a change that, if served now, would be saved by the thread
  // serving it, with nothing else to wait for: the thread that read it
  // serves it, rather than hand it to another and wait for that one to
  // wake (see the pipe server's loop threads).
  virtual bool SavesAlone(uint32_t command) const {
    static_cast<void>(command);
    return false;
  }

  // True for a command that waits on the network or a device (an import,
  // a detach) for seconds: it goes to workers of its own, so that reads
  // never queue behind attaches.
  virtual bool WaitsOnDevices(uint32_t command) const {
    static_cast<void>(command);
    return false;
  }

  // Reads the command code and serves that one request, flushing its
  // reply. A request outside the format throws MalformedRequest; a broken
  // transfer raises the wire's CExceptionEx record.
  virtual void Serve(RequestChannel& conn, const Caller& caller) = 0;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_REQUEST_HANDLER_H
