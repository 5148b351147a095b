// One point of the rule store's scale curves (bench/scale.sh runs one
// process per size, so each RSS figure is that size's alone).
//
//   rule_store_bench rules N      N plain domain rules
//   rule_store_bench patterns N   N "][" pattern rules
//
// Loads the rules as list messages of about the size acc-ctrl sends
// (JSON text parsed and read into the store, as the management thread
// does), then times the store calls a DNS answer makes: a hit, a miss and
// a hit whose CNAME brings a new alias. Each kind runs once over its names
// first (a pattern's first match builds the matcher's state; that is
// paid once per pattern, not per answer). Prints one line of
// "name value" pairs:
//   load_ms (thread CPU of the whole load), hit_us, miss_us, alias_us
//   (thread CPU per answer), rss_load_kb (after loading),
//   bytes_per_rule (what loading added to RSS, per rule: for patterns the
//   memory of a compiled pattern), rss_grow_kb (RSS growth over a second
//   round of every lookup kind).
#include "proxy/acc_cfg.h"
#include "proxy/rule_store.h"

#include <json-c/json.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// About what one list message of acc-ctrl's splitter carries.
constexpr size_t BATCH = 200;
constexpr int ANSWERS = 4000;

double cpu_us()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

long rss_kb()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string plain_key(size_t i)
{
    return "g" + std::to_string(i) + ".play.example";
}

std::string pattern_key(size_t i)
{
    return std::string(DOMAIN_REGEX_PREFIX) + "(^|\\.)p" + std::to_string(i) + "\\.game\\.example$";
}

// The list messages of keys: {"white":["game:area:key:0:0:[80,443]",...]}
// of at most BATCH rules each. JSON escapes the backslashes.
std::vector<std::string> list_messages(const std::vector<std::string> &keys)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < keys.size(); i += BATCH) {
        std::string m = "{\"white\":[";
        for (size_t j = i; j < keys.size() && j < i + BATCH; ++j) {
            if (j != i) m += ',';
            m += '"' + std::to_string(j) + ":1:";
            for (char c : keys[j]) {
                if (c == '\\') m += '\\';
                m += c;
            }
            m += ":0:0:[80,443]\"";
        }
        out.push_back(m + "]}");
    }
    return out;
}

// Per-answer thread CPU of fn(k), k = 0 .. ANSWERS-1, in microseconds.
template <class F>
double per_answer(F fn)
{
    const double t0 = cpu_us();
    for (int k = 0; k < ANSWERS; ++k) fn(k);
    return (cpu_us() - t0) / ANSWERS;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "rules") != 0 && std::strcmp(argv[1], "patterns") != 0)) {
        std::fprintf(stderr, "usage: %s rules|patterns N\n", argv[0]);
        return 2;
    }
    const bool patterns = std::strcmp(argv[1], "patterns") == 0;
    const size_t n = std::strtoul(argv[2], nullptr, 10);
    if (n == 0 || acc_cfg_init() != 0) return 1;

    std::vector<std::string> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = patterns ? pattern_key(i) : plain_key(i);
    const std::vector<std::string> msgs = list_messages(keys);

    // Names spread over the whole store; a hit on a pattern names one
    // of them, so the key-order scan of a plain matcher meets it on
    // average halfway.
    auto hit_name = [&](int k) {
        const size_t i = (static_cast<size_t>(k) * 7919u) % n;
        return patterns ? "www.p" + std::to_string(i) + ".game.example" : plain_key(i);
    };
    std::vector<std::string> hits(ANSWERS), misses(ANSWERS), aliases(ANSWERS);
    for (int k = 0; k < ANSWERS; ++k) {
        hits[static_cast<size_t>(k)] = hit_name(k);
        misses[static_cast<size_t>(k)] = "m" + std::to_string(k) + ".other.example";
        aliases[static_cast<size_t>(k)] = "a" + std::to_string(k) + ".edge.example";
    }

    const long rss_start = rss_kb();
    const double t0 = cpu_us();
    for (const std::string &m : msgs) {
        json_object *o = json_tokener_parse(m.c_str());
        if (!o || set_dns_cfg(o) != 0) return 1;
        json_object_put(o);
    }
    const double load_ms = (cpu_us() - t0) / 1e3;
    const long rss_load = rss_kb();
    if (get_acc_rules()->domains->size() != n) {
        std::fprintf(stderr, "%s %zu: the store holds %zu rules\n", argv[1], n,
                     get_acc_rules()->domains->size());
        return 1;
    }
    unsigned found = 0;
    GAME_CFG_INFO g{};
    auto hit = [&](int k) { found += find_domain_rule(hits[static_cast<size_t>(k)].c_str(), &g) == 0; };
    auto miss = [&](int k) { found += find_domain_rule(misses[static_cast<size_t>(k)].c_str(), &g) == 0; };
    (void)per_answer(hit);
    (void)per_answer(miss);
    const double hit_us = per_answer(hit);
    const double miss_us = per_answer(miss);
    // The alias inherits from the asked name when that is a key (plain
    // rules); for patterns the answer's name is no key, so only the
    // lookup counts there.
    const double alias_us = per_answer([&](int k) {
        const std::string &name = hits[static_cast<size_t>(k)];
        found += find_domain_rule(name.c_str(), &g) == 0;
        (void)inherit_domain_cfg(name.c_str(), aliases[static_cast<size_t>(k)].c_str());
    });
    // A second round of lookups: RSS must not grow with them.
    const long rss_before = rss_kb();
    (void)per_answer(hit);
    (void)per_answer(miss);
    (void)per_answer([&](int k) {
        hit(k);
        (void)inherit_domain_cfg(hits[static_cast<size_t>(k)].c_str(),
                                 aliases[static_cast<size_t>(k)].c_str());
    });
    const long rss_grow = rss_kb() - rss_before;
    if (found != 5u * ANSWERS) {
        std::fprintf(stderr, "%s %zu: %u of %d lookups found\n", argv[1], n, found, 5 * ANSWERS);
        return 1;
    }
    std::printf("%s %zu load_ms %.2f hit_us %.2f miss_us %.2f alias_us %.2f rss_load_kb %ld "
                "bytes_per_rule %ld rss_grow_kb %ld\n",
                argv[1], n, load_ms, hit_us, miss_us, alias_us, rss_load,
                (rss_load - rss_start) * 1024 / static_cast<long>(n), rss_grow);
    acc_cfg_destroy();
    return 0;
}
