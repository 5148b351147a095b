// Reports to the log collector: one compact JSON object per UDP datagram
// to port 9240 of the "log-host" setting. The collector's address and the
// router's public address are looked up by a background thread, retried
// with back-off until each succeeds (a router boots before its WAN is up);
// reports made meanwhile wait in a small bounded queue.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

struct ctrl_context;

inline constexpr uint16_t ACC_LOG_PORT = 9240;
inline constexpr int ACC_LOG_REPLY_WAIT_MS = 200;
inline constexpr size_t ACC_LOG_REPLY_MAX = 1024;
inline constexpr int64_t ACC_ACTIVE_LOG_PERIOD_SEC = 7200;
inline constexpr int ACC_LOG_REPORT_ID = 1003;
inline constexpr size_t ACC_PUBLIC_IP_LEN = 52;
inline constexpr size_t ACC_LOG_QUEUE_MAX = 16;            // reports kept for the collector
inline constexpr uint32_t ACC_LOG_RETRY_FIRST_MS = 1000;   // look-up back-off
inline constexpr uint32_t ACC_LOG_RETRY_MAX_MS = 30000;
// A report waits for the public address at most this long (then it goes
// without it), checked this often.
inline constexpr int64_t ACC_LOG_HOLD_MAX_MS = 20000;
inline constexpr uint32_t ACC_LOG_HOLD_POLL_MS = 1000;

enum acc_log_status : uint8_t { ACC_LOG_FAILED = 0, ACC_LOG_SUCCESS = 1, ACC_LOG_STOP = 2 };

// fd and collector_port are set by post_acc_log_init before any thread;
// collector_addr and public_ip are filled later by the look-up thread
// (public_ip under the module's lock, read through copy_public_ip).
struct acc_log_ctx_t {
    int fd;                            // non-blocking UDP socket of all reports
    std::atomic<uint32_t> collector_addr;  // network order; 0 until resolved
    uint16_t collector_port;           // network order; 9240
    char public_ip[ACC_PUBLIC_IP_LEN + 1];  // empty until the exchange succeeds
    std::atomic<int64_t> last_active;  // last active-report attempt, 0 never
};
extern acc_log_ctx_t acc_log_ctx;

// Creates the socket and starts the look-up thread (collector address
// from ctx->cfg.log_host, then the public address). 0, or 1 when the
// socket or the thread cannot be created; an unreachable network is not
// a failure.
[[nodiscard]] uint8_t post_acc_log_init(ctrl_context *ctx);

// Reports waiting for the collector's address, oldest first. A push
// beyond the bound drops the oldest report.
struct report_queue {
    std::deque<std::string> items;
    size_t cap = ACC_LOG_QUEUE_MAX;
};
// false when the oldest report had to go to make room.
bool report_queue_push(report_queue *q, std::string text);

// Sends a report, or queues it while the collector or the public address
// is unknown. 0, or 1 when the send failed.
[[nodiscard]] uint8_t deliver_acc_log(const char *text, size_t len);
// Stores the collector's address and sends what waited for it, if it can
// go (send_waiting_reports); for the look-up thread and tests. Returns
// the number of queued reports sent.
size_t set_collector_addr(uint32_t addr);
// Sends the waiting reports, with the public address filled in, once the
// collector and the public address are known; without the address when
// the oldest has waited ACC_LOG_HOLD_MAX_MS (now: monotonic ms). Returns
// the number sent.
size_t send_waiting_reports(int64_t now);
// Reports queued now (tests and diagnostics).
size_t queued_acc_log_count();

// Acceleration report: status 0 failure (errcode: the failure state), 1
// success, 2 stop. 0, or 1 when the socket is missing, 28 when the
// object cannot be built; a failed send is logged and returns 1.
[[nodiscard]] uint8_t post_acc_log(uint8_t status, uint8_t errcode);
// Active report; sends at most once every 7200 s (the first call always).
[[nodiscard]] uint8_t post_active_log();

// One datagram to the collector, then a wait of up to 200 ms for an
// answer, which is only logged. 0, or 1.
[[nodiscard]] uint8_t send_acc_log(const char *text, size_t len);

// Public address from the cloud web host into acc_log_ctx.public_ip.
// 0, 1 (exchange or refusal), 26 (not JSON), 27 (key missing).
[[nodiscard]] uint8_t get_public_ipv4();
// First IPv4 address of host into *addr (network order). 0 or 1.
[[nodiscard]] uint8_t get_ip_by_domain(const char *host, uint32_t *addr);

// The report texts, for the senders above and for tests. now is seconds
// since the epoch.
[[nodiscard]] uint8_t build_acc_log_text(ctrl_context *ctx, uint8_t status, uint8_t errcode,
                                         int64_t now, char *buf, size_t size);
[[nodiscard]] uint8_t build_active_log_text(ctrl_context *ctx, int64_t now, char *buf,
                                            size_t size);
