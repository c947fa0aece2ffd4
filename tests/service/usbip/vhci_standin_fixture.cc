#include "tests/service/usbip/vhci_standin_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef VARENTA_VHCI_STANDIN
#error "VARENTA_VHCI_STANDIN: path of the stand-in script"
#endif
#ifndef VARENTA_USBIP_TEST_SERVER
#error "VARENTA_USBIP_TEST_SERVER: path of the USB/IP test server"
#endif

namespace varentad_test {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the command but drops its exit status, so a cleanup step that has nothing to do, such
// as unmounting what never mounted, passes unnoticed.
void RunQuietly(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

// A stream socket may deliver a header in pieces, so this loops until n bytes are in. End of
// stream or an error gives false, even after part of the data arrived.
bool ReadExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// USB/IP header fields are big-endian: 0x01020304 is stored as 01 02 03 04.
void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The first byte is the length of the whole descriptor, two header bytes included: "Acme" gives 2
// + 2 * 4 = 10. Each character becomes UTF-16LE by adding a zero byte, which holds for ASCII only.
std::string StringDescriptor(const std::string& ascii) {
  std::string d(1, static_cast<char>(2 + 2 * ascii.size()));
  d += '\x03';
  for (char c : ascii) {
    d += c;
    d += '\0';
  }
  return d;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

VhciStandin::~VhciStandin() { Stop(); }

std::string VhciStandin::Start(int controllers, int enumerateMs) {
  // An attach takes the writer's socket over with pidfd_getfd, which takes
  // the rights to trace the writer: root's, as in CI.
  if (::geteuid() != 0) return "the stand-in needs root to take sockets over (pidfd_getfd)";
  int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
  ::close(fuse);
  if (::access("/usr/bin/python3", X_OK) != 0) return "no /usr/bin/python3";
  char tmpl[] = "/tmp/vhci-standin-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  // Set as soon as the folder exists, because Stop removes only what root_ names.
  root_ = tmpl;
  ::mkdir(StateDir().c_str(), 0755);
  const std::string log = root_ + "/standin.log";
  const std::string count = std::to_string(controllers);
  const std::string enumerate = std::to_string(enumerateMs);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl("/usr/bin/python3", "python3", VARENTA_VHCI_STANDIN, "--sysfs", root_.c_str(),
          "--controllers", count.c_str(), "--enumerate-ms", enumerate.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the test process, which must not
    // run or be flushed twice.
    _exit(127);
  }
  // Ends on either outcome: nports appears, or the child has exited. In the second case waitpid
  // has already reaped it, so pid_ becomes -1 to keep Stop from signalling a number that may be
  // reused.
  const bool up = Eventually([&] {
    struct stat st;
    if (::stat((Dir() + "/nports").c_str(), &st) == 0) return true;
    return waitpid(pid_, nullptr, WNOHANG) == pid_ && (pid_ = -1, true);
  });
  if (!up || pid_ < 0) {
    // The log must be read before Stop, which deletes the folder it lies in.
    std::string why = "the FUSE stand-in did not mount: " + Slurp(log);
    Stop();
    return why;
  }
  return "";
}

// Returns the last text read even when the time ran out, so the caller still has to check the
// states.
std::string VhciStandin::EnumeratedStatus(const std::string& name) const {
  std::string text;
  Eventually([&] {
    text = Read(name);
    return text.find(" 005 ") == std::string::npos;
  });
  return text;
}

// Can be called repeatedly, since pid_ and root_ are cleared once dealt with. A child that ignores
// SIGTERM for the default limit of Eventually is killed.
void VhciStandin::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool gone = Eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    if (!gone) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!root_.empty()) {
    // The unmount comes before the removal, and -z detaches the mount even while a file in it is
    // open. Should it still be mounted, --one-file-system keeps rm from descending into it.
    RunQuietly({"fusermount3", "-u", "-z", Dir()});
    RunQuietly({"rm", "-rf", "--one-file-system", root_});
    root_.clear();
  }
}

int VhciStandin::Write(const std::string& name, const std::string& text) const {
  // Without O_CREAT a missing file is reported as ENOENT instead of being created.
  int fd = ::open((Dir() + "/" + name).c_str(), O_WRONLY);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  int error = n < 0 ? errno : 0;
  ::close(fd);
  return error;
}

std::string VhciStandin::Read(const std::string& name) const { return Slurp(Dir() + "/" + name); }

std::string VhciStandin::WaitFor(const std::string& name) const {
  std::string text;
  Eventually([&] { return !(text = Read(name)).empty(); });
  return text;
}

TestServer::~TestServer() { Stop(); }

std::string TestServer::Start(const std::string& dir, const std::string& devices,
                              const std::vector<std::string>& faults) {
  const std::string deviceFile = dir + "/devices.txt";
  const std::string ready = dir + "/server.ready";
  const std::string log = dir + "/server.log";
  // The temporary stream is closed at the end of this statement, so the server finds the complete
  // list when it starts.
  std::ofstream(deviceFile) << devices;
  ::unlink(ready.c_str());
  // Port 0 lets the system choose a free port, which the server reports through the ready file. An
  // old ready file is unlinked above, or its stale port would be taken for the new one.
  std::vector<std::string> argv = {
      VARENTA_USBIP_TEST_SERVER, "--port", "0", "--ready", ready, "--devices", deviceFile};
  for (const std::string& f : faults) {
    argv.push_back("--fault");
    argv.push_back(f);
  }
  pid_ = fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::string port;
  if (!Eventually([&] { return !(port = Slurp(ready)).empty(); })) {
    Stop();
    return "the test server did not start: " + Slurp(log);
  }
  port_ = static_cast<uint16_t>(std::stoul(port));
  return "";
}

void TestServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void TestServer::DropImports() const {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

UsbipDevice::UsbipDevice() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bind gets port 0 from the zeroed address, and getsockname then fills in the port that was
  // chosen.
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "device listener: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A connection accepted while the destructor runs is closed here and never served.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

// The order matters: shutdown wakes accept4, and joining the acceptor ensures that no more threads
// are added. CloseAll then ends the blocked reads, and the descriptors are closed only after the
// serving threads are joined.
UsbipDevice::~UsbipDevice() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  CloseAll();
  for (std::thread& t : threads_) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : conns_) ::close(fd);
}

