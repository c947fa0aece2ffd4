#include "service/host/local_devices.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "service/host/files.h"
#include "service/host/poll_until.h"
#include "service/host/text.h"
#include "service/host/uevent_socket.h"

namespace varentad {
namespace {

// sysfs attributes are short; anything longer is cut here, so a strange
// file (or a test tree pointing at something endless) cannot make a scan
// read without end.
constexpr size_t kMaxAttributeRead = 1024;
// The records carry strings in 256 bytes with a closing zero.
constexpr size_t kMaxStringBytes = 255;
constexpr int kPollIntervalMs = 500;

// The attribute's bytes, at most kMaxAttributeRead, or nothing when the
// file cannot be read.
std::optional<std::string> ReadAttribute(const std::string& path) {
  std::string data;
  // O_NONBLOCK: a FIFO in a test tree must not stall the scanner.
  if (!ReadFileBounded(path, kMaxAttributeRead, Longer::kCut, &data, O_NONBLOCK))
    return std::nullopt;
  return data;
}

std::string TrimLine(std::string s) {
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A hex attribute of exactly `digits` digits (sysfs writes "046d\n").
std::optional<uint32_t> ReadHex(const std::string& path, size_t digits) {
  std::optional<std::string> raw = ReadAttribute(path);
  if (!raw) return std::nullopt;
  std::string s = TrimLine(*raw);
  if (s.size() != digits) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(digit);
  }
  return v;
}

// A string attribute, empty when absent; cut to what the records hold,
// never inside a UTF-8 sequence.
std::string ReadString(const std::string& path) {
  std::optional<std::string> raw = ReadAttribute(path);
  if (!raw) return std::string();
  std::string s = TrimLine(*raw);
  CutUtf8(&s, kMaxStringBytes);
  return s;
}

// A device's name in sysfs: "B-P" with ".P" per hub on the way, e.g.
// "1-1.4". Interfaces ("1-1:1.0") and the host controllers' root hubs
// ("usb1") are not devices a user plugged in, so they do not match.
bool IsDeviceName(const std::string& name) {
  size_t i = 0, n = name.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
    return i > start;
  };
  if (!digits() || i >= n || name[i++] != '-' || !digits()) return false;
  while (i < n) {
    if (name[i++] != '.' || !digits()) return false;
  }
  return true;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// Bus ids in the order a person reads them: "1-2" before "1-10".
bool BusidLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      // Leading zeros do not occur in bus ids; a longer run is a larger number.
      if (ie - i != je - j) return ie - i < je - j;
      int c = a.compare(i, ie - i, b, j, je - j);
      if (c != 0) return c < 0;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// A device whose class is 0 says "see each interface". The listing names
// one class per device, so it shows the first interface's, which is what
// the device is to its user (a keyboard's HID, a stick's mass storage).
void TakeFirstInterfaceClass(const std::string& devDir, LocalDevice& d) {
  std::vector<std::string> interfaces;
  for (std::string& name : ListDir(devDir))
    if (name.compare(0, d.busid.size() + 1, d.busid + ":") == 0)
      interfaces.push_back(std::move(name));
  std::sort(interfaces.begin(), interfaces.end(), BusidLess);
  for (const std::string& name : interfaces) {
    std::string dir = devDir + "/" + name + "/";
    auto cls = ReadHex(dir + "bInterfaceClass", 2);
    auto sub = ReadHex(dir + "bInterfaceSubClass", 2);
    auto proto = ReadHex(dir + "bInterfaceProtocol", 2);
    if (cls && sub && proto) {
      d.usbClass = static_cast<uint8_t>(*cls);
      d.usbSubclass = static_cast<uint8_t>(*sub);
      d.usbProtocol = static_cast<uint8_t>(*proto);
      return;
    }
  }
}

std::optional<LocalDevice> ReadDevice(const std::string& devDir, const std::string& busid) {
  const std::string dir = devDir + "/";
  auto vid = ReadHex(dir + "idVendor", 4);
  auto pid = ReadHex(dir + "idProduct", 4);
  auto cls = ReadHex(dir + "bDeviceClass", 2);
  auto sub = ReadHex(dir + "bDeviceSubClass", 2);
  auto proto = ReadHex(dir + "bDeviceProtocol", 2);
  if (!vid || !pid || !cls || !sub || !proto) return std::nullopt;
  LocalDevice d;
  d.busid = busid;
  d.vid = static_cast<uint16_t>(*vid);
  d.pid = static_cast<uint16_t>(*pid);
  d.usbClass = static_cast<uint8_t>(*cls);
  d.usbSubclass = static_cast<uint8_t>(*sub);
  d.usbProtocol = static_cast<uint8_t>(*proto);
  if (d.usbClass == 0) TakeFirstInterfaceClass(devDir, d);
  d.manufacturer = ReadString(dir + "manufacturer");
  d.product = ReadString(dir + "product");
  d.serial = ReadString(dir + "serial");
  return d;
}

// A device whose bus belongs to a vhci_hcd controller was attached from a
// USB/IP server: it is listed as that server's, not as a local device.
bool BelowVhci(const std::string& link) {
  char* real = ::realpath(link.c_str(), nullptr);
  if (real == nullptr) return false;
  const bool below = std::strstr(real, "/devices/platform/vhci_hcd.") != nullptr;
  std::free(real);
  return below;
}

}  // namespace

bool operator==(const LocalDevice& a, const LocalDevice& b) {
  return a.busid == b.busid && a.vid == b.vid && a.pid == b.pid && a.usbClass == b.usbClass &&
         a.usbSubclass == b.usbSubclass && a.usbProtocol == b.usbProtocol &&
         a.manufacturer == b.manufacturer && a.product == b.product && a.serial == b.serial;
}

std::vector<LocalDevice> ScanLocalDevices(const std::string& sysfsRoot) {
  const std::string base = sysfsRoot + "/bus/usb/devices";
  std::vector<LocalDevice> devices;
  for (const std::string& name : ListDir(base)) {
    if (!IsDeviceName(name) || BelowVhci(base + "/" + name)) continue;
    if (auto d = ReadDevice(base + "/" + name, name)) devices.push_back(std::move(*d));
  }
  std::sort(devices.begin(), devices.end(),
            [](const LocalDevice& a, const LocalDevice& b) { return BusidLess(a.busid, b.busid); });
  return devices;
}

// ---- the watcher -----------------------------------------------------------

struct LocalDeviceWatcher::Impl {
  std::string root;
  Callback onChange;
  mutable std::mutex mutex;
  std::vector<LocalDevice> current;  // guarded by mutex
  std::thread thread;
  int stopFd = -1;    // an eventfd: written once to end the thread
  int ueventFd = -1;  // the kernel's device events, when it lets us listen

