/*
 * Serves a request from memory: reads advance readPos_ through input_, while small writes collect
 * in pending_ and are sealed into reply_ as shared blocks. readPos_ never passes the end of
 * input_, which keeps the remaining-size subtraction from wrapping.
 */
#include "service/ipc/buffered_channel.h"

#include <cstring>

#include "platform/platform.h"

namespace varentad {

BufferedChannel::BufferedChannel(std::vector<uint8_t> input, Deferring deferring)
    : input_(std::move(input)), deferring_(std::move(deferring)) {}

bool BufferedChannel::Read(void* data, uint32_t count) {
  if (input_.size() - readPos_ < count) {
    // A short read uses up the rest, so later non-empty reads fail too; a failed Take leaves the
    // position alone.
    readPos_ = input_.size();
    plat::SetLastError(plat::kErrorBrokenPipe);
    return false;
  }
  if (count != 0) std::memcpy(data, input_.data() + readPos_, count);
  readPos_ += count;
  return true;
}

const uint8_t* BufferedChannel::Take(uint32_t count) {
  if (input_.size() - readPos_ < count) return nullptr;
  const uint8_t* at = input_.data() + readPos_;
  readPos_ += count;
  return at;
}

bool BufferedChannel::Write(const void* data, uint32_t count) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  pending_.insert(pending_.end(), bytes, bytes + count);
  return true;
}

bool BufferedChannel::WriteShared(const SharedBytes& bytes) {
  // Earlier plain writes must enter the queue before this block, or the reply would go out of
  // order.
  Seal();
  if (!bytes->empty()) reply_.push_back(bytes);
  return true;
}

void BufferedChannel::Continue(uint32_t count, std::function<void(RequestChannel&)> next) {
  continueBytes_ = count;
  next_ = std::move(next);
}

RequestChannel::Finish BufferedChannel::Defer() {
  if (!deferring_) return nullptr;
  deferred_ = true;
  // deferring_ runs now, during Defer; only its result is kept for later. The late reply is
  // written to a fresh channel without input or deferring, so this object need not outlive the
  // call.
  return [late = deferring_()](const std::function<void(RequestChannel&)>& write) {
    BufferedChannel reply({});
    write(reply);
    late(reply.TakeReply());
  };
}

void BufferedChannel::Seal() {
  if (pending_.empty()) return;
  reply_.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(pending_)));
  pending_.clear();
}

std::deque<SharedBytes> BufferedChannel::TakeReply() {
  Seal();
  return std::move(reply_);
}

}  // namespace varentad
