// The "][" rules of the domain map as one pattern set: each expression is
// compiled once (POSIX extended syntax) and a name is matched against all
// of them at once. Meaning: an unanchored search, keys that do not
// compile never match, and of the keys that match the first in byte-wise
// key order wins.
//
// How: every expression yields, where one can be proven, a literal run
// that any match must contain (its required literal). The set indexes
// each pattern under one window of that literal (up to 8 bytes, at least
// 3); a name looks up its own windows, and only the candidates found
// there, plus the patterns without a usable literal (tried always), go
// through regexec, in key order, after a substring test of their literal.
//
// Layer: state (a value type of the rule store). Immutable once built;
// shared by the store's snapshots, so readers on any thread use it
// without locks.
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One "][" key, compiled once. ok false: the expression does not compile
// (the key stays in the set, never matching, so it is not compiled again).
struct DOMAIN_PATTERN {
    std::string key;      // the whole domain-map key, prefix included
    std::string literal;  // required literal, "" when none was proven
    bool ok = false;
    regex_t re{};
    DOMAIN_PATTERN() = default;
    DOMAIN_PATTERN(const DOMAIN_PATTERN &) = delete;
    DOMAIN_PATTERN &operator=(const DOMAIN_PATTERN &) = delete;
    ~DOMAIN_PATTERN()
    {
        if (ok) regfree(&re);
    }
};
using domain_pattern_ptr = std::shared_ptr<const DOMAIN_PATTERN>;

// Compiles key (prefix included; the expression is the rest). Never null.
domain_pattern_ptr compile_domain_pattern(std::string key);

// The longest run of bytes every match of the POSIX extended expression
// must contain, or "" when none can be proven (top-level alternation,
// nothing but classes, ...). Conservative: never claims a byte that a
// match may lack.
std::string required_literal(std::string_view expr);

class DOMAIN_PATTERN_SET {
public:
    // patterns: ascending key order, keys distinct.
    explicit DOMAIN_PATTERN_SET(std::vector<domain_pattern_ptr> patterns);
    // The first pattern in key order whose expression matches name, or
    // null.
    const DOMAIN_PATTERN *match(const char *name) const;
    const std::vector<domain_pattern_ptr> &patterns() const { return patterns_; }
    size_t size() const { return patterns_.size(); }
    // Patterns without a usable literal: tried on every name.
    size_t always_tried() const { return always_.size(); }

private:
    static constexpr size_t MIN_WINDOW = 3;
    static constexpr size_t MAX_WINDOW = 8;
    std::vector<domain_pattern_ptr> patterns_;
    // Per window length (index length - MIN_WINDOW): window bytes ->
    // indexes into patterns_, ascending.
    std::unordered_map<uint64_t, std::vector<uint32_t>> windows_[MAX_WINDOW - MIN_WINDOW + 1];
    std::vector<uint32_t> always_;  // ascending
};
