// usbip-test-server: a USB/IP server for tests. It lists and exports the
// devices of a small file (see device_file.h), answers their control
// transfers with descriptors, and can break the protocol in every way a
// client must survive (--fault).
//
// A device is in use while its import's connection lasts: left out of the
// list and refused as busy, as the Linux usbipd does. SIGUSR1 ends every
// import's connection (as a server-side unplug or a network drop would).
// Each event is a line on standard error.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/usbip/usbip_ops.h"
#include "protocol/usbip/usbip_urb.h"
#include "tests/usbip_server/descriptors.h"
#include "tests/usbip_server/device_file.h"

namespace {

using testserver::TestDevice;

const char* const kFaults[] = {
    "wrong-version",        // every operation reply carries version 0x0106
    "wrong-code",           // the list answered as an import and the other way round
    "bad-status",           // status 9, out of range
    "list-refused",         // the list answered with status 1
    "ndev-overflow",        // the list claims one device more than follows
    "busid-no-nul",         // the first device's busid fills its 32 bytes
    "bad-busid",            // the first device's busid holds a '/'
    "bad-speed",            // the first device's speed is 7
    "wide-devnum",          // the first device's devnum is 0x10000
    "many-interfaces",      // the first device has 255 interfaces (all sent)
    "import-busy",          // every import refused: device busy
    "import-not-found",     // every import refused: no such device
    "import-wrong-busid",   // the import reply names busid 9-9
    "import-other-device",  // the import reply's record is 1d6b:0105, not the listed device
    "stall",                // accept, read the request, never answer
    "close-mid-record",     // close halfway through the first device record
    "actual-length-over",   // control IN replies claim one byte more than asked
    "iso-packets-over",     // isochronous replies carry one packet more than sent
    "same-devid",           // every device numbered bus 1 device 1 (list and import)
    "import-stall",         // lists as usual, reads an import request and never answers it
};

struct Options {
  std::string listen = "127.0.0.1";
  uint16_t port = usbip::kDefaultPort;
  std::string readyFile;
  std::string deviceFile;
  uint32_t flood = 0;
  uint32_t churn = 0;
  std::set<std::string> faults;
};

std::mutex logMutex;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  std::fprintf(stderr, "usbip-test-server: %s\n", line.c_str());
  std::fflush(stderr);
}

