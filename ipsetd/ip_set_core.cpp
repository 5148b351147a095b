#include "ipsetd/ip_set_core.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "ipsetd/ip_set_hash_net.h"
#include "ipsetd/ip_set_hash_netport.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxTypes = 8;
constexpr int kSeedReadTries = 18;
constexpr uint32_t kGolden = 0x9e3779b9u;

// The process-wide registry; only the service thread touches it.
struct IP_SET_REGISTRY {
    const ip_set_type *pTypes[kMaxTypes];
    uint8_t ucTypes;
    ip_set *pSets[IP_SET_MAX_SETS];  // creation order, oldest first
    uint16_t ip_sets;
    uint16_t usMaxSets = IP_SET_MAX_SETS;
};

IP_SET_REGISTRY g_reg;

// Random device for seeds; opened on first use and kept.
int g_rand_fd = -1;
bool g_rand_inited = false;

size_t name_len(const char *name) { return name ? strnlen(name, IP_SET_NAME_LEN) : 0; }

int find_index(const char *name)
{
    for (uint16_t i = 0; i < g_reg.ip_sets; i++)
        if (strncmp(g_reg.pSets[i]->szName, name, IP_SET_NAME_LEN) == 0) return i;
    return -1;
}

ip_set *find_set(const char *name)
{
    int i = find_index(name);
    return i < 0 ? nullptr : g_reg.pSets[i];
}

const ip_set_type *find_type(uint8_t id)
{
    for (uint8_t i = 0; i < g_reg.ucTypes; i++)
        if (g_reg.pTypes[i]->type_id == id) return g_reg.pTypes[i];
    return nullptr;
}

void release_set(ip_set *set)
{
    if (!set) return;
    if (set->pChains) {
        ip_set_hash_flush(set);
        free(set->pChains);
    }
    free(set);
}

// Unlinks set i, lets its type release the elements and frees it.
uint8_t destroy_at(int i)
{
    ip_set *set = g_reg.pSets[i];
    memmove(&g_reg.pSets[i], &g_reg.pSets[i + 1],
            (g_reg.ip_sets - i - 1) * sizeof g_reg.pSets[0]);
    g_reg.ip_sets--;
    g_reg.pSets[g_reg.ip_sets] = nullptr;
    uint8_t rc = set->pType->ops.destroy(set);
    release_set(set);
    return rc;
}

void record_prefix(uint8_t *list, uint8_t n)
{
    size_t i = 0;
    while (list[i] && list[i] > n) i++;
    if (list[i] == n) return;
    size_t count = i;
    while (list[count]) count++;
    if (count >= IP_SET_MAX_PREFIXES) return;  // cannot happen: only 1..32 occur
    memmove(list + i + 1, list + i, count - i + 1);
    list[i] = n;
}

// Takes val; false (and val released) when it could not be added.
bool json_add(json_object *obj, const char *key, json_object *val)
{
    if (!val) return false;
    if (json_object_object_add(obj, key, val) != 0) {
        json_object_put(val);
        return false;
    }
    return true;
}

// Appends the set's object to sets; a set whose objects cannot be built
// is left out.
void list_one(const ip_set *set, json_object *sets)
{
    json_ptr obj(json_object_new_object());
    json_ptr entries(json_object_new_array());
    if (!obj || !entries) return;
    set->pType->ops.list(set, entries.get());
    if (!json_add(obj.get(), "sets_name", json_object_new_string(set->szName)) ||
        !json_add(obj.get(), "set_entrys", json_object_new_int64(set->uiElements)) ||
        !json_add(obj.get(), "entry", entries.release()))
        return;
    if (json_object_array_add(sets, obj.get()) == 0) obj.release();
}

}  // namespace

uint32_t ip_set_hash_bucket(uint32_t ip, uint32_t seed)
{
    uint32_t x = ip + kGolden, y = kGolden, z = seed;
    x -= y; x -= z; x ^= z >> 13;
    y -= z; y -= x; y ^= x << 8;
    z -= x; z -= y; z ^= y >> 13;
    x -= y; x -= z; x ^= z >> 12;
    y -= z; y -= x; y ^= x << 16;
    z -= x; z -= y; z ^= y >> 5;
    x -= y; x -= z; x ^= z >> 3;
    y -= z; y -= x; y ^= x << 10;
    z -= x; z -= y; z ^= y >> 15;
    return (z * 0x9e370001u) >> 21;
}

