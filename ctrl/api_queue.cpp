#include "ctrl/api_queue.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "ctrl/https_client.h"

#include <event2/event.h>
#include <event2/http.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>

namespace {

// What the server thread and the worker share. Held by both, so that a
// worker still in an exchange when the queue goes finds it intact.
struct api_worker {
    std::mutex mu;
    std::condition_variable wake;
    api_job *job = nullptr;  // handed to the worker, until done is seen
    bool done = false;       // the worker has finished job's exchange
    bool stop = false;       // the queue is gone: the worker drops its job and ends
    unique_fd wake_r, wake_w;  // one byte per finished exchange
};

// A job waiting for its delay.
struct delayed_job {
    api_queue *q;
    std::unique_ptr<api_job> job;
    event *timer;
    std::list<delayed_job>::iterator self;
};

}  // namespace

struct api_queue {
    ctrl_context *ctx;
    event_base *base;
    size_t max_requests;
    api_answer_hook on_answer;
    void *hook_arg;
    std::shared_ptr<api_worker> worker;
    event *wake_ev;
    std::deque<std::unique_ptr<api_job>> jobs;  // jobs[0] is the one whose turn it is
    bool running;        // jobs[0] is between its first and last step
    bool exchanging;     // jobs[0] is with the worker
    std::list<delayed_job> later;
    unsigned refused;    // since the last report
    time_t refused_logged;
};

void run_cloud_call(cloud_call *call)
{
    https_set_thread_timeout(call->timeout_sec > 0 ? call->timeout_sec : CLOUD_CALL_TIMEOUT_SEC);
    https_rsp_guard g;
    call->rc = call->get ? https_sync_get(call->url.c_str(), nullptr, &g.rsp)
                         : https_sync_post(call->url.c_str(), call->body.data(), call->body.size(), &g.rsp);
    call->http_code = g.rsp.http_code;
    call->reply.assign(g.text());
}

namespace {

void *worker_thread(void *arg)
{
    std::shared_ptr<api_worker> w(std::move(*static_cast<std::shared_ptr<api_worker> *>(arg)));
    delete static_cast<std::shared_ptr<api_worker> *>(arg);
    for (;;) {
        api_job *job;
        {
            std::unique_lock lock(w->mu);
            w->wake.wait(lock, [&] { return w->stop || (w->job && !w->done); });
            if (w->stop) return nullptr;
            job = w->job;
        }
        job->exchange();
        {
            std::lock_guard lock(w->mu);
            if (w->stop) {
                // handed over by api_queue_free: the worker is its owner now
                delete job;
                return nullptr;
            }
            w->done = true;
        }
        char b = 1;
        while (write(w->wake_w.get(), &b, 1) < 0 && errno == EINTR) {
        }
    }
}

bool answers_request(const api_job &job) { return job.req != nullptr; }

size_t waiting_requests(const api_queue *q)
{
    size_t n = 0;
    for (const auto &j : q->jobs) n += answers_request(*j) ? 1 : 0;
    return n;
}

void run_turns(api_queue *q);

// Runs the current job's next step; false when it has ended.
bool advance(api_queue *q)
{
    api_job *job = q->jobs.front().get();
    if (!job->step(q->ctx)) return false;
    std::lock_guard lock(q->worker->mu);
    q->worker->job = job;
    q->worker->done = false;
    q->exchanging = true;
    q->worker->wake.notify_one();
    return true;
}

// Starts jobs until one waits for an exchange or none is left.
void run_turns(api_queue *q)
{
    while (!q->jobs.empty() && !q->exchanging) {
        q->running = true;
        if (advance(q)) return;
        q->running = false;
        q->jobs.pop_front();
    }
}

void wake_cb(evutil_socket_t fd, short, void *arg) noexcept
{
    auto *q = static_cast<api_queue *>(arg);
    char buf[64];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    {
        std::lock_guard lock(q->worker->mu);
        if (!q->exchanging || !q->worker->done) return;
        q->worker->job = nullptr;
        q->worker->done = false;
    }
    q->exchanging = false;
    if (!advance(q)) {
        q->running = false;
        q->jobs.pop_front();
    }
    run_turns(q);
}

void later_cb(evutil_socket_t, short, void *arg) noexcept
{
    auto *d = static_cast<delayed_job *>(arg);
    api_queue *q = d->q;
    std::unique_ptr<api_job> job = std::move(d->job);
    event_free(d->timer);
    q->later.erase(d->self);
    (void)api_queue_push(q->ctx, std::move(job));
}

}  // namespace

