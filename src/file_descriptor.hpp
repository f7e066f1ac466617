// An open file descriptor with one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace pimbrel {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_{fd} {}
    // The source is left at -1, so its destructor closes nothing.
    FileDescriptor(FileDescriptor &&other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        // Without this check, a self-move would close the descriptor and leave -1.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    // 0 is a valid descriptor; a negative one, such as the -1 of a failed open, counts as none.
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            // Cleared as it is closed, so a second reset does nothing.
            close(std::exchange(fd_, -1));
        }
    }

  private:
    int fd_ = -1;
};

} // namespace pimbrel
