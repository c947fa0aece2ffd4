// One client's connection as the pipe server's event loop drives it: the
// handshake, the request read as it arrives, the reply sent as the client
// takes it. Nothing here waits: each call does what the socket allows now
// and says what it wants next.
#ifndef VARENTA_SERVICE_IPC_PIPE_CONNECTION_H
#define VARENTA_SERVICE_IPC_PIPE_CONNECTION_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/host/client_log.h"
#include "service/ipc/peer_credentials.h"
#include "service/ipc/request_framer.h"
#include "service/ipc/request_handler.h"

namespace varentad {

// A failed transfer of the wire (its Win32 code) said as the log says it.
std::string TransferFailureText(uint32_t code);

class PipeConnection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    kOffer,     // the client's offer word
    kIdentity,  // its session and process ids
    kCommand,   // the command code
    kBody,      // the rest of the request
    kWorking,   // a worker serves the request
    kReplying,  // the reply goes out
    kContinue,  // the client's next words of the exchange
    kDiscard,   // refused early: the refusal goes out, the rest is dropped
    kDone,      // to be closed
  };

  struct Context {
    const RequestHandler& handler;
    ClientLog& log;
  };

  PipeConnection(int fd, const PeerCredentials& peer, const Caller& caller, Context context);
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  void OnReadable();
  void OnWritable();
  // The client did not send all it had to in time.
  void Expire();

  // The request that is complete (command code first), once, for a worker.
  std::vector<uint8_t> TakeRequest();
  uint32_t command() const { return command_; }
  // What the worker made of it; failure, when not empty, says why it
  // closed the connection instead.
  void Served(std::deque<SharedBytes> reply, uint32_t continueBytes,
              std::function<void(RequestChannel&)> next, const std::string& failure);

  Phase phase() const { return phase_; }
  // The epoll events the phase waits for.
  uint32_t Events() const;
  int fd() const { return fd_; }
  const Caller& caller() const { return caller_; }
  // True when the connection took large buffers that it gave back since.
  bool HeldMuch() const { return heldMuch_; }

 private:
  bool Receive();  // false once the client has closed or failed
  void Progress();
  void ReadOffer();
  void ReadIdentity();
  void ReadCommand();
  void ReadBody();
  void RunContinuation();
  void Queue(std::vector<uint8_t> bytes);
  void Send();
  void Close(const std::string& why);
  // Closed because the client went away: logged at debug only.
  void Leave(const std::string& why);
  std::string Who() const;

  int fd_;
  PeerCredentials peer_;
  Caller caller_;
  Context context_;
  Phase phase_ = Phase::kOffer;
  // Whether the phase after the reply ends the connection.
  bool closeAfterReply_ = false;
  std::vector<uint8_t> in_;
  std::unique_ptr<RequestFramer> framer_;
  size_t requestBytes_ = 0;
  uint32_t command_ = 0;
  std::deque<SharedBytes> out_;
  size_t outAt_ = 0;
  uint32_t continueBytes_ = 0;
  std::function<void(RequestChannel&)> next_;
  bool heldMuch_ = false;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_PIPE_CONNECTION_H
