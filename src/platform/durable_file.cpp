#include "platform/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int write_all(int fd, const char* data, size_t length, uint64_t at) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, data + done, length - done, (off_t)(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_or(EIO);
    if (n == 0) return ENOSPC;
    done += (size_t)n;
  }
  return 0;
}

// EINVAL: a special file (a terminal, /dev/null) that has nothing to sync
int sync_file(int fd) { return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno_or(EIO); }

}  // namespace

int sync_directory_of(const std::string& path) {
  const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_or(EIO);
  const int error = sync_file(fd);
  ::close(fd);
  return error;
}

int write_synced_temp(const std::string& path, const std::string& temp, const std::string& content,
                      const char** failed_step) {
  const char* step = "open";
  int error = 0;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno_or(EIO);
  } else {
    struct stat old_file;  // the new file keeps the old one's permissions
    if (::stat(path.c_str(), &old_file) == 0) (void)::fchmod(fd, old_file.st_mode & 07777);
    step = "write";
    error = write_all(fd, content.data(), content.size(), 0);
    // the data is on the disk before the rename can make it the file
    if (error == 0) error = sync_file(fd);
    if (::close(fd) != 0 && error == 0) error = errno_or(EIO);
    if (error != 0) ::unlink(temp.c_str());
  }
  if (failed_step != nullptr) *failed_step = error != 0 ? step : nullptr;
  return error;
}

namespace {

int rename_durably(const std::string& temp, const std::string& path) {
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno_or(EIO);
    ::unlink(temp.c_str());
    return error;
  }
  // the rename itself reaches the disk; it has happened and is visible either way
  (void)sync_directory_of(path);
  return 0;
}

}  // namespace

int replace_file(const std::string& path, const std::string& temp, const std::string& content,
                 const char** failed_step) {
  int error = write_synced_temp(path, temp, content, failed_step);
  if (error != 0) return error;
  error = rename_durably(temp, path);
  if (failed_step != nullptr) *failed_step = error != 0 ? "rename" : nullptr;
  return error;
}

int append_synced(int fd, uint64_t size, const char* data, size_t length) {
  int error = write_all(fd, data, length, size);
  if (error == 0) error = sync_file(fd);
  if (error != 0 && ::ftruncate(fd, (off_t)size) == 0) (void)::fsync(fd);
  return error;
}

int append_shared(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno_or(EIO);
  ssize_t n;
  do n = ::write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  int error = n < 0 ? errno_or(EIO) : (size_t)n != data.size() ? ENOSPC : 0;
  if (error == 0) error = sync_file(fd);
  ::close(fd);
  return error;
}

int read_from(int fd, uint64_t from, std::string* out) {
  out->clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_or(EIO);
  // up to the size it has now: a device such as /dev/full never ends
  const uint64_t end = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : from + (1u << 20);
  char block[8192];
  for (uint64_t at = from; at < end;) {
    const ssize_t n =
        ::pread(fd, block, (size_t)std::min<uint64_t>(sizeof block, end - at), (off_t)at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_or(EIO);
    if (n == 0) return 0;
    out->append(block, (size_t)n);
    at += (uint64_t)n;
  }
  return 0;
}

int remove_durably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : errno_or(EIO);
  // a removal that a crash undoes would bring the file back
  return sync_directory_of(path);
}

// ---- lock files ----

namespace {

constexpr const char* kOwnLockPrefix = "korvex ";

}  // namespace

bool file_lock::take(const std::string& file, int wait_ms) {
  release();
  path_ = file + ".lck";
  error_ = 0;
  // The lock appears with its content or not at all: written under a name
  // of this process's own, then linked to the lock's name (which fails, as
  // O_EXCL does, when the lock exists). A lock created empty and filled
  // afterwards would, after a crash in between, not be known as korvex's.
  const std::string own = path_ + "." + std::to_string((long)::getpid());
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%s%ld\n", kOwnLockPrefix, (long)::getpid());
  const int out = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool linkable = out >= 0 && write_all(out, text, (size_t)length, 0) == 0;
  if (out >= 0) ::close(out);
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    int fd = -1;
    if (linkable) {
      if (::link(own.c_str(), path_.c_str()) == 0) fd = 0;
    } else {  // a file system without hard links: create, then fill
      fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)write_all(fd, text, (size_t)length, 0);
        ::close(fd);
      }
    }
    const int error = errno;
    if (fd >= 0) {
      ::unlink(own.c_str());
      held_ = true;
      return true;
    }
    if (error != EEXIST) {  // e.g. a folder korvex may not write: the caller's own step fails
      ::unlink(own.c_str());
      error_ = error != 0 ? error : EIO;
      return false;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (waited >= wait_ms) {
      ::unlink(own.c_str());
      std::printf("WARNING: \"%s\" is still held after %d s, going on without it\n", path_.c_str(),
                  wait_ms / 1000);
      error_ = EEXIST;
      return false;
    }
    if (!told && waited >= 1000) {
      std::printf("waiting for \"%s\": another program is using \"%s\"\n", path_.c_str(),
                  file.c_str());
      std::fflush(stdout);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void file_lock::release() {
  if (held_) ::unlink(path_.c_str());
  held_ = false;
}

bool file_lock_clear_stale(const std::string& file) {
  const std::string path = file + ".lck";
  // the own-named files a crash left before their link: "<file>.lck.<pid>"
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
          name.find_first_not_of("0123456789", base.size()) == std::string::npos)
        ::unlink((slash == std::string::npos ? name : folder + name).c_str());
    }
    ::closedir(d);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string content;
  const bool read = read_from(fd, 0, &content) == 0;
  ::close(fd);
  if (!read || content.rfind(kOwnLockPrefix, 0) != 0) return false;  // another program's
  return ::unlink(path.c_str()) == 0;
}
