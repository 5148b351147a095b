// Hand-assembled DNS messages for the tests: written byte by byte so
// that compression pointers, bad counts and bad lengths can be placed
// exactly where a test wants them.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace dnswire {

using bytes = std::vector<uint8_t>;

struct msg {
    bytes b;

    msg &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    msg &u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    msg &u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    msg &raw(const bytes &r)
    {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
    // Header; flags as the 16-bit word.
    msg &hdr(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar)
    {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // Dotted name as labels, ended by the root unless ptr >= 0, in which
    // case the labels end with a pointer to offset ptr.
    msg &name(const std::string &dotted, int ptr = -1)
    {
        size_t i = dotted == "." ? 1 : 0;
        while (i < dotted.size()) {
            size_t j = dotted.find('.', i);
            if (j == std::string::npos) j = dotted.size();
            u8(static_cast<uint8_t>(j - i));
            for (size_t k = i; k < j; ++k) u8(static_cast<uint8_t>(dotted[k]));
            i = j + 1;
        }
        if (ptr >= 0) return u16(static_cast<uint16_t>(0xc000 | ptr));
        return u8(0);
    }
    msg &ptr(uint16_t off) { return u16(static_cast<uint16_t>(0xc000 | off)); }
    msg &question(const std::string &n, uint16_t type, uint16_t cls = 1)
    {
        return name(n).u16(type).u16(cls);
    }
    // Fixed part of a resource record after its owner name.
    msg &rr_fixed(uint16_t type, uint32_t ttl, uint16_t rdlen, uint16_t cls = 1)
    {
        return u16(type).u16(cls).u32(ttl).u16(rdlen);
    }
    msg &a(uint32_t ttl, std::initializer_list<uint8_t> addr)
    {
        rr_fixed(1, ttl, static_cast<uint16_t>(addr.size()));
        for (uint8_t x : addr) u8(x);
        return *this;
    }
    size_t size() const { return b.size(); }
};

inline constexpr uint16_t QUERY_RD = 0x0100;
inline constexpr uint16_t RESP_RD_RA = 0x8180;

inline bytes labels(const std::string &dotted)
{
    msg m;
    m.name(dotted);
    return m.b;
}

// Simple query: one question, optional EDNS OPT record.
inline bytes query(uint16_t id, const std::string &n, uint16_t type, bool edns = false)
{
    msg m;
    m.hdr(id, QUERY_RD, 1, 0, 0, edns ? 1 : 0).question(n, type);
    if (edns) m.u8(0).u16(41).u16(1232).u32(0).u16(0);
    return m.b;
}

}  // namespace dnswire
