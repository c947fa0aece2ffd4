// The floor that the service's changes per second are measured against:
// the least a durable save of a file of the state file's size costs on
// this file system. Each save writes a new file beside the old one,
// flushes it, renames it over the old one and flushes the folder, as any
// save that survives a power cut must; nothing is encoded or checked.
//
// Plain POSIX, as bench/floor_list.cc is.
//
//     save_floor --dir DIR --bytes N --seconds S
//
// Prints the saves per second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "save_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

double Now() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void Save(const char* dir, const char* path, const char* temp, const char* data, size_t size) {
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open");
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) Die("fsync");
  if (::close(fd) != 0) Die("close");
  if (::rename(temp, path) != 0) Die("rename");
  const int dirFd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) Die("open the folder");
  if (::fsync(dirFd) != 0) Die("fsync the folder");
  ::close(dirFd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  size_t bytes = 0;
  double seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoul(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  if (dir == nullptr || seconds <= 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: save_floor --dir DIR --bytes N --seconds S\n");
    return 2;
  }
  char path[4096], temp[4096];
  std::snprintf(path, sizeof path, "%s/floor.json", dir);
  std::snprintf(temp, sizeof temp, "%s/floor.json.new", dir);
  // Text-like content: what the file holds does not change the cost.
  char* data = static_cast<char*>(std::malloc(bytes + 1));
  if (data == nullptr) Die("malloc");
  for (size_t i = 0; i < bytes; ++i) data[i] = "{\"id\": 12345, \"busid\": \"1-2\"},\n"[i % 31];
  long saves = 0;
  const double start = Now();
  double now = start;
  while (now - start < seconds) {
    data[saves % (bytes ? bytes : 1)] ^= 1;  // a changed file each time
    Save(dir, path, temp, data, bytes);
    ++saves;
    now = Now();
  }
  ::unlink(path);
  std::printf("%.1f\n", static_cast<double>(saves) / (now - start));
  return 0;
}
