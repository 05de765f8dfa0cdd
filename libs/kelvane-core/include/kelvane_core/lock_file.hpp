#pragma once
// Lock files that processes sharing a directory use to take turns (the NOMADS
// pacing state, the entries of the fetch cache). The lock itself is a kernel
// lock (flock) on the open file, held for the lock's whole life: the kernel
// lets one open file description hold it and drops it when its holder exits,
// however it exits. So nobody ever removes another's lock file to take it
// over; only a holder removes its own file, while it still holds the lock,
// and a taker checks after locking that the file it locked is still the one
// at the path (a release may have removed it meanwhile).
//
// The file's text names its owner for people and for processes of older
// versions, which judge a lock file by its text and age alone. A file that
// nobody holds a kernel lock on may still be held by such a process; the
// caller's judgement of its text says so.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "vorlant_base/result.hpp"

namespace kelvane_core::files {

// The text and modification time of a lock file found without a kernel lock.
struct UnlockedLockFile {
    std::string_view text;
    std::chrono::system_clock::time_point modified;
};

// Whether such a file is still held by a process that does not take kernel
// locks (its owner alive, its time stamp fresh): then it is not taken.
using HeldByOlderVersion = std::function<bool(const UnlockedLockFile&)>;

// Why a lock file was not taken.
struct NotTaken {
    enum class Reason {
        Held,      // another holds it (or a process of an older version does)
        Unusable,  // the path is not a regular file that can be opened (a symlink, a directory, …)
        Failed,    // the system refused (the error says why)
    };
    Reason reason = Reason::Held;
    std::error_code error;
};

class LockFile {
public:
    // One attempt, without waiting: creates the file when it is missing,
    // takes the kernel lock, and writes `owner_line` as the file's whole text
    // (nothing is written when it is empty). A file that may be read but not
    // written (another user's) is held without writing.
    [[nodiscard]] static vorlant_base::Result<LockFile, NotTaken> try_take(const std::filesystem::path& path,
                                                                           std::string_view owner_line,
                                                                           const HeldByOlderVersion& held_by_older);

    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    // Removes the file if the path still names it, then lets the lock go.
    void release() noexcept;
    // Sets the file's modification time to now (for readers that judge by age).
    void touch() const noexcept;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

private:
    LockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
};

// Removes what lies at a lock path when it is not a regular file (a planted
// symlink, a directory) and its modification time is more than `older_than`
// ago. Removals are serialised by a kernel lock on the directory, so that two
// processes clearing the path never remove a lock file that one of them has
// just created. True when something was removed.
[[nodiscard]] bool remove_unusable_lock_path(const std::filesystem::path& path, std::chrono::nanoseconds older_than);

// The modification time of a file status as a wall-clock time.
[[nodiscard]] std::chrono::system_clock::time_point modification_time(const struct ::timespec& stamp);

}  // namespace kelvane_core::files
