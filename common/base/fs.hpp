// File-system helpers: creating directories, reading a whole file.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/base/error.hpp"

namespace mirn::base {

// Creates `dir` and any missing parents with `mode` (subject to the umask).
// An existing directory is fine; an existing non-directory is
// "mkdir <path>: not a directory". Other failures: "mkdir <path>: <errno text>".
// "<op> <path>: <errno text>", with the errno error as its cause.
Error PathError(const char* op, const std::string& path, int errnum);

Status MkdirAll(const std::string& dir, mode_t mode);

// The system call on a file that failed ("open", "read") and its errno,
// carried by the errors of ReadFile and ReadAll.
struct FileError {
  std::string op;
  int errnum = 0;
};

// The whole content of the file at `path`. A failure's text is the system's
// alone ("No such file or directory"); As<FileError>() on it gives the call
// and the errno, so each caller words the error as it needs.
Result<std::string> ReadFile(const std::string& path);

// Everything `fd` holds from its current position to its end, read
// straight into the string's storage: no buffer on the stack, which the
// small stacks of turn threads would feel. `size_hint` (a stat size, say)
// sizes the first read. A failure is a FileError with op "read".
Result<std::string> ReadAll(int fd, size_t size_hint = 0);

}  // namespace mirn::base
