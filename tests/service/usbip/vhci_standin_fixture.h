// Runs the vhci stand-in (a FUSE file system) under a fresh sysfs root for
// one test, and a small USB/IP device that answers control transfers.
#ifndef VARENTA_TESTS_SERVICE_VHCI_STANDIN_FIXTURE_H
#define VARENTA_TESTS_SERVICE_VHCI_STANDIN_FIXTURE_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varentad_test {

// Starts the stand-in; when FUSE cannot mount here, Start() says why and
// the test is skipped (reported as not run, never as passed).
class VhciStandin {
 public:
  ~VhciStandin();
  // Empty on success, else the reason the stand-in cannot run. By default
  // the ports of Debian's kernel (8 controllers of 15 + 15), each showing
  // state 5 for a while after an attach as the driver does.
  std::string Start(int controllers = kControllers, int enumerateMs = kEnumerateMs);
  static constexpr int kControllers = 8;
  static constexpr int kEnumerateMs = 400;
  static constexpr uint32_t kHubPorts = 15;  // the first ss port's number
  void Stop();

  const std::string& Root() const { return root_; }  // the --sysfs root
  std::string Dir() const { return root_ + "/devices/platform/vhci_hcd.0"; }
  std::string StateDir() const { return root_ + "/state"; }

  // Writes text to a file of the vhci directory; returns 0 or the errno.
  int Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;  // empty when unreadable
  // Waits (a few seconds at most) until the file exists and is not empty.
  std::string WaitFor(const std::string& name) const;
  // The status file once no port shows "not assigned" any more (the hub
  // has enumerated every attached device), waited for a few seconds at most.
  std::string EnumeratedStatus(const std::string& name = "status") const;

 private:
  std::string root_;
  pid_t pid_ = -1;
};

#define START_VHCI_STANDIN(standin, ...)                    \
  do {                                                      \
    std::string why_ = (standin).Start(__VA_ARGS__);        \
    if (!why_.empty()) GTEST_SKIP() << "NOT RUN: " << why_; \
  } while (0)

// A USB/IP device on loopback: each accepted connection gets answers to
// CMD_SUBMIT GET_DESCRIPTOR (device, string 0, strings 1-3).
class UsbipDevice {
 public:
  static constexpr uint16_t kVid = 0x04f2;
  static constexpr uint16_t kPid = 0xb5ce;

  UsbipDevice();
  ~UsbipDevice();
  // A connected client socket (ours to hand to attach).
  int Connect();
  // Closes the server side of every connection: the remote end goes away.
  void CloseAll();

 private:
  void Serve(int fd);
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
};

// The USB/IP test server (tests/usbip_server) on a free loopback port,
// serving the devices of the given device-file text.
class TestServer {
 public:
  ~TestServer();
  // Empty on success, else why it did not start.
  std::string Start(const std::string& dir, const std::string& devices,
                    const std::vector<std::string>& faults = {});
  void Stop();
  uint16_t Port() const { return port_; }
  // Ends every import's connection, as an unplug at the server would.
  void DropImports() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Polls cond every 20 ms until it holds or the time is up.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace varentad_test

#endif  // VARENTA_TESTS_SERVICE_VHCI_STANDIN_FIXTURE_H
