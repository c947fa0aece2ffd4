#include "protocol/pipe/client/snapshot.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/platform.h"
#include "protocol/pipe/codes.h"
#include "protocol/pipe/exception_ex.h"
#include "protocol/pipe/wire.h"

namespace {

constexpr uint32_t kMaxTextLength = 1024;

// Sites of the three counts; a count or a reply beyond its bound fails there.
enum : uint16_t {
  kLineServerCount = 3973,
  kLineDeviceCount = 4022,
  kLineExtraCount = 4150,
};

// Counts the bytes that one reply has delivered so far.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(ByteSource& in) : in_(in) {}
  bool Read(void* data, uint32_t count) override {
    if (!in_.Read(data, count)) return false;
    taken_ += count;
    return true;
  }
  const uint8_t* Take(uint32_t count) override {
    const uint8_t* at = in_.Take(count);
    if (at != nullptr) taken_ += count;
    return at;
  }
  uint64_t taken() const { return taken_; }

 private:
  ByteSource& in_;
  uint64_t taken_ = 0;
};

// The three raising sites of one text field: its length, a length above
// the limit, its bytes.
struct TextLines {
  uint16_t length;
  uint16_t tooLong;
  uint16_t bytes;
};

constexpr TextLines TextAt(uint16_t lengthLine, uint16_t bytesLine) {
  return {lengthLine, static_cast<uint16_t>(lengthLine + 3), bytesLine};
}

// Every text of one snapshot goes through the same scratch buffer, which
// has a slot for each text of an entry: the bytes that a text arrived in
// may be reused for the next one, and the entry's texts must all last
// until the cache has kept its copy of them.
class TextReader {
 public:
  static constexpr uint32_t kSlots = 5;  // the texts of a device entry

  explicit TextReader(ByteSource& in)
      : in_(in), scratch_(new (std::nothrow) char[kSlots * kMaxTextLength]) {
    if (!scratch_) {
      plat::SetLastError(plat::kErrorNotEnoughMemory);
      throw new CExceptionEx(kModuleLink, 3961);
    }
  }

  // The view lasts until kSlots more texts have been read.
  std::string_view Read(TextLines lines) {
    const uint8_t* at = in_.Take(4);
    const uint32_t length = at != nullptr ? wire::LoadU32(at) : wire::ReadU32(in_, lines.length);
    if (length > kMaxTextLength) RaiseLink(lines.tooLong, plat::kErrorInvalidData);
    if (length == 0) return std::string_view();
    char* const slot = scratch_.get() + next_ * kMaxTextLength;
    next_ = (next_ + 1) % kSlots;
    // Searched where they arrived, long written, rather than in the slot
    // just copied to; and only the text goes into the slot.
    const char* taken = reinterpret_cast<const char*>(in_.Take(length));
    if (taken != nullptr) {
      const size_t kept = TextLength(taken, length);
      std::memcpy(slot, taken, kept);
      return std::string_view(slot, kept);
    }
    wire::ReadBytes(in_, slot, length, lines.bytes);
    return std::string_view(slot, TextLength(slot, length));
  }

 private:
  // A NUL inside the received bytes ends the text there.
  static size_t TextLength(const char* bytes, uint32_t length) {
    const void* nul = std::memchr(bytes, 0, length);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : length;
  }

  ByteSource& in_;
  std::unique_ptr<char[]> scratch_;
  uint32_t next_ = 0;
};

// A run of fixed-width fields: taken in one step when the whole run has
// arrived, otherwise read field by field, so that a stream that ends inside
// the run fails at the field it ends in.
class FixedFields {
 public:
  FixedFields(ByteSource& in, uint32_t runSize)
      : in_(in), at_(in.Take(runSize)), end_(at_ != nullptr ? at_ + runSize : nullptr) {}
  // The run's size and its fields must agree.
  ~FixedFields() { assert(at_ == end_); }
  FixedFields(const FixedFields&) = delete;
  FixedFields& operator=(const FixedFields&) = delete;

  uint32_t U32(uint16_t line) {
    if (at_ == nullptr) return wire::ReadU32(in_, line);
    const uint32_t value = wire::LoadU32(at_);
    at_ += 4;
    return value;
  }
  uint16_t U16(uint16_t line) {
    if (at_ == nullptr) return wire::ReadU16(in_, line);
    const uint16_t value = wire::LoadU16(at_);
    at_ += 2;
    return value;
  }
  uint8_t U8(uint16_t line) {
    if (at_ == nullptr) return wire::ReadU8(in_, line);
    return *at_++;
  }
  void Bytes(uint8_t* data, uint32_t count, uint16_t line) {
    if (at_ == nullptr) return wire::ReadBytes(in_, data, count, line);
    std::memcpy(data, at_, count);
    at_ += count;
  }