// The caller owns the descriptor and must close it, also after a failed connect.
int UsbipDevice::Connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to the device: " << std::strerror(errno);
  }
  return fd;
}

void UsbipDevice::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // shutdown wakes a Serve thread blocked in read, while the descriptor number stays reserved
  // until the destructor closes it.
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
}

// Expects CMD_SUBMIT headers from the first byte, with no import exchange before them, and reads
// no data after a header.
void UsbipDevice::Serve(int fd) {
  // The explicit length 8 keeps the zero byte inside the literal. Both ids follow low byte first,
  // so 0x04f2 is sent as f2 04.
  const std::string device = std::string("\x12\x01\x00\x02\xef\x02\x01\x40", 8) +
                             std::string{static_cast<char>(kVid & 0xff),
                                         static_cast<char>(kVid >> 8),
                                         static_cast<char>(kPid & 0xff),
                                         static_cast<char>(kPid >> 8),
                                         '\x01',
                                         '\x00',
                                         '\x01',
                                         '\x02',
                                         '\x03',
                                         '\x01'};
  for (;;) {
    unsigned char cmd[48];
    if (!ReadExact(fd, cmd, sizeof cmd)) return;
    // The USB setup packet fills the last 8 bytes of the 48-byte header. Its value field is
    // little-endian, so the descriptor index comes before the type.
    const unsigned char* setup = cmd + 40;
    const int type = setup[3], index = setup[2];
    const size_t length = setup[6] | (setup[7] << 8);
    std::string data;
    if (type == 1) data = device;
    else if (index == 0) data = std::string("\x04\x03\x09\x04", 4);
    else if (index == 1) data = StringDescriptor("Acme");
    else if (index == 2) data = StringDescriptor("Camera");
    else data = StringDescriptor("SN42");
    // Hosts often ask for only the start of a descriptor: a request for 8 bytes gets the first 8
    // of the device's 18.
    data.resize(std::min(data.size(), length));
    unsigned char ret[48] = {};
    // 3 is RET_SUBMIT. The status field stays zero, meaning success, and the length at offset 24
    // tells the client how much data follows.
    Put32(ret, 3);
    std::memcpy(ret + 4, cmd + 4, 4);  // seqnum
    Put32(ret + 24, static_cast<uint32_t>(data.size()));
    std::string reply(reinterpret_cast<char*>(ret), sizeof ret);
    reply += data;
    // MSG_NOSIGNAL turns a vanished client into an error; SIGPIPE would end the whole test
    // process.
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
      return;
  }
}

}  // namespace varentad_test
