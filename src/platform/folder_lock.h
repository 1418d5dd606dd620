// One process per folder: an exclusive lock on a file in it, held until the
// process ends. The kernel drops the lock with the process, also after
// kill -9, so no stale lock is ever left behind.
#pragma once

enum class folder_lock_status {
  locked,  // this process holds the lock now
  busy,    // another process holds it
  failed   // the lock file cannot be opened or locked: see error
};

struct folder_lock_result {
  folder_lock_status status = folder_lock_status::failed;
  int error = 0;  // failed: errno value of the call that failed
};

// Locks the file `path`, creating it when missing. The lock is held for the
// rest of the process; calling it again for the same path is harmless.
folder_lock_result folder_lock_acquire(const char* path);