api_queue *api_queue_new(event_base *base, ctrl_context *ctx, size_t max_requests,
                         api_answer_hook on_answer, void *hook_arg)
{
    auto w = std::make_shared<api_worker>();
    int fds[2];
    if (pipe(fds) != 0) {
        LOG_E("[httpd] create the cloud queue's pipe failed: %s.", strerror(errno));
        return nullptr;
    }
    w->wake_r.reset(fds[0]);
    w->wake_w.reset(fds[1]);
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::unique_ptr<api_queue> q(new api_queue{});
    q->ctx = ctx;
    q->base = base;
    q->max_requests = max_requests ? max_requests : 1;
    q->on_answer = on_answer;
    q->hook_arg = hook_arg;
    q->worker = w;
    q->wake_ev = event_new(base, w->wake_r.get(), EV_READ | EV_PERSIST, wake_cb, q.get());
    if (!q->wake_ev || event_add(q->wake_ev, nullptr) != 0) {
        LOG_E("[httpd] create the cloud queue's event failed!");
        if (q->wake_ev) event_free(q->wake_ev);
        return nullptr;
    }
    auto *arg = new std::shared_ptr<api_worker>(w);
    pthread_t tid;
    int err = pthread_create(&tid, nullptr, worker_thread, arg);
    if (err != 0) {
        delete arg;
        LOG_E("[httpd] create the cloud exchange pthread failed: %s.", strerror(err));
        event_free(q->wake_ev);
        return nullptr;
    }
    pthread_detach(tid);
    return q.release();
}

void api_queue_free(api_queue *q)
{
    if (!q) return;
    event_free(q->wake_ev);
    for (delayed_job &d : q->later) event_free(d.timer);
    q->later.clear();
    {
        std::lock_guard lock(q->worker->mu);
        q->worker->stop = true;
        // a job still in its exchange is the worker's to drop
        if (q->exchanging && !q->worker->done) (void)q->jobs.front().release();
        q->worker->wake.notify_one();
    }
    // the requests are gone with the server: nothing may answer them
    for (auto &j : q->jobs)
        if (j) j->req = nullptr;
    delete q;
}

bool api_queue_push(ctrl_context *ctx, std::unique_ptr<api_job> job)
{
    api_queue *q = ctx->api_jobs;
    if (!q) {
        while (job->step(ctx)) job->exchange();
        return true;
    }
    if (answers_request(*job) && waiting_requests(q) >= q->max_requests) {
        ++q->refused;
        time_t now = time(nullptr);
        if (now - q->refused_logged >= 10) {
            LOG_W("[httpd] %zu requests wait for the cloud, %u refused.", q->max_requests, q->refused);
            q->refused = 0;
            q->refused_logged = now;
        }
        return false;
    }
    job->queue = q;
    q->jobs.push_back(std::move(job));
    if (!q->running) run_turns(q);
    return true;
}

void api_queue_push_later(ctrl_context *ctx, std::unique_ptr<api_job> job, uint32_t delay_ms)
{
    api_queue *q = ctx->api_jobs;
    if (!q) {
        LOG_E("[httpd] schedule a cloud request failed!");
        return;
    }
    delayed_job &d = q->later.emplace_back();
    d.q = q;
    d.job = std::move(job);
    d.self = std::prev(q->later.end());
    d.timer = evtimer_new(q->base, later_cb, &d);
    timeval tv{static_cast<time_t>(delay_ms / 1000), static_cast<suseconds_t>(delay_ms % 1000) * 1000};
    if (!d.timer || evtimer_add(d.timer, &tv) != 0) {
        LOG_E("[httpd] schedule a cloud request failed!");
        if (d.timer) event_free(d.timer);
        q->later.erase(d.self);
    }
}

bool api_queue_holds(const api_queue *q, const evhttp_request *req)
{
    if (!q || !req) return false;
    for (const auto &j : q->jobs)
        if (j->req == req) return true;
    return false;
}

void api_queue_forget(api_queue *q, evhttp_request *req)
{
    if (!q || !req) return;
    for (auto &j : q->jobs) {
        if (j->req != req) continue;
        j->req = nullptr;
        // a failed connection lets go of its unanswered request before it
        // is freed; one freed by the server takes its request along
        if (!evhttp_request_get_connection(req)) evhttp_request_free(req);
        return;
    }
}

size_t api_queue_length(const api_queue *q) { return q ? q->jobs.size() : 0; }

uint8_t api_job_reply(api_job *job, json_object *reply, uint8_t rc, const route_texts &texts)
{
    evhttp_request *req = job->req;
    job->req = nullptr;
    if (req && job->queue && job->queue->on_answer) job->queue->on_answer(job->queue->hook_arg, req);
    if (!reply) return rc;
    if (!req) LOG_D("[httpd] the client has gone, its answer is dropped.");
    return send_route_reply(req, reply, rc, texts);
}
