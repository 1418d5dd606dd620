#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {
int held_fd = -1;
}

folder_lock_status folder_lock_acquire(const char* path) {
  if (held_fd >= 0) return FOLDER_LOCKED;
  // O_CLOEXEC: a child process must not inherit (and so outlive us with) the lock
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // a lock file that exists but cannot be written still locks
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FOLDER_LOCK_FAILED;
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return error == EWOULDBLOCK ? FOLDER_BUSY : FOLDER_LOCK_FAILED;
  }
  held_fd = fd;  // kept open: closing it would drop the lock
  return FOLDER_LOCKED;
}
