#pragma once

#include <chrono>
#include <filesystem>

namespace tolm::platform {

// An exclusive lock held on a lock file (created 0600 when missing, never
// deleted). The lock belongs to one open of the file, so it excludes other
// processes and other opens in this process alike.
class ExclusiveFileLock {
  public:
    ExclusiveFileLock() = default;
    // Opens the lock file and tries to lock it, retrying every `step` while
    // another holder has it, for at most `timeout`. Read locked() afterwards.
    ExclusiveFileLock(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds step);
    ~ExclusiveFileLock();

    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    // Unlocks and closes early; the destructor does the same.
    void release();

  private:
    int fd_ = -1;
};

// The lock every writer of a shared state file takes: the target's full path
// with ".lock" appended, waited for in 5 ms steps for at most 2 s.
class ScopedFileUpdateLock {
  public:
    explicit ScopedFileUpdateLock(const std::filesystem::path& target);

    ScopedFileUpdateLock(const ScopedFileUpdateLock&) = delete;
    ScopedFileUpdateLock& operator=(const ScopedFileUpdateLock&) = delete;

    static std::filesystem::path lock_path_for(const std::filesystem::path& target);

  private:
    ExclusiveFileLock lock_;

  public:
    // The lock file was opened and is held.
    bool locked = false;
};

}  // namespace tolm::platform
