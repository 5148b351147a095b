// The pattern set against plain POSIX matching in key order: for every
// name, the same rule (or none) must come out.
#include "proxy/domain_patterns.h"
#include "proxy/rule_store.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Expressions (keys without the prefix). Some share names on purpose, so
// key order decides; some have no usable literal, some do not compile.
const char *const kExprs[] = {
    "(^|\\.)game\\.example$",
    "^cdn[0-9]+\\.play\\.example$",
    "ab+c",
    "xy*z",
    "colou?r",
    "a{2,3}bc",
    "(foo|bar)baz",
    "foo|bar",
    "[.]dot\\.example",
    "[]x]y\\.test",
    "[[:digit:]]{3}\\.num",
    "\\w+\\.word",
    "a+*b",
    "(ab)\\1\\.rep",
    "(ab){2}cd\\.ex",
    "a\\+b\\.test",
    "Game\\.example",
    "caf\xc3\xa9?\\.example",
    "^[a-c]{2}[0-9]\\.[a-z]+$",
    "\\.example\\.com$",
    "(www|cdn)\\.shop\\.example",
    "x^y",
    "(unclosed",
    "a{2",
    "[z-a]bad",
    "",
    "play",
};

const char *const kNames[] = {
    "game.example", "www.game.example", "xgame.example", "cdn12.play.example",
    "cdn.play.example", "abbbc.test", "xz", "xyyyz", "color.test", "colour.test", "aabc",
    "aaabc", "foobaz", "barbaz", "foo", "bar", ".dot.example", "xdot.example", "]y.test",
    "xy.test", "123.num", "12.num", "hello.word", "abab.rep", "ab.rep", "ababcd.ex", "a+b.test",
    "ab.test", "Game.example", "caf\xc3\xa9.example", "caf.example", "ab1.x", "zz9.abc",
    "www.shop.example", "shop.example", "a.b.example.com", "b", "xy", "",
    "a-very-long-label-that-goes-on-and-on.with.many.labels.game.example",
};

// The reference: every key in ascending order through regcomp/regexec.
std::string posix_first(const std::vector<std::string> &keys, const char *name)
{
    for (const std::string &k : keys) {
        regex_t re;
        if (regcomp(&re, k.c_str() + 2, REG_EXTENDED) != 0) continue;
        regmatch_t m[1];
        const bool hit = regexec(&re, name, 1, m, 0) == 0;
        regfree(&re);
        if (hit) return k;
    }
    return "";
}

TEST(DomainPatterns, SetAgreesWithPosixInKeyOrder)
{
    std::vector<std::string> keys;
    for (const char *e : kExprs) keys.push_back(std::string(DOMAIN_REGEX_PREFIX) + e);
    std::sort(keys.begin(), keys.end());
    // Every prefix of the key list too, so that each key in turn is the
    // first that matches somewhere.
    for (size_t n = 1; n <= keys.size(); ++n) {
        const std::vector<std::string> part(keys.begin(), keys.begin() + static_cast<long>(n));
        std::vector<domain_pattern_ptr> compiled;
        for (const std::string &k : part) compiled.push_back(compile_domain_pattern(k));
        const DOMAIN_PATTERN_SET set(std::move(compiled));
        for (const char *name : kNames) {
            SCOPED_TRACE(testing::Message() << n << " keys, name \"" << name << "\"");
            const DOMAIN_PATTERN *p = set.match(name);
            EXPECT_EQ(p ? p->key : "", posix_first(part, name));
        }
    }
}

// The literal must be in every match; too short or none means the
// pattern is tried on every name.
TEST(DomainPatterns, RequiredLiteral)
{
    const struct {
        const char *expr, *literal;
    } cases[] = {
        {"abc", "abc"},
        {"(^|\\.)game\\.example$", "game.example"},
        {"ab+c", "ab"},
        {"xy*z", "x"},
        {"colou?r", "colo"},
        {"a{2,3}bc", "bc"},
        {"foo|bar", ""},
        {"(foo|bar)baz", "baz"},
        {"a+*b", "b"},
        {"[]x]y\\.test", "y.test"},
        {"[[:alpha:]]+\\.ex", ".ex"},
        {"\\w+\\.word", ".word"},
        {"a\\+b\\.test", "a+b.test"},
        {"caf\xc3\xa9?x", "caf"},
        {"(ab)\\1xyz", "xyz"},
        {"x)y", ""},
        {"(open", ""},
        {"^.*$", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(required_literal(c.expr), c.literal);
    }
}

TEST(DomainPatterns, CountsThePatternsTriedAlways)
{
    std::vector<domain_pattern_ptr> v;
    for (const char *e : {"][^.*$", "][ab", "][(unclosed", "][cdn\\.example"})
        v.push_back(compile_domain_pattern(e));
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a->key < b->key; });
    const DOMAIN_PATTERN_SET set(std::move(v));
    EXPECT_EQ(set.size(), 4u);
    EXPECT_EQ(set.always_tried(), 2u);  // "^.*$" and "ab"; the broken key never matches
}

}  // namespace
