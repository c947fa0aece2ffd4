// The USB/IP test server as a child process of a test: started on a free
// port with the given switches, its log kept in a file, stopped with the
// test.
#ifndef VARENTA_TESTS_SERVICE_USBIP_TEST_SERVER_H
#define VARENTA_TESTS_SERVICE_USBIP_TEST_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// A directory of its own under the system's temporary one, removed after.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "usbip-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class UsbipTestServer {
 public:
  UsbipTestServer() = default;
  UsbipTestServer(const UsbipTestServer&) = delete;
  UsbipTestServer& operator=(const UsbipTestServer&) = delete;
  ~UsbipTestServer() { Stop(); }

  // Starts the server with `args` (besides --port 0 and --ready) and waits
  // until it listens. False when it did not come up within 10 s.
  bool Start(std::vector<std::string> args) {
    const std::string ready = dir_.path() + "/ready";
    log_ = dir_.path() + "/server.log";
    args.insert(args.begin(), {USBIP_TEST_SERVER, "--port", "0", "--ready", ready});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = ReadWholeFile(ready);
      if (!text.empty()) {
        port_ = static_cast<uint16_t>(std::stoul(text));
        return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  std::string log() const { return ReadWholeFile(log_); }
  // Waits (up to 5 s) until the log holds `text`.
  bool WaitForLog(const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testsupport

#endif  // VARENTA_TESTS_SERVICE_USBIP_TEST_SERVER_H
