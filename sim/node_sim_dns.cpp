// The node's DNS service: a small scripted zone with CNAME chains.
#include "sim/node_sim.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t DNS_HEADER_LEN = 12;
constexpr uint16_t DNS_FLAG_QR = 0x8000;
constexpr uint16_t DNS_FLAG_AA = 0x0400;
constexpr uint16_t DNS_FLAG_TC = 0x0200;
constexpr uint16_t DNS_FLAG_RD = 0x0100;
constexpr uint16_t DNS_FLAG_RA = 0x0080;
constexpr uint8_t DNS_RC_FORMERR = 1;
constexpr uint8_t DNS_RC_NXDOMAIN = 3;
constexpr uint8_t DNS_RC_NOTIMP = 4;
constexpr size_t DNS_MAX_NAME = 253;

std::string lower(std::string_view s)
{
    std::string r(s);
    for (char &c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    while (!r.empty() && r.back() == '.') r.pop_back();
    return r;
}

const char *type_name(uint16_t t)
{
    switch (t) {
    case DNS_T_A: return "A";
    case DNS_T_AAAA: return "AAAA";
    case DNS_T_CNAME: return "CNAME";
    default: return "?";
    }
}

void put16(std::string *o, uint16_t v)
{
    o->push_back(static_cast<char>(v >> 8));
    o->push_back(static_cast<char>(v & 0xff));
}

void put32(std::string *o, uint32_t v)
{
    put16(o, static_cast<uint16_t>(v >> 16));
    put16(o, static_cast<uint16_t>(v & 0xffff));
}

// Wire form of a dotted name; false when a label or the name is too long.
bool encode_name(std::string_view name, std::string *o)
{
    if (name.size() > DNS_MAX_NAME) return false;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        size_t len = dot - start;
        if (len == 0 || len > 63) return false;
        o->push_back(static_cast<char>(len));
        o->append(name.substr(start, len));
        start = dot + 1;
    }
    o->push_back('\0');
    return true;
}

// Reads the uncompressed question name at q[*off]; queries carry no
// compression, so a pointer is a format error here.
bool read_qname(const uint8_t *q, size_t len, size_t *off, std::string *name)
{
    std::string n;
    size_t p = *off;
    while (true) {
        if (p >= len) return false;
        uint8_t l = q[p++];
        if (l == 0) break;
        if (l > 63 || p + l > len) return false;
        if (!n.empty()) n.push_back('.');
        n.append(reinterpret_cast<const char *>(q + p), l);
        if (n.size() > DNS_MAX_NAME) return false;
        p += l;
    }
    *off = p;
    *name = n;
    return true;
}

// The records of name, or of "rest" for a name "G-A.rest" not in the zone.
const std::vector<zone_rr> *lookup(const dns_zone &zone, const std::string &name)
{
    auto it = zone.find(name);
    if (it != zone.end()) return &it->second;
    size_t dash = name.find('-'), dot = name.find('.');
    if (dash == std::string::npos || dot == std::string::npos || dash == 0 || dash > dot ||
        dot == dash + 1)
        return nullptr;
    for (size_t i = 0; i < dot; ++i)
        if (i != dash && !isdigit(static_cast<unsigned char>(name[i]))) return nullptr;
    it = zone.find(name.substr(dot + 1));
    return it == zone.end() ? nullptr : &it->second;
}

std::string value_text(const zone_rr &rr)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (rr.type == DNS_T_A) inet_ntop(AF_INET, rr.value.data(), buf, sizeof buf);
    else if (rr.type == DNS_T_AAAA) inet_ntop(AF_INET6, rr.value.data(), buf, sizeof buf);
    else return rr.value;
    return buf;
}

} // namespace

uint8_t parse_zone_text(std::string_view text, dns_zone *zone, std::string *err)
{
    dns_zone z;
    std::istringstream in{std::string(text)};
    std::string line;
    for (int lineno = 1; std::getline(in, line); ++lineno) {
        if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
        std::istringstream ls(line);
        std::string name, type, value, ttl, extra;
        if (!(ls >> name)) continue;
        auto bad = [&](const char *why) {
            *err = "zone line " + std::to_string(lineno) + ": " + why;
            return NODE_BAD_INPUT;
        };
        if (!(ls >> type >> value)) return bad("expected: name type value [ttl]");
        zone_rr rr;
        if (ls >> ttl) {
            char *end = nullptr;
            unsigned long t = strtoul(ttl.c_str(), &end, 10);
            if (!end || *end || t > 0x7fffffff) return bad("bad ttl");
            rr.ttl = static_cast<uint32_t>(t);
        }
        if (ls >> extra) return bad("too many fields");
        std::string key = lower(name);
        std::string probe;
        if (key.empty() || !encode_name(key, &probe)) return bad("bad name");
        for (char &c : type) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (type == "A") {
            in_addr a;
            if (inet_pton(AF_INET, value.c_str(), &a) != 1) return bad("bad IPv4 address");
            rr.type = DNS_T_A;
            rr.value.assign(reinterpret_cast<const char *>(&a), 4);
        } else if (type == "AAAA") {
            in6_addr a;
            if (inet_pton(AF_INET6, value.c_str(), &a) != 1) return bad("bad IPv6 address");
            rr.type = DNS_T_AAAA;
            rr.value.assign(reinterpret_cast<const char *>(&a), 16);
        } else if (type == "CNAME") {
            rr.type = DNS_T_CNAME;
            rr.value = lower(value);
            probe.clear();
            if (rr.value.empty() || !encode_name(rr.value, &probe)) return bad("bad CNAME target");
        } else {
            return bad("type must be A, AAAA or CNAME");
        }
        z[key].push_back(std::move(rr));
    }
    *zone = std::move(z);
    return NODE_OK;
}

