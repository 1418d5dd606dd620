#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {
int held_fd = -1;
}

folder_lock_result folder_lock_acquire(const char* path) {
  if (held_fd >= 0) return {folder_lock_status::locked, 0};
  // O_CLOEXEC: a child process must not inherit (and so outlive us with) the lock
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    // a lock file that exists but cannot be written still locks; any other
    // failure is reported with the error of the first open, the real cause
    if (error == EACCES || error == EROFS) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {folder_lock_status::failed, error};
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int error = errno;
    ::close(fd);
    return {error == EWOULDBLOCK ? folder_lock_status::busy : folder_lock_status::failed, error};
  }
  held_fd = fd;  // kept open: closing it would drop the lock
  return {folder_lock_status::locked, 0};
}
