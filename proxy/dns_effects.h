// What a DNS answer of an accelerated device causes outside the rule
// store. The addresses go into the sets of the name's rule at once, on
// the thread that forwards the answer, so they are there before the
// device can use them. Everything slow (resolving a download host's
// accelerating server, its CN2 / CDN entry, the firewall rule of a new
// CDN entry) is queued to one worker thread, so a flood of answers for
// download hosts never holds up the other UDP replies.
//
// The queue is bounded (DNS_EFFECT_QUEUE_MAX jobs). A job equal to one
// still queued is not queued again; a job that finds the queue full is
// dropped, the drops logged at most once per DNS_EFFECT_DROP_LOG_MS (a
// later answer of the same host queues it again). The worker starts with
// the first job and is stopped and joined when the domain configuration
// is cleared (the store's clear hook) and at process exit; queued jobs
// are dropped then, and a job derived from rules that were cleared
// meanwhile writes nothing (the store's domain epoch). A clear waits at
// most DNS_EFFECT_STOP_WAIT_MS for the job in flight (a resolve against
// a dead resolver takes its full time-out); a worker still in it ends
// after it and is joined by the next post, stop or the exit.
//
// Layer: effects over the store. Includes the store, the set client, the
// download redirection and the context; never the threads.
#pragma once

#include "proxy/rule_store.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t DNS_EFFECT_QUEUE_MAX = 128;
inline constexpr unsigned DNS_EFFECT_DROP_LOG_MS = 10000;
inline constexpr unsigned DNS_EFFECT_STOP_WAIT_MS = 1000;

// ---- the answer path (UDP response thread) ----------------------------

// One answered IPv4 address (host order) of name: into the sets of the
// name's rule now; the CN2 / CDN entries of a listed download host of
// that name are queued. Nothing before the session is configured. 0, or
// 1 on a failed set write.
[[nodiscard]] uint8_t proc_dns_answer_addr(const char *name, uint32_t ip);
[[nodiscard]] uint8_t write_net_to_ipset_v4(const ACC_CFG_INFO &cfg, const GAME_CFG_INFO &rule,
                                            uint32_t ip);
[[nodiscard]] uint8_t write_net_port_to_ipset_v4(const ACC_CFG_INFO &cfg,
                                                 const GAME_CFG_INFO &rule, uint32_t ip);

// ---- the queued work ----------------------------------------------------

// One download host seen in an answer: entry dl of the download list,
// answered with dl_ip (host order), in the domain epoch ulEpoch.
struct DNS_DOWNLOAD_JOB {
    DOWNLOAD_CFG_INFO dl;
    uint32_t uiDownloadIp;
    uint64_t ulEpoch;
};

enum dns_effect_post : uint8_t {
    DNS_EFFECT_QUEUED = 0,
    DNS_EFFECT_COALESCED = 1,  // an equal job is already queued
    DNS_EFFECT_DROPPED = 2,    // queue full, rules cleared since, or no thread
};
// Never waits for the work: takes the queue's lock for a copy (and, for
// the first job after a stop, to start the worker).
dns_effect_post post_download_job(const DNS_DOWNLOAD_JOB &job);

// The job itself, on the calling thread: resolve the accelerating
// server, enter the CN2 or CDN entry (only while job.ulEpoch lasts), and
// install the redirection of a new CDN entry. 0, or 1 when the server
// could not be resolved or the configuration was cleared meanwhile.
uint8_t run_download_job(const DNS_DOWNLOAD_JOB &job);

// Numbers in host order. Insert or replace the CDN entry; a new entry
// gets its redirection for each accelerated device. Returns 0.
uint8_t add_download_cdn_cfg(const char *dl_domain, uint32_t dl_ip, uint16_t dl_port,
                             const char *acc_domain, uint32_t acc_ip, uint16_t acc_port);

// IPv4 address (host order) of a host name by the system resolver. 0 and
// *addr set, or 1 when it cannot be resolved to an IPv4 address.
[[nodiscard]] uint8_t name_to_addr(const char *name, uint32_t *addr);

// ---- the worker ----------------------------------------------------------

// Drops the queued jobs, stops the worker and joins it; returns at once
// when none runs. Waits at most DNS_EFFECT_STOP_WAIT_MS for the job in
// flight (one resolve, one firewall command). Not from the worker itself.
void stop_dns_effects();

// Counters since start; the work is idle when ulAccepted == ulDone +
// ulDiscarded.
struct DNS_EFFECT_STATS {
    bool bRunning;         // a worker thread runs (its body has not ended)
    size_t uiQueued;       // jobs waiting
    uint64_t ulAccepted;   // jobs queued by post_download_job
    uint64_t ulDone;       // jobs the worker ran (also those it found stale)
    uint64_t ulDiscarded;  // queued jobs dropped by a stop
    uint64_t ulDropped;    // jobs refused by post_download_job
    uint64_t ulCoalesced;  // jobs equal to one already queued
};
DNS_EFFECT_STATS get_dns_effect_stats();
