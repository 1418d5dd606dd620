// One process per folder: an exclusive lock on a file in it, held until the
// process ends. The kernel drops the lock with the process, also after
// kill -9, so no stale lock is ever left behind.
#pragma once

enum folder_lock_status {
  FOLDER_LOCKED = 0,     // this process holds the lock now
  FOLDER_BUSY = 1,       // another process holds it
  FOLDER_LOCK_FAILED = 2 // the lock file cannot be opened or locked (errno is kept)
};

// Locks the file `path`, creating it when missing. The lock is held for the
// rest of the process; calling it again for the same path is harmless.
folder_lock_status folder_lock_acquire(const char* path);
