// The service's file routines, each written once: a folder made with its
// parents, a file read whole up to a bound, and a file replaced atomically
// and durably. Reads and replaces go through a FileOps, the seam where the
// tests make any one step fail.
#ifndef VARENTA_SERVICE_HOST_FILES_H
#define VARENTA_SERVICE_HOST_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/host/file_ops.h"

namespace varentad {

// Makes dir and whatever of its parents is missing, each with `mode`; with
// exactMode the umask does not narrow it. False, with errno set and the
// part in *failed when asked, when a part can neither be made nor is there
// already.
bool MakeDirectories(const std::string& dir, mode_t mode, bool exactMode = false,
                     std::string* failed = nullptr);

// What a bounded read does with a file longer than its bound.
enum class Longer { kCut, kRefuse };

// The file's bytes, at most maxBytes of them: true with them in *text, or
// false with errno set (EFBIG for a longer file when it is refused).
// openFlags are added to O_RDONLY | O_CLOEXEC (O_NOFOLLOW, O_NONBLOCK).
bool ReadFileBounded(const std::string& path, size_t maxBytes, Longer longer, std::string* text,
                     int openFlags = 0, FileOps& ops = FileOps::System());
// The same from a descriptor open for reading, from where it stands; the
// descriptor is left open.
bool ReadOpenFile(int fd, size_t maxBytes, Longer longer, std::string* text,
                  FileOps& ops = FileOps::System());

// The steps of a replace, in order.
enum class WriteStep {
  kCreate,
  kMode,
  kWrite,
  kFlush,
  kClose,
  kRename,
  kOpenDir,
  kFlushDir,
  kDone
};

// Replaces the file at path, in folder dir, by text: written to temp beside
// it (made anew, O_EXCL|O_NOFOLLOW, whatever the create finds by that name
// removed) with `mode` (whatever the umask), flushed, closed, renamed over path,
// and the folder flushed, each step checked. Returns kDone, or the step
// that failed with errno set. A failure before the rename leaves no temp
// file; once renamed, the file holds text, durable only at kDone.
// held, when given, receives a descriptor of the new file (read-write, the
// caller's to close) once it is renamed, whatever the folder's flush did;
// -1 otherwise. While it is open, a later replace of the file does not
// free what the file took, which the close then does instead.
WriteStep ReplaceFile(const std::string& dir, const std::string& path, const std::string& temp,
                      std::string_view text, mode_t mode, FileOps& ops = FileOps::System(),
                      int* held = nullptr);
// A file's text in pieces, written one after the other as one text.
using TextPieces = std::vector<std::string_view>;
WriteStep ReplaceFile(const std::string& dir, const std::string& path, const std::string& temp,
                      const TextPieces& text, mode_t mode, FileOps& ops = FileOps::System(),
                      int* held = nullptr);

// The same in the folder that dirFd holds open, by names in it, for a folder
// whose path cannot be trusted: the new file, name + ".new", is made anew
// and never through a link (a leftover of an earlier write goes first).
WriteStep ReplaceFileAt(int dirFd, const std::string& name, std::string_view text, mode_t mode,
                        FileOps& ops = FileOps::System());

// Whether a replace that ended at step got as far as its rename: the file
// then holds the new text, durable or not.
inline bool Renamed(WriteStep step) {
  return step == WriteStep::kDone || step == WriteStep::kOpenDir || step == WriteStep::kFlushDir;
}

// The step as its error sentence says it: "flushing the new file".
const char* WriteStepText(WriteStep step);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_FILES_H