// Exact reads and writes on a blocking socket.
class FdChannel : public ByteChannel {
 public:
  explicit FdChannel(int fd) : fd_(fd) {}
  bool Read(void* data, uint32_t count) override {
    uint8_t* at = static_cast<uint8_t*>(data);
    while (count > 0) {
      const ssize_t n = recv(fd_, at, count, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      count -= static_cast<uint32_t>(n);
    }
    return true;
  }
  bool Write(const void* data, uint32_t count) override {
    const uint8_t* at = static_cast<const uint8_t*>(data);
    while (count > 0) {
      const ssize_t n = send(fd_, at, count, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      count -= static_cast<uint32_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

class Server {
 public:
  Server(Options options, std::vector<TestDevice> devices)
      : options_(std::move(options)), devices_(std::move(devices)) {}

  void Serve(int fd, const std::string& peer);
  void DropImports();

 private:
  bool Fault(const char* name) const { return options_.faults.count(name) != 0; }
  usbip::OpHeader ReplyHeader(uint16_t code, uint32_t status) const;
  // The devices as listed, with the record faults applied to the first.
  std::vector<usbip::ListedDevice> Listed();
  usbip::Device Broken(usbip::Device d) const;
  usbip::Device Renumbered(usbip::Device d) const;
  void SendList(FdChannel& channel, const std::string& peer);
  void HandleImport(int fd, FdChannel& channel, const std::string& peer);
  void RunUrbs(FdChannel& channel, const TestDevice& device);
  usbip::Urb Answer(const usbip::Urb& cmd, const TestDevice& device);
  const TestDevice* Find(const std::string& busid) const;

  Options options_;
  std::vector<TestDevice> devices_;
  std::mutex mutex_;
  std::set<std::string> inUse_;
  std::set<int> importFds_;
  uint32_t churned_ = 0;  // lists sent with --churn
};

usbip::OpHeader Server::ReplyHeader(uint16_t code, uint32_t status) const {
  usbip::OpHeader h{usbip::kVersion, code, status};
  if (Fault("wrong-version")) h.version = 0x0106;
  if (Fault("wrong-code"))
    h.code = code == usbip::kRepDevlist ? usbip::kRepImport : usbip::kRepDevlist;
  if (Fault("bad-status")) h.status = 9;
  return h;
}

usbip::Device Server::Broken(usbip::Device d) const {
  if (Fault("busid-no-nul")) d.busid = std::string(usbip::kBusidSize, '1');
  if (Fault("bad-busid")) d.busid = "1/1";
  if (Fault("bad-speed")) d.speed = 7;
  if (Fault("wide-devnum")) d.devnum = 0x10000;
  if (Fault("many-interfaces")) d.bNumInterfaces = 255;
  return d;
}

usbip::Device Server::Renumbered(usbip::Device d) const {
  if (Fault("same-devid")) d.busnum = d.devnum = 1;
  return d;
}

std::vector<usbip::ListedDevice> Server::Listed() {
  std::vector<usbip::ListedDevice> listed;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const TestDevice& d : devices_) {
    if (inUse_.count(d.listed.device.busid) == 0) listed.push_back(d.listed);
  }
  // Every list names devices never listed before: generation G's are
  // G-1 ... G-N.
  if (options_.churn != 0) {
    const uint32_t generation = ++churned_;
    for (uint32_t i = 1; i <= options_.churn; ++i) {
      TestDevice d =
          testserver::DefaultDevice(std::to_string(generation) + "-" + std::to_string(i), i);
      d.listed.device.busnum = generation & 0xFFFF;
      d.listed.device.devnum = i;
      listed.push_back(d.listed);
    }
  }
  for (usbip::ListedDevice& d : listed) d.device = Renumbered(d.device);
  if (!listed.empty()) {
    listed[0].device = Broken(listed[0].device);
    if (Fault("many-interfaces")) listed[0].interfaces.resize(255);
  }
  return listed;
}

void Server::SendList(FdChannel& channel, const std::string& peer) {
  const std::vector<usbip::ListedDevice> listed = Listed();
  const usbip::OpHeader h = ReplyHeader(usbip::kRepDevlist, Fault("list-refused") ? 1 : 0);
  MemoryChannel body;
  usbip::WriteOpHeader(body, h);
  const uint32_t claimed = static_cast<uint32_t>(listed.size()) + (Fault("ndev-overflow") ? 1 : 0);
  usbip::PutU32(body, claimed);
  size_t cut = SIZE_MAX;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i == 0 && Fault("close-mid-record")) cut = body.output.size() + usbip::kDeviceSize / 2;
    usbip::WriteDevice(body, listed[i].device);
    for (const usbip::Interface& itf : listed[i].interfaces) {
      const uint8_t b[4] = {itf.bInterfaceClass, itf.bInterfaceSubClass, itf.bInterfaceProtocol, 0};
      usbip::PutBytes(body, b, 4);
    }
  }
  if (cut < body.output.size()) body.output.resize(cut);
  channel.Write(body.output.data(), static_cast<uint32_t>(body.output.size()));
  Log("list to " + peer + ": " + std::to_string(listed.size()) + " devices");
}

const TestDevice* Server::Find(const std::string& busid) const {
  for (const TestDevice& d : devices_) {
    if (d.listed.device.busid == busid) return &d;
  }
  return nullptr;
}

void Server::HandleImport(int fd, FdChannel& channel, const std::string& peer) {
  std::string busid;
  try {
    busid = usbip::ReadImportRequestBody(channel);
  } catch (const usbip::WireError& e) {
    Log("import from " + peer + ": " + e.what());
    return;
  }
  const TestDevice* device = Find(busid);
  uint32_t status = usbip::kStatusOk;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device == nullptr || Fault("import-not-found")) {
      status = usbip::kStatusNoDevice;
    } else if (inUse_.count(busid) != 0 || Fault("import-busy")) {
      status = usbip::kStatusBusy;
    } else {
      inUse_.insert(busid);
      importFds_.insert(fd);
    }
  }
  MemoryChannel reply;
  usbip::WriteOpHeader(reply, ReplyHeader(usbip::kRepImport, status));
  if (status == usbip::kStatusOk) {
    usbip::Device record = Broken(Renumbered(device->listed.device));
    if (Fault("import-wrong-busid")) record.busid = "9-9";
    if (Fault("import-other-device")) {
      record.idVendor = 0x1d6b;
      record.idProduct = 0x0105;
    }
    usbip::WriteDevice(reply, record);
    if (Fault("close-mid-record"))
      reply.output.resize(usbip::kOpHeaderSize + usbip::kDeviceSize / 2);
  }
  channel.Write(reply.output.data(), static_cast<uint32_t>(reply.output.size()));
  Log("import " + busid + " from " + peer + ": " + usbip::StatusName(status));
  if (status != usbip::kStatusOk) return;
  if (!Fault("close-mid-record")) RunUrbs(channel, *device);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_.erase(busid);
    importFds_.erase(fd);
  }
  Log("import " + busid + " from " + peer + ": connection ended");
}

