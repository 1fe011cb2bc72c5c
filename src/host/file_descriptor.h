/*
 * Ties closing a descriptor to an object's lifetime, with any negative number meaning that nothing
 * is owned.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace tavrin::qx {

// Owns a file descriptor and closes it.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    // Leaves -1 in the source, so its destructor skips the close and the descriptor is closed
    // once.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace tavrin::qx
