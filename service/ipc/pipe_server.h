// The service's end of the pipe: the listening socket in the pipe
// directory, a bounded set of workers that each take one connection at a
// time, and per connection the handshake with its peer-credential check
// and one request.
#ifndef VARENTA_SERVICE_IPC_PIPE_SERVER_H
#define VARENTA_SERVICE_IPC_PIPE_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/ipc/handlers.h"

namespace varentad {

// Why the pipe could not be opened, with the Win32 code to leave for the
// client's diagnosis; anotherInstance when a live service holds it.
class PipeError : public std::runtime_error {
 public:
  PipeError(const std::string& what, uint32_t code, bool anotherInstance = false)
      : std::runtime_error(what), code(code), anotherInstance(anotherInstance) {}
  uint32_t code;
  bool anotherInstance;
};

struct PipeServerOptions {
  std::string pipeDir;
  gid_t group = 0;                // members may change the configuration
  unsigned workers = 64;          // connections served at once
  uint32_t readTimeoutMs = 5000;  // per read of a request
};

class PipeServer {
 public:
  static const char kPipeName[];

  PipeServer(PipeServerOptions options, Handlers& handlers);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Binds the socket (replacing a dead one) and starts the workers; throws
  // PipeError.
  void Start();
  // Lets every worker finish the request it is serving, then closes the
  // socket and removes its file. Safe to call more than once.
  void Stop();

  const std::string& path() const { return path_; }

 private:
  void Bind();
  void Work();
  void Serve(int fd);

  PipeServerOptions options_;
  Handlers& handlers_;
  std::string path_;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd, readable once Stop was called
  ino_t inode_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_PIPE_SERVER_H
