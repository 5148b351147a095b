// Pipes for relaying by splice (socket -> pipe -> socket in the kernel).
//
// Each thread keeps a few empty pipes (thread_local) so that a relay step
// costs no pipe creation; a connection holds one only while its bytes
// wait for the destination and gives it back the moment it is empty. A
// pipe that still holds bytes is closed instead, so no other connection
// can ever read them. A pipe may be given back on another thread than the
// one it was taken on: it joins that thread's pool.
//
// Pipe memory is kernel memory and does not show in the process's RSS;
// pipe_pool_counts() reports it (process-wide, all threads).
//
// Layer: state (no dependency but the logger).
#pragma once

#include <cstdint>

// What each pipe is asked to hold ("tcp-pipe-size"); the kernel may give
// less (fs.pipe-max-size caps it, or the call fails: then its default)
// and the size it gives is what relay_pipe::size records.
inline constexpr uint32_t PIPE_POOL_SIZE_DEFAULT = 1u << 20;
inline constexpr uint32_t PIPE_POOL_SIZE_MIN = 4096;
inline constexpr uint32_t PIPE_POOL_SIZE_MAX = 1u << 24;
// empty pipes each thread keeps at most
inline constexpr uint32_t PIPE_POOL_KEEP_DEFAULT = 8;

// Set at start-up, before any thread takes a pipe; values out of range
// are clamped.
void set_pipe_pool_config(uint32_t pipe_size, uint32_t keep_per_thread);
uint32_t pipe_pool_pipe_size();

// One pipe while a user holds it. Move-only; destroying it gives it back
// (pipe_give). bytes is kept by the user: what was spliced in and not
// yet out. Never copy the descriptors elsewhere.
struct relay_pipe {
    int rd = -1;         // read end, non-blocking
    int wr = -1;         // write end, non-blocking
    uint32_t size = 0;   // capacity in bytes the kernel granted
    uint32_t bytes = 0;  // bytes in it now (the user's count)

    relay_pipe() noexcept = default;
    relay_pipe(const relay_pipe &) = delete;
    relay_pipe &operator=(const relay_pipe &) = delete;
    relay_pipe(relay_pipe &&o) noexcept;
    relay_pipe &operator=(relay_pipe &&o) noexcept;
    ~relay_pipe();
    bool held() const noexcept { return rd >= 0; }
};

// Fills an empty p with a pipe from this thread's pool, or a new one.
// 0, or 1 with errno set (pipe2 failed, e.g. EMFILE; not logged: the
// caller knows what it was for). A p that already holds a pipe is left
// as it is (0).
[[nodiscard]] uint8_t pipe_take(relay_pipe *p);
// Gives p's pipe back: into this thread's pool when p->bytes is 0 and the
// pool has room, else closed. p is empty afterwards. Nothing when p holds
// no pipe.
void pipe_give(relay_pipe *p);
// Closes p's pipe whatever it holds (a connection released with bytes
// still in it). p is empty afterwards.
void pipe_drop(relay_pipe *p);

// Process-wide counts, for reports.
struct pipe_pool_counts_t {
    uint64_t pooled;       // empty pipes kept in the threads' pools
    uint64_t in_use;       // pipes held by users
    uint64_t peak_in_use;  // most pipes held at one time since start
    uint64_t bytes;        // pipe capacity of pooled + in use, in bytes
};
pipe_pool_counts_t pipe_pool_counts();
