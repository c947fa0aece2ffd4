/*
 * Drives one client connection as a state machine that never blocks on the socket: offer,
 * identity, command and body, then kWorking while the request is served, then the reply and
 * perhaps a continuation. OnReadable gathers bytes in in_, Progress consumes them phase by phase,
 * and Send empties out_ and moves a finished reply on to kDone or kContinue. Once in kWorking, the
 * request is taken with TakeRequest and its result comes back through Served. kDone is final, and
 * the descriptor is closed only by the destructor. Nothing here takes a lock, so calls must not
 * overlap.
 */
#include "service/ipc/pipe_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "protocol/pipe/exception_ex.h"
#include "protocol/pipe/handshake.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/wire.h"
#include "service/host/log.h"
#include "service/ipc/buffered_channel.h"

namespace varentad {
namespace {

// What one wake-up reads of one connection, so that one client sending a
// large request cannot keep the loop from the others.
constexpr size_t kReadBudget = 1 << 20;
// Size of the stack buffer for one recv; the budget above allows 16 full reads of it per wake-up.
constexpr size_t kChunk = 64 * 1024;
// Past this a connection's buffers are large enough to hand back to the
// system once it has gone.
constexpr size_t kMuch = 1 << 20;

std::vector<uint8_t> Word(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  wire::StoreU32(bytes.data(), value);
  return bytes;
}

// The phases whose incoming bytes are kept and parsed. kDiscard is left out because its bytes are
// read only to be dropped, so the functions that take input test for it separately.
bool Reading(PipeConnection::Phase phase) {
  using P = PipeConnection::Phase;
  return phase == P::kOffer || phase == P::kIdentity || phase == P::kCommand || phase == P::kBody ||
         phase == P::kContinue;
}

}  // namespace

std::string TransferFailureText(uint32_t code) {
  // The wire reports Win32's numbers; the log is read by Linux people.
  switch (code) {
    case plat::kErrorBrokenPipe:
    case plat::kErrorNoData:
    case plat::kErrorPipeNotConnected: return "the request ended before its last field";
    case plat::kErrorMoreData:
    case plat::kErrorInsufficientBuffer: return "a field is longer than the request allows";
    case plat::kErrorNotEnoughMemory: return "out of memory";
    case plat::kErrorInvalidParameter:
    case plat::kErrorInvalidData: return "a field holds a value out of range";
    case plat::kErrorTimeout:
    case plat::kErrorSemTimeout: return "timed out";
    // A code without wording of its own keeps its number, so that the log still identifies it.
    default: return "transfer failed (Win32 error " + std::to_string(code) + ")";
  }
}

// The object owns fd from here on, and the caller must not close it.
PipeConnection::PipeConnection(int fd, const PeerCredentials& peer, const Caller& caller,
                               Context context)
    : fd_(fd), peer_(peer), caller_(caller), context_(context) {}

PipeConnection::~PipeConnection() { ::close(fd_); }

std::string PipeConnection::Who() const {
  return "pid " + std::to_string(peer_.pid) + ", uid " + std::to_string(peer_.uid);
}

// Records the reason under the peer's uid, where Leave writes only a debug line. Both merely set
// kDone; the descriptor stays open until the object is destroyed.
void PipeConnection::Close(const std::string& why) {
  context_.log.Note(peer_.uid, "connection closed (" + Who() + "): " + why);
  phase_ = Phase::kDone;
}

void PipeConnection::Leave(const std::string& why) {
  // A client may go whenever it likes: detail for debugging, not a line
  // that any local user could fill the journal with.
  Log(LogLevel::kDebug, "connection closed (" + Who() + "): " + why);
  phase_ = Phase::kDone;
}

// While reading, EPOLLOUT is asked for only if something is still unsent; a writable socket would
// otherwise wake the loop with nothing to send. In kWorking the result is 0, so what the client
// sends meanwhile waits in the socket.
uint32_t PipeConnection::Events() const {
  const uint32_t out = out_.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT);
  if (Reading(phase_) || phase_ == Phase::kDiscard) return static_cast<uint32_t>(EPOLLIN) | out;
  if (phase_ == Phase::kReplying) return EPOLLOUT;
  return 0;
}

