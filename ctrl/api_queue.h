// The local API's cloud exchanges, off the HTTP server thread.
//
// A route that needs the cloud queues a job. Jobs take their turn one at
// a time, in the order they were queued: a job's steps run on the server
// thread (they read and write the session there, its only writer), and
// each exchange a step asks for runs on the one worker thread, which
// touches nothing but the job. When the exchange ends the worker wakes
// the server's event base through a pipe, and the job's next step runs
// there. Meanwhile the server answers every other route at once.
//
// The queue and its jobs belong to the server thread; the worker holds
// the job of the running exchange only, between the hand-over and its
// return (both under the worker record's mutex).
#pragma once

#include "ctrl/ctrl_context.h"
#include "ctrl/http_reply.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct event_base;
struct evhttp_request;
struct api_queue;

// Whole-exchange limit of the local API's cloud calls unless one sets its own.
inline constexpr long CLOUD_CALL_TIMEOUT_SEC = 60;

// One HTTPS exchange: what the worker sends, and what came back.
struct cloud_call {
    bool get = false;        // GET of url; otherwise POST of body
    std::string url;
    std::string body;
    long timeout_sec = 0;    // whole exchange; 0: CLOUD_CALL_TIMEOUT_SEC
    // filled by the worker
    uint8_t rc = 0;          // 0 answered (any HTTP status), otherwise the transfer failed
    long http_code = 0;
    std::string reply;
};

// Runs call on the calling thread.
void run_cloud_call(cloud_call *call);

struct api_job {
    virtual ~api_job() = default;
    // Server thread: at the job's turn (every job queued before it has
    // ended), and after each exchange it asked for. True: run exchange()
    // on the worker, then step again; false: the job has ended.
    virtual bool step(ctrl_context *ctx) = 0;
    // Worker thread: the exchange the last step asked for. Touches the
    // job's own fields only; by default runs call.
    virtual void exchange() { run_cloud_call(&call); }

    cloud_call call;
    // The request answered when the job ends; null when there is none or
    // its client has gone (the job still runs: its effects on the session
    // stand, the answer is dropped).
    evhttp_request *req = nullptr;
    api_queue *queue = nullptr;  // set when queued
};

// Called on the server thread just before a queued request is answered.
using api_answer_hook = void (*)(void *arg, evhttp_request *req);

// The queue of a server's event base, with its worker thread started.
// max_requests bounds the jobs that answer a request (waiting or
// running). Null when the pipe or the thread cannot be made (logged).
api_queue *api_queue_new(event_base *base, ctrl_context *ctx, size_t max_requests,
                         api_answer_hook on_answer, void *hook_arg);
// Ends the queue: its jobs are dropped without answers (the server's
// requests are gone by then). A running exchange ends on the worker,
// which then drops its job.
void api_queue_free(api_queue *q);

// Queues job on ctx->api_jobs; its first step runs at once when no
// other job waits. False (the job dropped, a rate-limited warning
// logged) when job answers a request and max_requests are waiting: the
// caller answers with ACC_ERR_RESOURCES. Without a queue (no server
// runs) the job runs to its end on the calling thread.
[[nodiscard]] bool api_queue_push(ctrl_context *ctx, std::unique_ptr<api_job> job);
// Queues job after delay_ms (a retry); a queue freed meanwhile drops it.
void api_queue_push_later(ctrl_context *ctx, std::unique_ptr<api_job> job, uint32_t delay_ms);

// True when req waits for its job's answer.
bool api_queue_holds(const api_queue *q, const evhttp_request *req);
// The client of req has gone (its connection is being freed): its job
// answers nobody. A request evhttp has already let go of is freed here.
void api_queue_forget(api_queue *q, evhttp_request *req);
// Jobs queued or running (tests and diagnostics).
size_t api_queue_length(const api_queue *q);

// Sends the job's reply (send_route_reply) and lets the request go; with
// the client gone only the route's log lines are written. Returns rc or 26.
uint8_t api_job_reply(api_job *job, json_object *reply, uint8_t rc, const route_texts &texts);

// A route's texts for its answer to a request the full queue refused:
// the queue has logged the refusal, the route adds no line of its own.
constexpr route_texts refused_texts(route_texts texts)
{
    texts.failed = nullptr;
    return texts;
}

// The route frame of a queued route's answer: fill as in serve_route.
template <typename Fill>
uint8_t answer_job(api_job *job, const route_texts &texts, Fill &&fill)
{
    json_ptr reply(json_object_new_object());
    std::optional<uint8_t> rc;
    if (reply) rc = fill(reply.get());
    if (!rc) {
        LOG_E("%s", texts.no_object);
        (void)api_job_reply(job, nullptr, ACC_ERR_JSON_CREATE, texts);
        return ACC_ERR_JSON_CREATE;
    }
    return api_job_reply(job, reply.get(), *rc, texts);
}
