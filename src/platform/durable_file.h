// Files that survive a crash or a power loss at any moment, and the lock
// files by which korvex and the programs beside it (an assignment client, a
// user's editor) take turns on a shared file.
//
// Every function returns 0 or the errno value of the call that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// fsync of the directory that holds `path`: makes a rename, a new file or a
// removal in it durable.
int sync_directory_of(const std::string& path);

// Writes `content` to `temp`, syncs it and renames it over `path`. A reader
// (or a crash) sees either the old or the new file, never a missing or a
// half-written one. The new file gets the old one's permissions. On failure
// `path` is untouched and `temp` is removed. *failed_step, when given, names
// the step that failed: "open", "write", "rename".
int replace_file(const std::string& path, const std::string& temp, const std::string& content,
                 const char** failed_step = nullptr);
// The same, without the final rename and directory sync (for a caller that
// must check something between writing and renaming): leaves `temp`
// complete and synced.
int write_synced_temp(const std::string& path, const std::string& temp, const std::string& content,
                      const char** failed_step = nullptr);

// Writes `data` at offset `size` of the open file fd (its length) and syncs
// it. On failure the file is cut back to `size`, so a failed append never
// leaves a partial line that a later append would run into.
int append_synced(int fd, uint64_t size, const char* data, size_t length);

// Appends `data` to `path` with O_APPEND in one write, synced: beside other
// programs appending to the same file, no line overwrites another.
int append_shared(const std::string& path, const std::string& data);

// Reads the file at fd from offset `from` to its present end into *out.
int read_from(int fd, uint64_t from, std::string* out);

// Removes `path` durably; a missing file counts as removed.
int remove_durably(const std::string& path);

// ---- "<file>.lck": exclusive use of a shared file ----
//
// The convention of the programs that share the working folder: whoever
// creates "<file>.lck" with O_CREAT|O_EXCL owns the file until it removes the
// lock. korvex writes "korvex <pid>" into its own locks, so that one left by
// a killed korvex is recognised (and removed) at the next start.

class file_lock {
 public:
  file_lock() = default;
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;
  ~file_lock() { release(); }

  // Takes "<file>.lck", waiting at most wait_ms while another program holds
  // it (a line on the console says so once the wait passes a second). false
  // when it could not be taken: held beyond the wait (a warning says that
  // korvex goes on without it), or not creatable (errno value in error()).
  bool take(const std::string& file, int wait_ms);
  void release();
  bool held() const { return held_; }
  int error() const { return error_; }

 private:
  std::string path_;
  bool held_ = false;
  int error_ = 0;
};

// How long korvex waits for another program's lock before it goes on.
constexpr int FILE_LOCK_WAIT_MS = 60000;

// Removes "<file>.lck" when korvex wrote it, and what a crash left of one
// being taken: only the process holding the folder lock may call it (no
// other korvex can be using the file then). Returns true when a stale lock
// was removed.
bool file_lock_clear_stale(const std::string& file);