// False means that the client has closed its end or the socket failed. True means that the socket
// is drained, the phase has what it needs or the budget is spent.
bool PipeConnection::Receive() {
  uint8_t chunk[kChunk];
  for (size_t budget = kReadBudget; budget != 0;) {
    if (!Reading(phase_) && phase_ != Phase::kDiscard) return true;
    size_t want = std::min(budget, kChunk);
    // Before the body only the next few words are taken: whatever a
    // client sends ahead of them waits in the socket, not here.
    if (phase_ == Phase::kOffer || phase_ == Phase::kCommand) want = 4;
    if (phase_ == Phase::kIdentity) want = 8;
    if (phase_ == Phase::kContinue) want = continueBytes_;
    if (phase_ != Phase::kBody && phase_ != Phase::kDiscard) {
      // Only the missing part is read: with 3 of the 8 identity bytes in in_, want becomes 5.
      if (in_.size() >= want) return true;
      want -= in_.size();
    }
    const ssize_t n = ::recv(fd_, chunk, want, MSG_DONTWAIT);
    if (n > 0) {
      budget -= static_cast<size_t>(n);
      // Refused early: what the caller still sends is read and thrown away.
      if (phase_ != Phase::kDiscard) in_.insert(in_.end(), chunk, chunk + n);
      // A completed word changes the phase, and the next pass needs the new phase's limit. Body
      // bytes wait for the Progress call in OnReadable, so that they are not scanned again after
      // each chunk.
      if (phase_ != Phase::kBody && phase_ != Phase::kDiscard) Progress();
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void PipeConnection::OnReadable() {
  if (!Reading(phase_) && phase_ != Phase::kDiscard) return;
  const bool open = Receive();
  // Comes before the end of the stream is acted on, because the last bytes may complete the
  // request: a client that sends everything and then shuts down its sending side is in kWorking by
  // now and is still served.
  Progress();
  if (open) return;
  if (phase_ == Phase::kDiscard) {
    phase_ = Phase::kDone;
  } else if (Reading(phase_)) {
    Leave(phase_ == Phase::kOffer || phase_ == Phase::kIdentity
              ? "the client left during the handshake"
              : "the client left before its request was whole");
  }
}

void PipeConnection::OnWritable() { Send(); }

void PipeConnection::Expire() {
  if (phase_ == Phase::kDone) return;
  // The early refusal was logged when it was made, so running out of time here adds no second
  // entry.
  if (phase_ == Phase::kDiscard) {
    phase_ = Phase::kDone;
    return;
  }
  Close(phase_ == Phase::kReplying ? "the client did not take its reply in time"
                                   : "the request did not come whole in time");
}

// Goes on until a phase stays put, since bytes already in in_ may satisfy several in a row; a step
// that is short of bytes returns with the phase unchanged. Send then flushes what the steps
// queued, and may call back here when a continuation's bytes have already come.
void PipeConnection::Progress() {
  for (;;) {
    const Phase before = phase_;
    switch (phase_) {
      case Phase::kOffer: ReadOffer(); break;
      case Phase::kIdentity: ReadIdentity(); break;
      case Phase::kCommand: ReadCommand(); break;
      case Phase::kBody: ReadBody(); break;
      case Phase::kContinue: RunContinuation(); break;
      default: break;
    }
    if (phase_ == before) break;
  }
  Send();
}

void PipeConnection::ReadOffer() {
  if (in_.size() < 4) return;
  const uint32_t offer = wire::LoadU32(in_.data());
  in_.erase(in_.begin(), in_.begin() + 4);
  if (offer != handshake::kOfferWord) {
    context_.log.Note(peer_.uid,
                      "connection refused (" + Who() + "): offer word " + std::to_string(offer));
    Queue(Word(handshake::kRefusalBit));
    // The refusal word takes the ordinary reply path: Progress calls Send, which sets kDone once
    // the word is out.
    phase_ = Phase::kReplying;
    closeAfterReply_ = true;
    return;
  }
  Queue(Word(handshake::kOfferWord));
  phase_ = Phase::kIdentity;
}

void PipeConnection::ReadIdentity() {
  if (in_.size() < 8) return;
  // The session comes first on the wire, while ClaimsItself takes the process first.
  const uint32_t session = wire::LoadU32(in_.data());
  const uint32_t process = wire::LoadU32(in_.data() + 4);
  in_.erase(in_.begin(), in_.begin() + 8);
  if (!ClaimsItself(peer_, process, session)) {
    Close("it claimed pid " + std::to_string(process) + ", session " + std::to_string(session));
    return;
  }
  phase_ = Phase::kCommand;
}

void PipeConnection::ReadCommand() {
  if (in_.size() < 4) return;
  // The word is read but left in in_, because the request given out by TakeRequest begins with it.
  const uint32_t command = wire::LoadU32(in_.data());
  Refusal refusal;
  std::string why;
  if (context_.handler.RefusesEarly(command, caller_, &refusal, &why)) {
    context_.log.Note(peer_.uid, why);
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<uint8_t>().swap(in_);
    MemoryChannel encoded;
    reply::WriteRefusal(encoded, refusal.module, refusal.line, refusal.code);
    Queue(std::move(encoded.output));
    // The client may still be writing its body, so the connection stays open and drains it until
    // the client leaves or time runs out; that lets it read the refusal.
    phase_ = Phase::kDiscard;
    return;
  }
  command_ = command;
  framer_ = std::make_unique<RequestFramer>(command);
  phase_ = Phase::kBody;
}

void PipeConnection::ReadBody() {
  // The framer gets the body from its start each time, without the command word. in_ holds at
  // least 4 bytes here because ReadCommand left that word in place.
  switch (framer_->Scan(in_.data() + 4, in_.size() - 4)) {
    case RequestFramer::State::kNeedMore: return;
    case RequestFramer::State::kMalformed: return Close(framer_->error());
    case RequestFramer::State::kComplete: break;
  }
  requestBytes_ = 4 + framer_->length();
  framer_.reset();
  phase_ = Phase::kWorking;
}

// Call this only once kWorking is reached, as requestBytes_ is set just before. A 12-byte body
// makes requestBytes_ 16; with 20 bytes in in_, the last 4, perhaps an early answer to a
// continuation, stay there.
std::vector<uint8_t> PipeConnection::TakeRequest() {
  if (in_.capacity() > kMuch) heldMuch_ = true;
  std::vector<uint8_t> request;
  if (in_.size() == requestBytes_) {
    request.swap(in_);
  } else {
    request.assign(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(requestBytes_));
    std::vector<uint8_t>(in_.begin() + static_cast<ptrdiff_t>(requestBytes_), in_.end()).swap(in_);
  }
  return request;
}

void PipeConnection::Served(std::deque<SharedBytes> reply, uint32_t continueBytes,
                            std::function<void(RequestChannel&)> next, const std::string& failure) {
  // The connection may have expired while the request was being served; its result is then
  // dropped.
  if (phase_ != Phase::kWorking) return;
  if (!failure.empty()) return Close(failure);
  for (SharedBytes& bytes : reply) out_.push_back(std::move(bytes));
  continueBytes_ = continueBytes;
  next_ = std::move(next);
  closeAfterReply_ = !next_;
  phase_ = Phase::kReplying;
  Send();
}

void PipeConnection::RunContinuation() {
  if (in_.size() < continueBytes_) return;
  BufferedChannel channel(std::vector<uint8_t>(in_.begin(), in_.begin() + continueBytes_));
  in_.erase(in_.begin(), in_.begin() + continueBytes_);
  const std::function<void(RequestChannel&)> next = std::move(next_);
  // A moved-from std::function has an unspecified value, and the error paths below return before
  // next_ is set again.
  next_ = nullptr;
  try {
    next(channel);
  } catch (const MalformedRequest& e) {
    return Close(e.what());
  } catch (CExceptionEx* e) {
    const uint32_t code = e->code;
    // The record is thrown by pointer, so it is deleted here, after its code has been copied.
    delete e;
    return Close(TransferFailureText(code));
  } catch (const std::exception& e) {
    return Close(e.what());
  }
  for (SharedBytes& bytes : channel.TakeReply()) out_.push_back(std::move(bytes));
  continueBytes_ = channel.continueBytes();
  // A continuation may leave another one, so replying and waiting can alternate more than once.
  // The bytes queued here go out through the Send at the end of Progress.
  next_ = channel.TakeContinuation();
  closeAfterReply_ = !next_;
  phase_ = Phase::kReplying;
}

void PipeConnection::Queue(std::vector<uint8_t> bytes) {
  out_.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

void PipeConnection::Send() {
  while (!out_.empty()) {
    const std::vector<uint8_t>& front = *out_.front();
    if (front.size() > kMuch) heldMuch_ = true;
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t n =
        ::send(fd_, front.data() + outAt_, front.size() - outAt_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // A partial send leaves the buffer at the front. It is const and may be shared with other
      // replies, so progress is kept in outAt_ and no bytes are erased.
      outAt_ += static_cast<size_t>(n);
      if (outAt_ == front.size()) {
        out_.pop_front();
        outAt_ = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: phase and offset stay as they are, and Events keeps asking for EPOLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Gone: a client refused early may well have read its refusal and left.
    if (phase_ == Phase::kDiscard) {
      phase_ = Phase::kDone;
    } else if (phase_ != Phase::kDone) {
      Leave("the client left before its reply was sent");
    }
    out_.clear();
    return;
  }
  // Handshake words and early refusals drain through here too; only a finished reply moves the
  // phase on.
  if (phase_ != Phase::kReplying) return;
  if (closeAfterReply_) {
    phase_ = Phase::kDone;
    return;
  }
  phase_ = Phase::kContinue;
  // The client's answer may have been read along with the body, in which case no new readable
  // event would come for it.
  if (in_.size() >= continueBytes_) Progress();
}

}  // namespace varentad
