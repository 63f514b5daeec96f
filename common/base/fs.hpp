// File-system helpers: creating directories, reading a whole file, and the
// checks on the files the program trusts (configuration, session).
#pragma once

#include <sys/stat.h>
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

// The whole content of a regular file of at most `max_bytes`, and its status
// (of the file opened: a link's target) in `st` when given. The file is
// opened without blocking, so a FIFO or a device in its place is refused at
// once instead of stalling the reader: "<path> is not a regular file",
// "<path> is larger than <SizeText(max_bytes)>". A file that grows
// while it is read is never read past the bound. A failing system call
// gives an error that carries a FileError (op "open", "stat" or "read")
// with the system's text alone.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, struct stat* st = nullptr);

// "1 MiB", "64 KiB", "300 bytes": a size bound as the error texts name it.
std::string SizeText(size_t bytes);

// Refuses a file or directory (its status `st`) that someone other than
// this user could change, as ssh refuses such a ~/.ssh: one that belongs to
// another user (root excepted), or that the group or others may write.
// `subject` names it in the texts ("directory /x", "/x/f (a link to /y)"):
// "<subject> belongs to user id N, not to you (M); it must be yours alone",
// "<subject> is writable by other users (mode 0666); run: chmod go-w <path>".
Status CheckOthersCannotWrite(const std::string& subject, const std::string& path, const struct stat& st);

}  // namespace mirn::base