 private:
  ByteSource& in_;
  const uint8_t* at_;
  const uint8_t* const end_;
};

// The sizes of the fixed runs of each entry, in bytes.
constexpr uint32_t kServerHead = 3 * 4;
constexpr uint32_t kServerTail = 4 + 2 + 3 * 4;
constexpr uint32_t kDeviceHead = 6 * 4 + 4 * 1 + 6 + 3;
constexpr uint32_t kExtraHead = 3 * 4;

CachedServer ReadServer(ByteSource& in, TextReader& texts) {
  CachedServer s;
  FixedFields head(in, kServerHead);
  s.serverId = head.U32(3979);
  s.state = head.U32(3982);
  s.aux1 = head.U32(3985);
  s.address = texts.Read(TextAt(3988, 3998));
  FixedFields tail(in, kServerTail);
  s.ipAddress = tail.U32(4004);
  s.tcpPort = tail.U16(4007);
  s.aux2 = tail.U32(4010);
  s.flags = tail.U32(4013);
  s.aux3 = tail.U32(4016);
  return s;
}

CachedDevice ReadDevice(ByteSource& in, TextReader& texts) {
  CachedDevice d;
  FixedFields head(in, kDeviceHead);
  d.deviceId = head.U32(4027);
  d.serverId = head.U32(4030);
  d.state = head.U32(4033);
  d.flags = head.U32(4036);
  d.userAddress = head.U32(4039);
  d.timeout = head.U32(4042);
  d.aux8a = head.U8(4045);
  d.aux8b = head.U8(4048);
  d.aux8c = head.U8(4051);
  d.aux8d = head.U8(4054);
  uint8_t ids[6];
  head.Bytes(ids, sizeof ids, 4057);
  d.vid = wire::LoadU16(ids);
  d.pid = wire::LoadU16(ids + 2);
  d.aux16 = wire::LoadU16(ids + 4);
  uint8_t usbCodes[3];
  head.Bytes(usbCodes, sizeof usbCodes, 4060);
  d.usbClass = usbCodes[0];
  d.usbSubclass = usbCodes[1];
  d.usbProtocol = usbCodes[2];
  d.name = texts.Read(TextAt(4063, 4073));
  d.nickname = texts.Read(TextAt(4079, 4089));
  d.portText = texts.Read(TextAt(4096, 4106));
  d.serial = texts.Read(TextAt(4113, 4123));
  d.usbPort = texts.Read(TextAt(4130, 4140));
  return d;
}

SnapshotExtra ReadExtra(ByteSource& in, TextReader& texts) {
  SnapshotExtra e;
  FixedFields head(in, kExtraHead);
  e.key1 = head.U32(4157);
  e.key2 = head.U32(4160);
  e.value = head.U32(4163);
  e.text = texts.Read(TextAt(4166, 4176));
  return e;
}

uint32_t ReadCount(ByteSource& in, uint16_t line, uint32_t limit) {
  const uint32_t count = wire::ReadU32(in, line);
  if (count > limit) RaiseLink(line, plat::kErrorInvalidData);
  return count;
}

// Entries are stored as they arrive; the bound on the bytes keeps a service
// that streams without end from growing this process without end.
void CheckTaken(const CountingSource& in, uint16_t countLine) {
  if (in.taken() > kSnapshotMaxBytes) RaiseLink(countLine, plat::kErrorInvalidData);
}

}  // namespace

void ReadSnapshot(ByteChannel& conn, ClientCache& out) {
  CountingSource in(conn);
  TextReader texts(in);
  wire::WriteU32(conn, kCommandSnapshot, 3970);
  // Within their bounds the counts are the service's word; an entry is only
  // stored once it has arrived whole, so a count larger than the stream
  // ends at a read failure.
  const uint32_t serverCount = ReadCount(in, kLineServerCount, kSnapshotMaxServers);
  for (uint32_t i = 0; i < serverCount; ++i) {
    const CachedServer server = ReadServer(in, texts);
    CheckTaken(in, kLineServerCount);
    out.CacheServer(server);
  }
  const uint32_t deviceCount = ReadCount(in, kLineDeviceCount, kSnapshotMaxDevices);
  out.ExpectDevices(deviceCount);
  for (uint32_t i = 0; i < deviceCount; ++i) {
    const CachedDevice device = ReadDevice(in, texts);
    CheckTaken(in, kLineDeviceCount);
    out.CacheDevice(device);
  }
  const uint32_t extraCount = ReadCount(in, kLineExtraCount, kSnapshotMaxExtras);
  for (uint32_t i = 0; i < extraCount; ++i) {
    const SnapshotExtra extra = ReadExtra(in, texts);
    CheckTaken(in, kLineExtraCount);
    out.CacheExtra(extra);
  }
}