uint8_t load_zone_file(const std::string &path, dns_zone *zone, std::string *err)
{
    if (path.empty()) {
        zone->clear();
        return NODE_OK;
    }
    std::ifstream f(path);
    if (!f) {
        *err = "cannot read zone file " + path;
        return NODE_IO;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return parse_zone_text(ss.str(), zone, err);
}

uint8_t build_dns_answer(const dns_zone &zone, const uint8_t *q, size_t q_len, uint8_t *out,
                         size_t cap, size_t *out_len, dns_info *info)
{
    if (!q || q_len < DNS_HEADER_LEN || !out || cap < DNS_HEADER_LEN) return NODE_BAD_INPUT;
    const uint16_t qflags = static_cast<uint16_t>(q[2] << 8 | q[3]);
    if (qflags & DNS_FLAG_QR) return NODE_BAD_INPUT;
    const uint16_t qdcount = static_cast<uint16_t>(q[4] << 8 | q[5]);
    const uint8_t opcode = (qflags >> 11) & 0xf;

    std::string r;
    auto header = [&](uint8_t rcode, uint16_t qd, uint16_t an, bool tc) {
        r.clear();
        r.push_back(static_cast<char>(q[0]));
        r.push_back(static_cast<char>(q[1]));
        uint16_t f = DNS_FLAG_QR | DNS_FLAG_AA | DNS_FLAG_RA | (qflags & DNS_FLAG_RD) |
                     static_cast<uint16_t>(opcode << 11) | rcode;
        if (tc) f |= DNS_FLAG_TC;
        put16(&r, f);
        put16(&r, qd);
        put16(&r, an);
        put16(&r, 0);
        put16(&r, 0);
    };
    auto finish = [&]() {
        size_t n = r.size() < cap ? r.size() : cap;
        memcpy(out, r.data(), n);
        *out_len = n;
        return NODE_OK;
    };

    size_t off = DNS_HEADER_LEN;
    std::string qname;
    if (qdcount == 0 || !read_qname(q, q_len, &off, &qname) || off + 4 > q_len) {
        info->rcode = DNS_RC_FORMERR;
        header(DNS_RC_FORMERR, 0, 0, false);
        return finish();
    }
    const uint16_t qtype = static_cast<uint16_t>(q[off] << 8 | q[off + 1]);
    const size_t question_end = off + 4;
    info->name = qname;
    info->qtype = qtype;
    if (opcode != 0) {
        info->rcode = DNS_RC_NOTIMP;
        header(DNS_RC_NOTIMP, 0, 0, false);
        return finish();
    }

    // Walk the chain: owner names are written as asked (first link) or as
    // the zone spells the CNAME target.
    std::string answers;
    uint16_t ancount = 0;
    bool tc = false;
    bool found = false;
    std::string owner = qname;
    std::string key = lower(qname);
    auto add_rr = [&](const std::string &own, const zone_rr &rr) {
        std::string rec;
        if (!encode_name(own, &rec)) return;
        put16(&rec, rr.type);
        put16(&rec, 1);
        put32(&rec, rr.ttl);
        std::string rdata;
        if (rr.type == DNS_T_CNAME) {
            if (!encode_name(rr.value, &rdata)) return;
        } else {
            rdata = rr.value;
        }
        put16(&rec, static_cast<uint16_t>(rdata.size()));
        rec += rdata;
        if (DNS_HEADER_LEN + (question_end - DNS_HEADER_LEN) + answers.size() + rec.size() > cap) {
            tc = true;
            return;
        }
        answers += rec;
        ++ancount;
        info->answers.push_back(own + " " + type_name(rr.type) + " " + value_text(rr));
    };
    for (size_t hop = 0; hop <= DNS_MAX_CHAIN; ++hop) {
        const std::vector<zone_rr> *rrs = lookup(zone, key);
        if (!rrs) break;
        found = true;
        const zone_rr *cname = nullptr;
        for (const auto &rr : *rrs)
            if (rr.type == DNS_T_CNAME) cname = &rr;
        if (cname && qtype != DNS_T_CNAME && hop < DNS_MAX_CHAIN) {
            add_rr(owner, *cname);
            owner = cname->value;
            key = cname->value;
            continue;
        }
        for (const auto &rr : *rrs)
            if (rr.type == qtype) add_rr(owner, rr);
        break;
    }
    info->rcode = found ? 0 : DNS_RC_NXDOMAIN;
    header(info->rcode, 1, ancount, tc);
    r.append(reinterpret_cast<const char *>(q + DNS_HEADER_LEN), question_end - DNS_HEADER_LEN);
    r += answers;
    return finish();
}
