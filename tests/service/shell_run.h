// Running a shell command line from a test: its exit status and output,
// and finding the programs of the host it calls.
#ifndef VARENTA_TESTS_SERVICE_SHELL_RUN_H
#define VARENTA_TESTS_SERVICE_SHELL_RUN_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

struct Ran {
  int status = -1;
  std::string output;  // standard output and error together
};

inline Ran RunShell(const std::string& command) {
  Ran r;
  FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string Found(const char* program) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = std::string(dir) + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace testsupport

#endif  // VARENTA_TESTS_SERVICE_SHELL_RUN_H