usbip::Urb Server::Answer(const usbip::Urb& cmd, const TestDevice& device) {
  usbip::Urb r;
  r.command = usbip::kRetSubmit;
  r.seqnum = cmd.seqnum;
  r.ret.numberOfPackets = cmd.submit.numberOfPackets;
  if (cmd.ep == 0) {
    const testserver::ControlAnswer a = testserver::AnswerControl(device, cmd.submit.setup);
    r.ret.status = a.status;
    if (cmd.direction == usbip::kDirIn) r.data = a.data;
    if (Fault("actual-length-over") && cmd.direction == usbip::kDirIn) {
      r.data.resize(static_cast<size_t>(cmd.submit.transferBufferLength) + 1);
    }
    r.ret.actualLength = static_cast<int32_t>(r.data.size());
    Log("urb " + device.listed.device.busid + ": " + a.what + " -> " +
        std::to_string(r.data.size()) + " bytes, status " + std::to_string(a.status));
    return r;
  }
  // Any other endpoint is taken as isochronous; its packets come back
  // empty, or one too many with the fault.
  r.iso = cmd.iso;
  for (usbip::IsoPacket& p : r.iso) p.actualLength = 0;
  if (Fault("iso-packets-over")) {
    r.iso.push_back({0, 0, 0, 0});
    r.ret.numberOfPackets = static_cast<int32_t>(r.iso.size());
  }
  Log("urb " + device.listed.device.busid + ": isochronous on ep " + std::to_string(cmd.ep) + ", " +
      std::to_string(r.iso.size()) + " packets");
  return r;
}

void Server::RunUrbs(FdChannel& channel, const TestDevice& device) {
  for (;;) {
    usbip::Urb cmd;
    try {
      cmd = usbip::ReadCommand(channel, [](uint32_t ep) { return ep != 0; });
    } catch (const usbip::WireError& e) {
      if (std::string(e.what()) != "URB command header ended early") {
        Log("urb " + device.listed.device.busid + ": " + e.what());
      }
      return;
    }
    usbip::Urb reply;
    if (cmd.command == usbip::kCmdUnlink) {
      // Every submit is answered at once, so there is never one to unlink.
      reply.command = usbip::kRetUnlink;
      reply.seqnum = cmd.seqnum;
      reply.unlinkStatus = 0;
    } else {
      reply = Answer(cmd, device);
    }
    try {
      usbip::WriteUrb(channel, reply);
    } catch (const usbip::WireError&) {
      return;
    }
  }
}

void Server::Serve(int fd, const std::string& peer) {
  FdChannel channel(fd);
  usbip::OpHeader request;
  try {
    request = usbip::ReadOpHeader(channel, "request");
  } catch (const usbip::WireError&) {
    Log("connection from " + peer + " closed before a request");
    close(fd);
    return;
  }
  if (Fault("stall") || (Fault("import-stall") && request.code == usbip::kReqImport)) {
    Log("request from " + peer + " left unanswered");
    pollfd p{fd, POLLRDHUP, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
    return;
  }
  if (request.version != usbip::kVersion) {
    Log("request from " + peer + ": version " + std::to_string(request.version));
  } else if (request.code == usbip::kReqDevlist) {
    SendList(channel, peer);
  } else if (request.code == usbip::kReqImport) {
    HandleImport(fd, channel, peer);
  } else {
    Log("request from " + peer + ": unknown code " + std::to_string(request.code));
  }
  close(fd);
}

void Server::DropImports() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : importFds_) shutdown(fd, SHUT_RDWR);
  Log("dropped " + std::to_string(importFds_.size()) + " imports");
}

