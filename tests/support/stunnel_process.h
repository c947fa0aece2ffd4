// stunnel (Debian's stunnel4) as a child process of a test or benchmark:
// the TLS end of a USB/IP server, run with the example configuration the
// package ships (packaging/stunnel-usbip.conf), its ports and files
// replaced, verifying no client. Certificates come from
// tests/support/make_test_certs.sh.
#ifndef VARENTA_TESTS_SUPPORT_STUNNEL_PROCESS_H
#define VARENTA_TESTS_SUPPORT_STUNNEL_PROCESS_H

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace testsupport {

class StunnelProcess {
 public:
  StunnelProcess() = default;
  StunnelProcess(const StunnelProcess&) = delete;
  StunnelProcess& operator=(const StunnelProcess&) = delete;
  ~StunnelProcess() { Stop(); }

  // Serves TLS with CERT.pem and CERT.key of certDir in front of
  // 127.0.0.1:backend; work holds its configuration and log. False when
  // it did not come up (a port taken meanwhile is tried again).
  bool Start(const std::string& example, const std::string& certDir, const std::string& cert,
             uint16_t backend, const std::string& work) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      const std::string conf = work + "/stunnel.conf";
      log_ = work + "/stunnel.log";
      std::ofstream(conf) << Configuration(example, certDir + "/" + cert, backend);
      std::ofstream(log_).close();
      const std::string command = "exec stunnel4 '" + conf + "' >>'" + log_ + "' 2>&1";
      char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                      const_cast<char*>(command.c_str()), nullptr};
      if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
      if (WaitReady()) return true;
      Stop();
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }

 private:
  static uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  std::string Configuration(const std::string& example, const std::string& cert,
                            uint16_t backend) const {
    std::ifstream in(example);
    std::string line;
    std::ostringstream out;
    while (std::getline(in, line)) {
      const std::string name = line.substr(0, line.find(' '));
      if (name == "setuid" || name == "setgid" || name == "verifyChain" || name == "requireCert" ||
          name == "CAfile") {
        continue;
      }
      if (name == "accept") line = "accept = 127.0.0.1:" + std::to_string(port_);
      if (name == "connect") line = "connect = 127.0.0.1:" + std::to_string(backend);
      if (name == "cert") line = "cert = " + cert + ".pem";
      if (name == "key") line = "key = " + cert + ".key";
      if (!line.empty() && line[0] == '[') out << "syslog = no\ndebug = notice\n";
      out << line << "\n";
    }
    return out.str();
  }

  bool WaitReady() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(log_);
      std::ostringstream text;
      text << in.rdbuf();
      if (text.str().find("Configuration successful") != std::string::npos) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_;
};

}  // namespace testsupport

#endif  // VARENTA_TESTS_SUPPORT_STUNNEL_PROCESS_H
