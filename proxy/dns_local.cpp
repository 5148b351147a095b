#include "proxy/dns_local.h"

#include <cstring>

namespace {

// Offsets are 16-bit with 0xffff reserved, so a larger buffer is used
// only up to this size.
constexpr size_t PKT_SIZE_CAP = sizeof(DNS_PKT_HDR) + 0xffff;

constexpr size_t MAX_LABEL = 63;
constexpr size_t MAX_WIRE_NAME = 255;

DNS_PKT_HDR *pkt_hdr(void *pkt) { return static_cast<DNS_PKT_HDR *>(pkt); }
const DNS_PKT_HDR *pkt_hdr(const void *pkt) { return static_cast<const DNS_PKT_HDR *>(pkt); }

uint8_t *pkt_area(void *pkt) { return static_cast<uint8_t *>(pkt) + sizeof(DNS_PKT_HDR); }
const uint8_t *pkt_area(const void *pkt)
{
    return static_cast<const uint8_t *>(pkt) + sizeof(DNS_PKT_HDR);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// Decodes one character of a presentation-format name at name[i]
// ("\X" and "\DDD" escapes as produced by the resolver's name
// printer). Returns the number of text bytes consumed, 0 on a bad
// escape.
size_t next_char(const char *name, size_t i, uint8_t *out)
{
    if (name[i] != '\\') {
        *out = static_cast<uint8_t>(name[i]);
        return 1;
    }
    const char c1 = name[i + 1];
    if (c1 == '\0') return 0;
    if (c1 >= '0' && c1 <= '9') {
        const char c2 = name[i + 2];
        const char c3 = c2 ? name[i + 3] : '\0';
        if (c2 < '0' || c2 > '9' || c3 < '0' || c3 > '9') return 0;
        const int v = (c1 - '0') * 100 + (c2 - '0') * 10 + (c3 - '0');
        if (v > 255) return 0;
        *out = static_cast<uint8_t>(v);
        return 4;
    }
    *out = static_cast<uint8_t>(c1);
    return 2;
}

// Writes name as uncompressed labels into out (may be null to only
// measure). Returns the wire length or -1. A single trailing dot is
// accepted, "" and "." are the root.
int write_labels(const char *name, uint8_t *out, size_t out_size)
{
    size_t pos = 0;  // next output byte
    size_t i = 0;
    if (name[0] == '.' && name[1] == '\0') i = 1;
    while (name[i] != '\0') {
        const size_t len_pos = pos++;
        size_t label = 0;
        while (name[i] != '\0' && name[i] != '.') {
            uint8_t ch = 0;
            const size_t used = next_char(name, i, &ch);
            if (used == 0) return -1;
            i += used;
            // Room for this byte and at least the final zero byte.
            if (out && pos + 2 > out_size) return -1;
            if (out) out[pos] = ch;
            ++pos;
            ++label;
        }
        if (label == 0 || label > MAX_LABEL) return -1;
        if (out) out[len_pos] = static_cast<uint8_t>(label);
        if (name[i] == '.') ++i;
    }
    if (out && pos + 1 > out_size) return -1;
    if (out) out[pos] = 0;
    ++pos;
    if (pos > MAX_WIRE_NAME) return -1;
    return static_cast<int>(pos);
}

// Appends one record whose data is assembled by fill() into the
// section's chain. fill gets the data area and writes exactly len bytes.
template <typename Fill>
int append_record(void *pkt, uint8_t section, uint32_t kind, size_t len, Fill fill)
{
    DNS_PKT_HDR *h = pkt_hdr(pkt);
    if (section > DNS_SECT_ADDITIONAL || h->usCount[section] == 0xffff) return -1;
    // Capacity rule: in-use + data must not exceed size - 36 - 8.
    const size_t limit = h->uiSize - sizeof(DNS_PKT_HDR) - sizeof(DNS_RR_HDR);
    if (h->uiSize < sizeof(DNS_PKT_HDR) + sizeof(DNS_RR_HDR) || len > limit ||
        h->uiUsed > limit - len)
        return -1;

    const auto off = static_cast<uint16_t>(h->uiUsed);
    uint8_t *rec = pkt_area(pkt) + off;
    fill(rec + sizeof(DNS_RR_HDR));
    DNS_RR_HDR rh{DNS_SECTION_EMPTY, static_cast<uint16_t>(len), kind};
    memcpy(rec, &rh, sizeof rh);

    if (h->usFirst[section] == DNS_SECTION_EMPTY) {
        h->usFirst[section] = off;
    } else {
        auto *tail = reinterpret_cast<DNS_RR_HDR *>(pkt_area(pkt) + h->usLast[section]);
        tail->usNext = off;
    }
    h->usLast[section] = off;
    h->usCount[section] += 1;
    h->uiUsed += static_cast<uint32_t>(len + sizeof(DNS_RR_HDR));
    return 0;
}

// Common part of the three resource-record kinds: owner, type, class,
// TTL and data length in host order, then rdata.
int add_rr(void *pkt, uint8_t section, const char *owner, uint32_t ttl, uint32_t kind,
           const void *rdata, size_t rdlen)
{
    if (!pkt || !owner || !rdata || section < DNS_SECT_ANSWER || section > DNS_SECT_ADDITIONAL)
        return -1;
    if (dns_name_wire_len(owner) < 0) return -1;
    const size_t name_len = strlen(owner) + 1;
    const size_t len = name_len + 2 + 2 + 4 + 2 + rdlen;
    return append_record(pkt, section, kind, len, [&](uint8_t *d) {
        memcpy(d, owner, name_len);
        d += name_len;
        const uint16_t type = static_cast<uint16_t>(kind);
        const uint16_t cls = 1;
        const auto rdl = static_cast<uint16_t>(rdlen);
        memcpy(d, &type, 2);
        memcpy(d + 2, &cls, 2);
        memcpy(d + 4, &ttl, 4);
        memcpy(d + 8, &rdl, 2);
        memcpy(d + 10, rdata, rdlen);
    });
}

// Output cursor for the encoder.
struct writer {
    uint8_t *out;
    size_t size;
    size_t pos;

    bool room(size_t n) const { return size - pos >= n; }
    bool name(const char *n)
    {
        const int w = write_labels(n, out + pos, size - pos);
        if (w < 0) return false;
        pos += static_cast<size_t>(w);
        return true;
    }
    bool u16(uint16_t v)
    {
        if (!room(2)) return false;
        put16(out + pos, v);
        pos += 2;
        return true;
    }
    bool u32(uint32_t v)
    {
        if (!room(4)) return false;
        put32(out + pos, v);
        pos += 4;
        return true;
    }
    bool bytes(const uint8_t *p, size_t n)
    {
        if (!room(n)) return false;
        memcpy(out + pos, p, n);
        pos += n;
        return true;
    }
};

// Writes one stored resource record; false when out of room.
bool encode_rr(writer &w, const DNS_RR_HDR &rh, const uint8_t *data)
{
    if (rh.uiKind != DNS_KIND_A && rh.uiKind != DNS_KIND_AAAA && rh.uiKind != DNS_KIND_CNAME)
        return true;
    const char *owner = reinterpret_cast<const char *>(data);
    const size_t name_len = strnlen(owner, rh.usLen) + 1;
    if (name_len + 10 > rh.usLen) return false;  // cannot happen for records we stored
    const uint8_t *f = data + name_len;
    uint16_t type, cls, rdlen;
    uint32_t ttl;
    memcpy(&type, f, 2);
    memcpy(&cls, f + 2, 2);
    memcpy(&ttl, f + 4, 4);
    memcpy(&rdlen, f + 8, 2);
    const uint8_t *rdata = f + 10;

    if (!w.name(owner) || !w.u16(type) || !w.u16(cls) || !w.u32(ttl)) return false;
    if (rh.uiKind == DNS_KIND_CNAME) {
        // The data length is that of the target as written: for a plain
        // name its stored length (with NUL) plus one.
        const size_t len_pos = w.pos;
        if (!w.u16(0)) return false;
        const size_t start = w.pos;
        if (!w.name(reinterpret_cast<const char *>(rdata))) return false;
        put16(w.out + len_pos, static_cast<uint16_t>(w.pos - start));
        return true;
    }
    return w.u16(rdlen) && w.bytes(rdata, rdlen);
}

}  // namespace

int dns_name_wire_len(const char *name)
{
    if (!name) return -1;
    return write_labels(name, nullptr, 0);
}

int dns_msg_init(void *buf, size_t size, const uint8_t *hdr)
{
    if (!buf || !hdr || size < sizeof(DNS_PKT_HDR)) return -1;
    memset(buf, 0, size);
    DNS_PKT_HDR *h = pkt_hdr(buf);
    h->usId = static_cast<uint16_t>(hdr[0] << 8 | hdr[1]);
    const uint8_t f1 = hdr[2];
    const uint8_t f2 = hdr[3];
    h->ucQr = f1 >> 7;
    h->ucOpcode = (f1 >> 3) & 0x0f;
    h->ucAa = (f1 >> 2) & 1;
    h->ucTc = (f1 >> 1) & 1;
    h->ucRd = f1 & 1;
    h->ucRa = f2 >> 7;
    h->ucRcode = f2 & 0x0f;
    for (int s = 0; s < 4; ++s) {
        h->usFirst[s] = DNS_SECTION_EMPTY;
        h->usLast[s] = DNS_SECTION_EMPTY;
    }
    h->uiSize = static_cast<uint32_t>(size > PKT_SIZE_CAP ? PKT_SIZE_CAP : size);
    return 0;
}

int dns_msg_add_question(void *pkt, const char *name, uint16_t type, uint16_t cls)
{
    if (!pkt || !name || dns_name_wire_len(name) < 0) return -1;
    const size_t name_len = strlen(name) + 1;
    return append_record(pkt, DNS_SECT_QUESTION, DNS_KIND_CNAME, name_len + 4, [&](uint8_t *d) {
        memcpy(d, name, name_len);
        memcpy(d + name_len, &type, 2);
        memcpy(d + name_len + 2, &cls, 2);
    });
}

int dns_msg_add_a(void *pkt, uint8_t section, const char *owner, uint32_t ttl,
                  const uint8_t *addr4)
{
    return add_rr(pkt, section, owner, ttl, DNS_KIND_A, addr4, 4);
}

int dns_msg_add_aaaa(void *pkt, uint8_t section, const char *owner, uint32_t ttl,
                     const uint8_t *addr16)
{
    return add_rr(pkt, section, owner, ttl, DNS_KIND_AAAA, addr16, 16);
}

int dns_msg_add_cname(void *pkt, uint8_t section, const char *owner, uint32_t ttl,
                      const char *target)
{
    if (!target) return -1;
    const size_t tlen = strnlen(target, DNS_CNAME_TARGET_MAX) + 1;
    if (tlen > DNS_CNAME_TARGET_MAX || dns_name_wire_len(target) < 0) return -1;
    return add_rr(pkt, section, owner, ttl, DNS_KIND_CNAME, target, tlen);
}

int dns_msg_encode(uint8_t *out, size_t out_size, const void *pkt)
{
    if (!out || !pkt) return -1;
    const DNS_PKT_HDR *h = pkt_hdr(pkt);
    writer w{out, out_size, 0};
    if (!w.room(DNS_HDR_LEN)) return -1;
    const uint16_t flags = static_cast<uint16_t>(h->ucQr << 15 | h->ucOpcode << 11 |
                                                 h->ucAa << 10 | h->ucTc << 9 | h->ucRd << 8 |
                                                 h->ucRa << 7 | h->ucRcode);
    put16(out, h->usId);
    put16(out + 2, flags);
    for (int s = 0; s < 4; ++s) put16(out + 4 + 2 * s, h->usCount[s]);
    w.pos = DNS_HDR_LEN;

    const uint8_t *area = pkt_area(pkt);
    for (int s = 0; s < 4; ++s) {
        uint16_t n = 0;
        for (uint16_t off = h->usFirst[s]; off != DNS_SECTION_EMPTY;) {
            DNS_RR_HDR rh;
            memcpy(&rh, area + off, sizeof rh);
            const uint8_t *data = area + off + sizeof rh;
            if (s == DNS_SECT_QUESTION) {
                const char *name = reinterpret_cast<const char *>(data);
                const size_t name_len = strnlen(name, rh.usLen) + 1;
                uint16_t type, cls;
                memcpy(&type, data + name_len, 2);
                memcpy(&cls, data + name_len + 2, 2);
                if (!w.name(name) || !w.u16(type) || !w.u16(cls)) return -1;
            } else if (!encode_rr(w, rh, data)) {
                return -1;
            }
            ++n;
            off = rh.usNext;
        }
        put16(out + 4 + 2 * s, n);
    }
    return static_cast<int>(w.pos);
}
