#include "protocol/snapshot.h"

#include <cstring>
#include <memory>
#include <new>

#include "protocol/exception_ex.h"
#include "platform/platform.h"
#include "protocol/wire.h"

namespace {

constexpr uint32_t kSnapshotCommand = 0x1002;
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

// Every text of one snapshot goes through the same scratch buffer.
class TextReader {
 public:
  explicit TextReader(ByteSource& in) : in_(in), scratch_(new (std::nothrow) char[kMaxTextLength]) {
    if (!scratch_) {
      plat::SetLastError(plat::kErrorNotEnoughMemory);
      throw new CExceptionEx(kModuleLink, 3961);
    }
  }

  std::string Read(TextLines lines) {
    const uint32_t length = wire::ReadU32(in_, lines.length);
    if (length > kMaxTextLength) RaiseLink(lines.tooLong, plat::kErrorInvalidData);
    if (length != 0) wire::ReadBytes(in_, scratch_.get(), length, lines.bytes);
    // A NUL inside the received bytes ends the text there.
    const char* text = scratch_.get();
    const void* nul = std::memchr(text, 0, length);
    return std::string(text, nul != nullptr ? static_cast<const char*>(nul) - text : length);
  }

 private:
  ByteSource& in_;
  std::unique_ptr<char[]> scratch_;
};

CachedServer ReadServer(ByteSource& in, TextReader& texts) {
  CachedServer s;
  s.serverId = wire::ReadU32(in, 3979);
  s.state = wire::ReadU32(in, 3982);
  s.aux1 = wire::ReadU32(in, 3985);
  s.address = texts.Read(TextAt(3988, 3998));
  s.ipAddress = wire::ReadU32(in, 4004);
  s.tcpPort = wire::ReadU16(in, 4007);
  s.aux2 = wire::ReadU32(in, 4010);
  s.flags = wire::ReadU32(in, 4013);
  s.aux3 = wire::ReadU32(in, 4016);
  return s;
}

CachedDevice ReadDevice(ByteSource& in, TextReader& texts) {
  CachedDevice d;
  d.deviceId = wire::ReadU32(in, 4027);
  d.serverId = wire::ReadU32(in, 4030);
  d.state = wire::ReadU32(in, 4033);
  d.flags = wire::ReadU32(in, 4036);
  d.userAddress = wire::ReadU32(in, 4039);
  d.timeout = wire::ReadU32(in, 4042);
  d.aux8a = wire::ReadU8(in, 4045);
  d.aux8b = wire::ReadU8(in, 4048);
  d.aux8c = wire::ReadU8(in, 4051);
  d.aux8d = wire::ReadU8(in, 4054);
  uint8_t ids[6];
  wire::ReadBytes(in, ids, sizeof ids, 4057);
  d.vid = wire::LoadU16(ids);
  d.pid = wire::LoadU16(ids + 2);
  d.aux16 = wire::LoadU16(ids + 4);
  uint8_t usbCodes[3];
  wire::ReadBytes(in, usbCodes, sizeof usbCodes, 4060);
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
  e.key1 = wire::ReadU32(in, 4157);
  e.key2 = wire::ReadU32(in, 4160);
  e.value = wire::ReadU32(in, 4163);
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
  wire::WriteU32(conn, kSnapshotCommand, 3970);
  // Within their bounds the counts are the service's word; an entry is only
  // stored once it has arrived whole, so a count larger than the stream
  // ends at a read failure.
  const uint32_t serverCount = ReadCount(in, kLineServerCount, kSnapshotMaxServers);
  for (uint32_t i = 0; i < serverCount; ++i) {
    CachedServer server = ReadServer(in, texts);
    CheckTaken(in, kLineServerCount);
    out.CacheServer(server);
  }
  const uint32_t deviceCount = ReadCount(in, kLineDeviceCount, kSnapshotMaxDevices);
  for (uint32_t i = 0; i < deviceCount; ++i) {
    CachedDevice device = ReadDevice(in, texts);
    CheckTaken(in, kLineDeviceCount);
    out.CacheDevice(device);
  }
  const uint32_t extraCount = ReadCount(in, kLineExtraCount, kSnapshotMaxExtras);
  for (uint32_t i = 0; i < extraCount; ++i) {
    SnapshotExtra extra = ReadExtra(in, texts);
    CheckTaken(in, kLineExtraCount);
    out.CacheExtra(extra);
  }
}