uint32_t ip_set_hash_seed()
{
    timeval tv{};
    if (!g_rand_inited) {
        g_rand_inited = true;
        g_rand_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (g_rand_fd < 0) g_rand_fd = open("/dev/random", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        gettimeofday(&tv, nullptr);
        srand((static_cast<unsigned>(getpid()) << 16) ^ getuid() ^
              static_cast<unsigned>(tv.tv_sec) ^ static_cast<unsigned>(tv.tv_usec));
    }
    gettimeofday(&tv, nullptr);
    for (long n = (tv.tv_sec ^ tv.tv_usec) & 31; n > 0; n--) (void)rand();
    uint8_t b[4] = {};
    if (g_rand_fd >= 0) {
        size_t got = 0;
        for (int fails = 0; got < sizeof b && fails < kSeedReadTries;) {
            ssize_t r = read(g_rand_fd, b + got, sizeof b - got);
            if (r <= 0) {
                fails++;
                continue;
            }
            fails = 0;
            got += static_cast<size_t>(r);
        }
    }
    for (auto &x : b) x = static_cast<uint8_t>(x ^ (rand() >> 7));
    uint32_t seed;
    memcpy(&seed, b, sizeof seed);
    return seed;
}

uint8_t ip_set_next_block(uint32_t from, uint32_t to, uint32_t *last)
{
    for (uint8_t i = 1; i <= 31; i++) {
        uint32_t end = from | ~ip_set_mask(i);
        if ((from & ip_set_mask(i)) == from && ip_set_range_open(end, to)) {
            *last = end;
            return i;
        }
    }
    *last = from;
    return 32;
}

uint8_t ip_set_hash_insert(ip_set *set, uint64_t key)
{
    // A set holds at most its maximum; the check precedes the lookup, so a
    // full set refuses even an element it already has.
    if (set->uiElements >= set->uiMaxElements) return IP_SET_RC_FULL;
    IP_SET_CHAIN &c = set->pChains[ip_set_hash_bucket(ip_set_key_ip(key), set->uiSeed)];
    for (uint32_t i = 0; i < c.uiCount; i++)
        if (c.puiElems[i] == key) return IP_SET_RC_ELEM_EXISTS;
    if (c.uiCount == c.uiCap) {
        uint32_t cap = c.uiCap ? c.uiCap * 2 : 4;
        auto *p = static_cast<uint64_t *>(realloc(c.puiElems, cap * sizeof(uint64_t)));
        if (!p) return IP_SET_RC_ELEM_NOMEM;
        c.puiElems = p;
        c.uiCap = cap;
    }
    c.puiElems[c.uiCount++] = key;
    set->uiElements++;
    record_prefix(set->ucPrefix, ip_set_key_cidr(key));
    return IP_SET_RC_OK;
}

bool ip_set_hash_probe(const ip_set *set, uint32_t ip, uint64_t tag)
{
    for (const uint8_t *p = set->ucPrefix; *p; p++) {
        uint32_t a = ip & ip_set_mask(*p);
        uint64_t key = (uint64_t{a} << 32) | tag | *p;
        const IP_SET_CHAIN &c = set->pChains[ip_set_hash_bucket(a, set->uiSeed)];
        for (uint32_t i = 0; i < c.uiCount; i++)
            if (c.puiElems[i] == key) return true;
    }
    return false;
}

bool ip_set_hash_remove(ip_set *set, uint64_t key)
{
    IP_SET_CHAIN &c = set->pChains[ip_set_hash_bucket(ip_set_key_ip(key), set->uiSeed)];
    for (uint32_t i = 0; i < c.uiCount; i++) {
        if (c.puiElems[i] != key) continue;
        memmove(&c.puiElems[i], &c.puiElems[i + 1], (c.uiCount - i - 1) * sizeof key);
        c.uiCount--;
        set->uiElements--;
        if (c.uiCount == 0) {
            free(c.puiElems);
            c = IP_SET_CHAIN{};
        }
        return true;
    }
    return false;
}

void ip_set_hash_flush(ip_set *set)
{
    for (uint32_t b = 0; b < IP_SET_HASH_CHAINS; b++) {
        IP_SET_CHAIN &c = set->pChains[b];
        free(c.puiElems);
        c = IP_SET_CHAIN{};
    }
    set->uiElements = 0;
    memset(set->ucPrefix, 0, sizeof set->ucPrefix);
}

uint8_t ip_set_type_register(const ip_set_type *type)
{
    if (type->protocol_version != IP_SET_PROTOCOL_VERSION) {
        LOG_E("ip_set type %s revision %u:%u uses wrong protocol version\n", type->name,
              type->protocol_version, IP_SET_PROTOCOL_VERSION);
        return IP_SET_RC_PROTO_VER;
    }
    if (find_type(type->type_id) || g_reg.ucTypes >= kMaxTypes) {
        LOG_E("ip_set type %s already registered!\n", type->name);
        return IP_SET_RC_TYPE_EXISTS;
    }
    g_reg.pTypes[g_reg.ucTypes++] = type;
    LOG_D("type %s registered.\n", type->name);
    return IP_SET_RC_OK;
}

void ip_set_type_unregister(const ip_set_type *type)
{
    for (uint8_t i = 0; i < g_reg.ucTypes; i++) {
        if (g_reg.pTypes[i]->type_id != type->type_id) continue;
        memmove(&g_reg.pTypes[i], &g_reg.pTypes[i + 1],
                (g_reg.ucTypes - i - 1) * sizeof g_reg.pTypes[0]);
        g_reg.ucTypes--;
        LOG_D("type %s unregistered.\n", type->name);
        return;
    }
    LOG_E("ip_set type %d not registered\n", type->type_id);
}

uint8_t ip_set_core_init()
{
    uint8_t rc = ip_set_type_register(&ip_set_hash_netport_type);
    uint8_t rc2 = ip_set_type_register(&ip_set_hash_net_type);
    return rc ? rc : rc2;
}

uint8_t ip_set_create(uint8_t type_id, const char *name, uint32_t max_elements)
{
    size_t len = name_len(name);
    if (type_id == 0 || type_id > 2 || len == 0 || len >= IP_SET_NAME_LEN)
        return IP_SET_RC_INVALID;
    if (find_set(name)) {
        LOG_E("[ip_set_create] Set cannot be created: set with the same name already exists");
        return IP_SET_RC_SET_EXISTS;
    }
    if (g_reg.ip_sets >= g_reg.usMaxSets) {
        LOG_E("[ip_set_create] Set cannot be created: reach the max sets %d", g_reg.usMaxSets);
        return IP_SET_RC_MAX_SETS;
    }
    auto *set = static_cast<ip_set *>(calloc(1, sizeof(ip_set)));
    if (!set) {
        LOG_E("[ip_set_create] Set cannot be malloc");
        return IP_SET_RC_SET_NOMEM;
    }
    memcpy(set->szName, name, len);
    set->uiMaxElements = max_elements < IP_SET_MIN_ELEM   ? IP_SET_MIN_ELEM
                         : max_elements > IP_SET_MAX_ELEM ? IP_SET_MAX_ELEM
                                                          : max_elements;
    set->pChains = static_cast<IP_SET_CHAIN *>(calloc(IP_SET_HASH_CHAINS, sizeof(IP_SET_CHAIN)));
    if (!set->pChains) {
        LOG_E("[ip_set_create] Set init fail ,error code:%d", IP_SET_RC_SET_NOMEM);
        release_set(set);
        return IP_SET_RC_SET_NOMEM;
    }
    set->uiSeed = ip_set_hash_seed();
    set->pType = find_type(type_id);
    if (!set->pType) {
        LOG_E("[ip_set_create] not find set type !!!");
        release_set(set);
        return IP_SET_RC_TYPE_UNKNOWN;
    }
    uint8_t rc = set->pType->ops.create(set);
    if (rc != IP_SET_RC_OK) {
        LOG_E("[ip_set_create] create set %s type:%s fail ", set->szName, set->pType->name);
        release_set(set);
        return rc;
    }
    g_reg.pSets[g_reg.ip_sets++] = set;
    LOG_D("[ip_set_create] create set %s type:%s set_max_elment:%d success ", set->szName,
          set->pType->name, static_cast<int>(set->uiMaxElements));
    return IP_SET_RC_OK;
}

uint8_t ip_set_destroy(const char *name)
{
    if (name_len(name) == 0) {
        uint8_t rc = IP_SET_RC_OK;
        while (g_reg.ip_sets > 0) rc |= destroy_at(0);
        return rc;
    }
    int i = find_index(name);
    if (i < 0) return IP_SET_RC_NO_SET;
    return destroy_at(i);
}

uint8_t ip_set_add(const char *name, uint8_t proto, uint32_t ip, uint8_t cidr, uint16_t port)
{
    if (name_len(name) == 0) return IP_SET_RC_INVALID;
    ip_set *set = find_set(name);
    if (!set) {
        LOG_E("set :%.32s not exist", name);
        return IP_SET_RC_NO_SET;
    }
    uint8_t rc = set->pType->ops.add(set, proto, ip, cidr, port);
    if (rc == IP_SET_RC_OK) {
        LOG_D("add element to set %s success ", set->szName);
        return IP_SET_RC_OK;
    }
    if (rc == IP_SET_RC_ELEM_EXISTS) {
        LOG_D("element has already existed in set %s", set->szName);
        return IP_SET_RC_OK;
    }
    LOG_E("add element to set %s fail, ret = %u ", set->szName, rc);
    return rc;
}

uint8_t ip_set_test(const char *name, uint8_t proto, uint32_t ip, uint8_t cidr, uint16_t port)
{
    if (name_len(name) == 0) return IP_SET_RC_INVALID;
    const ip_set *set = find_set(name);
    if (!set) {
        LOG_E("set :%.32s not exist", name);
        return IP_SET_RC_NO_SET;
    }
    return set->pType->ops.test(set, proto, ip, cidr, port);
}

uint8_t ip_set_del(const char *name, uint8_t proto, uint32_t ip, uint8_t cidr, uint16_t port)
{
    if (name_len(name) == 0) return IP_SET_RC_INVALID;
    ip_set *set = find_set(name);
    if (!set) {
        LOG_E("set :%.32s not exist", name);
        return IP_SET_RC_NO_SET;
    }
    return set->pType->ops.del(set, proto, ip, cidr, port);
}

uint8_t ip_set_flush(const char *name)
{
    if (name_len(name) == 0) {
        uint8_t rc = IP_SET_RC_OK;
        for (uint16_t i = 0; i < g_reg.ip_sets; i++)
            rc |= g_reg.pSets[i]->pType->ops.flush(g_reg.pSets[i]);
        return rc;
    }
    ip_set *set = find_set(name);
    if (!set) {
        LOG_E("[ip_set_flush] Set %.32s not exists", name);
        return IP_SET_RC_NO_SET;
    }
    return set->pType->ops.flush(set);
}

uint8_t ip_set_list(const char *name, json_object *out)
{
    if (!out) return IP_SET_RC_INVALID;
    const ip_set *only = nullptr;
    if (name_len(name) != 0) {
        only = find_set(name);
        if (!only) {
            LOG_E("[ip_set_list] Set %.32s not exists", name);
            return IP_SET_RC_NO_SET;
        }
    }
    json_ptr sets(json_object_new_array());
    if (!sets) return IP_SET_RC_LIST_NOMEM;
    int64_t counted = 0;
    if (only) {
        counted = 1;
        list_one(only, sets.get());
    } else {
        for (uint16_t i = 0; i < g_reg.ip_sets; i++, counted++)
            list_one(g_reg.pSets[i], sets.get());
    }
    if (!json_add(out, "sets_num", json_object_new_int64(counted)) ||
        !json_add(out, "ip_sets", json_object_new_int(g_reg.ip_sets)) ||
        !json_add(out, "sets", sets.release()))
        return IP_SET_RC_LIST_NOMEM;
    return IP_SET_RC_OK;
}

const ip_set *ip_set_find(const char *name) { return name_len(name) ? find_set(name) : nullptr; }

uint16_t ip_set_count() { return g_reg.ip_sets; }
