#include "proxy/domain_patterns.h"

#include "common/elog.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr std::string_view kPrefix = "][";

bool is_quantifier(char c)
{
    return c == '*' || c == '+' || c == '?' || c == '{';
}

// i at '['; the index after the closing ']', or npos when there is none.
size_t skip_bracket(std::string_view s, size_t i)
{
    size_t j = i + 1;
    if (j < s.size() && s[j] == '^') ++j;
    if (j < s.size() && s[j] == ']') ++j;  // a leading ']' is a member
    while (j < s.size()) {
        if (s[j] == '[' && j + 1 < s.size() &&
            (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
            const char close[3] = {s[j + 1], ']', '\0'};
            const size_t e = s.find(close, j + 2);
            if (e == std::string_view::npos) return std::string_view::npos;
            j = e + 2;
            continue;
        }
        if (s[j] == ']') return j + 1;
        ++j;
    }
    return std::string_view::npos;
}

// i at '('; the index after its ')', or npos when unbalanced.
size_t skip_group(std::string_view s, size_t i)
{
    int depth = 0;
    for (size_t j = i; j < s.size();) {
        const char c = s[j];
        if (c == '\\') {
            j += 2;
        } else if (c == '[') {
            j = skip_bracket(s, j);
            if (j == std::string_view::npos) return j;
        } else {
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) return j + 1;
            ++j;
        }
    }
    return std::string_view::npos;
}

// i at a quantifier: skips the chain of quantifiers there. *optional is
// set when one of them allows zero repetitions (or might: an interval).
// npos for an interval without its '}'.
size_t skip_quantifiers(std::string_view s, size_t i, bool *optional)
{
    *optional = false;
    while (i < s.size() && is_quantifier(s[i])) {
        if (s[i] == '{') {
            const size_t e = s.find('}', i);
            if (e == std::string_view::npos) return e;
            *optional = true;
            i = e + 1;
        } else {
            if (s[i] != '+') *optional = true;
            ++i;
        }
    }
    return i;
}

uint64_t window_key(const char *p, size_t len)
{
    uint64_t k = 0;
    std::memcpy(&k, p, len);
    return k;
}

}  // namespace

std::string required_literal(std::string_view s)
{
    std::string best, run;
    auto flush = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        char lit;
        if (c == '\\') {
            if (i + 1 >= s.size()) return "";
            const char e = s[i + 1];
            i += 2;
            // Escaped letters and digits are classes, anchors or back
            // references in this dialect, not literals.
            if (std::isalnum(static_cast<unsigned char>(e)) || e == '<' || e == '>' ||
                e == '`' || e == '\'' || static_cast<unsigned char>(e) >= 0x80) {
                flush();
                continue;
            }
            lit = e;
        } else if (c == '[' || c == '(') {
            flush();
            i = c == '[' ? skip_bracket(s, i) : skip_group(s, i);
            if (i == std::string_view::npos) return "";
            continue;
        } else if (c == '|' || c == ')') {
            return "";  // top-level alternation: no run is required
        } else if (is_quantifier(c)) {
            // Applies to an atom already left out of the run.
            flush();
            bool optional;
            i = skip_quantifiers(s, i, &optional);
            if (i == std::string_view::npos) return "";
            continue;
        } else if (c == '.' || c == '^' || c == '$' || static_cast<unsigned char>(c) >= 0x80) {
            // A byte of a multibyte character is left out: a quantifier
            // after the character would apply to all of its bytes.
            flush();
            ++i;
            continue;
        } else {
            lit = c;
            ++i;
        }
        if (i < s.size() && is_quantifier(s[i])) {
            bool optional;
            i = skip_quantifiers(s, i, &optional);
            if (i == std::string_view::npos) return "";
            // One or more: the byte is required, but what follows need
            // not be next to it.
            if (!optional) run += lit;
            flush();
            continue;
        }
        run += lit;
    }
    flush();
    return best;
}

domain_pattern_ptr compile_domain_pattern(std::string key)
{
    auto p = std::make_shared<DOMAIN_PATTERN>();
    p->key = std::move(key);
    const char *expr = p->key.c_str() + std::min(p->key.size(), kPrefix.size());
    p->ok = regcomp(&p->re, expr, REG_EXTENDED) == 0;
    if (!p->ok) {
        LOG_D("regular dns rule does not compile, pattern_domain:%s", p->key.c_str());
        return p;
    }
    p->literal = required_literal(expr);
    return p;
}

DOMAIN_PATTERN_SET::DOMAIN_PATTERN_SET(std::vector<domain_pattern_ptr> patterns)
    : patterns_(std::move(patterns))
{
    for (uint32_t i = 0; i < patterns_.size(); ++i) {
        const DOMAIN_PATTERN &p = *patterns_[i];
        if (!p.ok) continue;
        if (p.literal.size() < MIN_WINDOW) {
            always_.push_back(i);
            continue;
        }
        // The literal's first window: labels on the left of a domain
        // pattern tell its rules apart; the suffixes are shared.
        const size_t len = std::min(p.literal.size(), MAX_WINDOW);
        windows_[len - MIN_WINDOW][window_key(p.literal.data(), len)].push_back(i);
    }
}

const DOMAIN_PATTERN *DOMAIN_PATTERN_SET::match(const char *name) const
{
    if (!name || patterns_.empty()) return nullptr;
    const size_t n = std::strlen(name);
    std::vector<uint32_t> cand(always_);
    for (size_t len = MIN_WINDOW; len <= MAX_WINDOW && len <= n; ++len) {
        const auto &index = windows_[len - MIN_WINDOW];
        if (index.empty()) continue;
        for (size_t at = 0; at + len <= n; ++at) {
            const auto it = index.find(window_key(name + at, len));
            if (it != index.end()) cand.insert(cand.end(), it->second.begin(), it->second.end());
        }
    }
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    for (const uint32_t i : cand) {
        const DOMAIN_PATTERN &p = *patterns_[i];
        if (!p.literal.empty() && !std::strstr(name, p.literal.c_str())) continue;
        regmatch_t m[1];
        if (regexec(&p.re, name, 1, m, 0) == 0) return &p;
    }
    return nullptr;
}
