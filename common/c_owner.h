// RAII owners over the C handles the daemons use. Wrap ownership only:
// call the C functions directly with .get().
#pragma once

#include <json-c/json.h>
#include <unistd.h>

#include <memory>
#include <utility>

template <auto F>
struct c_free {
    template <typename T>
    void operator()(T *p) const noexcept
    {
        if (p) F(p);
    }
};

using json_ptr = std::unique_ptr<json_object, c_free<json_object_put>>;

// Move-only owner of a file descriptor; -1 means none.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
