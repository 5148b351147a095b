#include "ctrl/sys_helpers.h"
#include "ctrl/echo_thread.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/acc_state.h"
#include "ctrl/node_speed.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

// Smallest echo average since the echo thread started, ms.
std::atomic<uint64_t> g_base_avr_time{0};
// Bumped for each new echo thread: an older one still sleeping ends
// instead of grading a link that is not its own.
std::atomic<uint32_t> g_echo_gen{0};

struct echo_arg {
    uint32_t gen;
    char ip[ACC_IPV4_LEN];
};

void sleep_sec(int s) { sleep_ms(static_cast<uint32_t>(s) * 1000); }

}  // namespace

void calculate_net_state(const echo_window &w, uint64_t *base_avr, net_state *st)
{
    uint8_t delay_grade = 2, loss_grade = 0;
    if (w.block_answered > 0) {
        uint64_t avr = w.block_sum_ms / w.block_answered;
        if (*base_avr == 0 || avr < *base_avr) *base_avr = avr;
        uint64_t d = avr - *base_avr;
        delay_grade = d <= 9 ? 0 : d <= 19 ? 1 : 2;
        loss_grade = w.lost == 0 ? 0 : w.lost <= 4 ? 1 : 2;
        st->delay = static_cast<uint32_t>(avr);
    }
    st->stability = static_cast<uint8_t>(delay_grade + loss_grade);
    st->pkg_loss = static_cast<uint8_t>(w.lost % 100);
    LOG_D("ulBaseAvrTime : %d, uzAvrTime : %d.", static_cast<int>(*base_avr), static_cast<int>(st->delay));
}

void *acc_node_delay_with_udp(void *argp)
{
    std::unique_ptr<echo_arg> arg(static_cast<echo_arg *>(argp));
    ctrl_context *ctx = &g_ctrl_ctx;
    echo_window w{};
    memset(w.answered, 1, sizeof w.answered);
    LOG_D("ucPkgBuf[10] : %d, node ip : %s.", w.answered[10], arg->ip);
    g_base_avr_time = 0;
    unique_fd fd;
    sockaddr_in dst{};
    if (open_node_echo(arg->ip, &fd, &dst) != NODE_ECHO_OK) return nullptr;
    net_state st{ctx->acc_info.delay, 0, 0};
    const char probe = '1';
    for (;;) {
        w.total += 1;
        int slot = static_cast<int>(w.total % ECHO_WINDOW);
        int64_t sent = mono_ms();
        bool answered = false;
        if (sendto(fd.get(), &probe, 1, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 1) {
            LOG_W("sendto node speed data failed! errno : %d, msg : %s.", errno, strerror(errno));
        } else {
            pollfd p{fd.get(), POLLIN, 0};
            int64_t deadline = sent + ECHO_WAIT_MS;
            for (;;) {
                int left = static_cast<int>(deadline - mono_ms());
                int r = poll(&p, 1, left < 0 ? 0 : left);
                if (r < 0 && errno == EINTR) continue;
                answered = r > 0;
                break;
            }
        }
        if (answered) {
            uint64_t rtt = static_cast<uint64_t>(mono_ms() - sent);
            w.block_sum_ms += rtt;
            if (!w.answered[slot]) {
                w.answered[slot] = 1;
                w.lost -= 1;
            }
            w.block_answered += 1;
            char discard[16];
            (void)recv(fd.get(), discard, sizeof discard, 0);
            LOG_D("[echo] index : %d, ping delay : %lu, ulTotalPkgs : %u, uzPkgsNum : %d, uzPkgLost : %d, "
                  "uzTotalTime : %u.",
                  slot, static_cast<unsigned long>(rtt), w.total, static_cast<int>(w.block_answered),
                  static_cast<int>(w.lost), static_cast<unsigned>(w.block_sum_ms));
        } else if (w.answered[slot]) {
            w.answered[slot] = 0;
            w.lost += 1;
        }
        uint64_t base = g_base_avr_time;
        calculate_net_state(w, &base, &st);
        g_base_avr_time = base;
        ctx->acc_info.delay = st.delay;
        ctx->acc_info.stability = st.stability;
        ctx->acc_info.pkgLoss = st.pkg_loss;
        if (w.total % ECHO_WINDOW == 0) {
            w.block_sum_ms = 0;
            w.block_answered = 0;
        }
        if (ctx->acc_state != ACC_SUCCESS || g_echo_gen != arg->gen) break;
        sleep_sec(ECHO_PERIOD_SEC);
    }
    LOG_W("acc echo pthread over! accSate : %d.", ctx->acc_state.load());
    return nullptr;
}

uint8_t acc_game_udp_echo(ctrl_context *ctx)
{
    (void)ctx;
    auto *arg = new (std::nothrow) echo_arg{g_echo_gen.fetch_add(1) + 1, {}};
    if (!arg) return 1;
    acc_node_t node = get_acc_node();
    acc_strlcpy(arg->ip, node.ip, sizeof arg->ip);
    pthread_attr_t attr;
    pthread_t tid;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
        err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (err == 0) err = pthread_create(&tid, &attr, acc_node_delay_with_udp, arg);
        pthread_attr_destroy(&attr);
    }
    if (err != 0) {
        LOG_D("create node echo thread failed, errno : %d, msg : %s.", err, strerror(err));
        delete arg;
        return 1;
    }
    return 0;
}