std::string PeerText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

int Listen(const Options& o, uint16_t* boundPort) {
  sockaddr_storage ss{};
  socklen_t length = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, o.listen.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(o.port);
    length = sizeof *in;
  } else if (inet_pton(AF_INET6, o.listen.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(o.port);
    length = sizeof *in6;
  } else {
    throw std::runtime_error("--listen wants a numeric address: " + o.listen);
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // A restarted server takes its port back at once (a test of a server
  // that comes back does just that).
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0 || listen(fd, 128) != 0) {
    throw std::runtime_error("cannot listen on " + o.listen + ":" + std::to_string(o.port) + ": " +
                             std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  *boundPort =
      ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return fd;
}

void Usage() {
  std::fprintf(
      stderr,
      "usage: usbip-test-server [--listen ADDR] [--port N|0] [--ready FILE]\n"
      "                         [--devices FILE] [--flood N] [--churn N] [--fault NAME]...\n"
      "faults:");
  for (const char* f : kFaults) std::fprintf(stderr, " %s", f);
  std::fprintf(stderr, "\n");
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "--listen") {
      o.listen = value();
    } else if (arg == "--port") {
      const unsigned long port = std::stoul(value());
      if (port > 65535) throw std::runtime_error("bad --port");
      o.port = static_cast<uint16_t>(port);
    } else if (arg == "--ready") {
      o.readyFile = value();
    } else if (arg == "--devices") {
      o.deviceFile = value();
    } else if (arg == "--churn") {
      o.churn = static_cast<uint32_t>(std::stoul(value()));
    } else if (arg == "--flood") {
      o.flood = static_cast<uint32_t>(std::stoul(value()));
    } else if (arg == "--fault") {
      const std::string name = value();
      bool known = false;
      for (const char* f : kFaults) known = known || name == f;
      if (!known) throw std::runtime_error("unknown fault " + name);
      o.faults.insert(name);
    } else {
      throw std::runtime_error("unknown option " + arg);
    }
  }
  return o;
}

std::atomic<bool> dropRequested{false};
int wakeWrite = -1;

void OnUsr1(int) {
  dropRequested = true;
  const char byte = 1;
  if (write(wakeWrite, &byte, 1) < 0) {
    // The accept loop then sees the request at its next wake-up.
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<TestDevice> devices;
  int listenFd = -1;
  uint16_t port = 0;
  try {
    options = ParseOptions(argc, argv);
    if (!options.deviceFile.empty()) {
      devices = testserver::ReadDeviceFile(options.deviceFile);
    } else if (options.flood == 0) {
      devices.push_back(testserver::DefaultDevice("1-1", 0));
    }
    testserver::AddFlood(devices, options.flood);
    listenFd = Listen(options, &port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "usbip-test-server: %s\n", e.what());
    Usage();
    return 2;
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return 1;
  wakeWrite = wake[1];
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, OnUsr1);

  Server server(options, devices);
  Log("listening on " + options.listen + ":" + std::to_string(port) + " with " +
      std::to_string(devices.size()) + " devices");
  std::printf("%u\n", port);
  std::fflush(stdout);
  if (!options.readyFile.empty()) {
    // Written beside and renamed, so a reader never sees half a number.
    const std::string temp = options.readyFile + ".tmp";
    std::ofstream(temp) << port << "\n";
    std::rename(temp.c_str(), options.readyFile.c_str());
  }
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      char drain[16];
      if (read(wake[0], drain, sizeof drain) < 0) continue;
      if (dropRequested.exchange(false)) server.DropImports();
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string peerText = PeerText(peer);
    Log("connection from " + peerText);
    std::thread([&server, fd, peerText] { server.Serve(fd, peerText); }).detach();
  }
}