  void Run();
  bool DrainUevents();
};

// Reads every pending event (and clears an overflow); true when one of
// them may be about a USB device.
// Events only wake the scan early: the scan itself decides what changed.
bool LocalDeviceWatcher::Impl::DrainUevents() {
  bool usb = false;
  // Events dropped while the socket's buffer was full may have been about
  // a USB device, so they count as one.
  const bool lost = varentad::DrainUevents(ueventFd, SIZE_MAX, [&usb](std::string_view header) {
    if (header.find("/usb") != std::string_view::npos) usb = true;
  });
  return usb || lost;
}

void LocalDeviceWatcher::Impl::Run() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(kPollIntervalMs);
  auto nextScan = Clock::now() + interval;
  for (;;) {
    struct pollfd fds[2] = {{stopFd, POLLIN, 0}, {ueventFd, POLLIN, 0}};
    PollUntil(fds, ueventFd >= 0 ? 2 : 1, nextScan);
    if (fds[0].revents & POLLIN) return;
    bool due = Clock::now() >= nextScan;
    // Events of other subsystems (a network link, a disk) wait for the
    // next regular scan.
    if (ueventFd >= 0 && (fds[1].revents & (POLLIN | POLLERR)) && DrainUevents()) due = true;
    if (ueventFd >= 0 && (fds[1].revents & (POLLHUP | POLLNVAL))) {
      // A socket that can no longer deliver would wake the loop without
      // end; polling alone carries on.
      ::close(ueventFd);
      ueventFd = -1;
    }
    if (!due) continue;
    nextScan = Clock::now() + interval;
    std::vector<LocalDevice> next = ScanLocalDevices(root);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (next == current) continue;
      current = next;
    }
    onChange(next);
  }
}

LocalDeviceWatcher::LocalDeviceWatcher(std::string sysfsRoot, Callback onChange) : impl_(new Impl) {
  impl_->root = std::move(sysfsRoot);
  impl_->onChange = std::move(onChange);
}

LocalDeviceWatcher::~LocalDeviceWatcher() {
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    while (::write(impl_->stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    impl_->thread.join();
  }
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
  if (impl_->ueventFd >= 0) ::close(impl_->ueventFd);
  delete impl_;
}

void LocalDeviceWatcher::Start() {
  if (impl_->thread.joinable()) return;
  {
    std::vector<LocalDevice> first = ScanLocalDevices(impl_->root);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->current = std::move(first);
  }
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->stopFd < 0) throw std::runtime_error(std::string("eventfd: ") + strerror(errno));
  // Without the event socket (a container may refuse it) polling alone
  // still sees every change within one interval.
  impl_->ueventFd = OpenUeventSocket();
  impl_->thread = std::thread([this] { impl_->Run(); });
}

std::vector<LocalDevice> LocalDeviceWatcher::Current() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->current;
}

}  // namespace varentad
