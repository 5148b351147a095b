#include "ctrl/dhcp_parse.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kBootpFixedLen = 236;  // op .. file
constexpr size_t kCookieLen = 4;
constexpr uint8_t kCookie[kCookieLen] = {0x63, 0x82, 0x53, 0x63};
constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kOptPad = 0;
constexpr uint8_t kOptEnd = 255;
constexpr uint8_t kOptMsgType = 53;
constexpr uint8_t kOptParamList = 55;
constexpr uint8_t kOptVendorClass = 60;

// Appends ",n" (or "n" to an empty text) when the whole number fits. The
// first number that does not fit ends the list (*used becomes
// DHCP_TEXT_LEN): a shorter number after it must not fill the gap, or the
// list would no longer be the message's.
void append_number(char *text, size_t *used, unsigned n)
{
    if (*used >= DHCP_TEXT_LEN) return;
    char item[8];
    int len = snprintf(item, sizeof(item), *used ? ",%u" : "%u", n);
    if (len <= 0 || *used + static_cast<size_t>(len) >= DHCP_TEXT_LEN) {
        *used = DHCP_TEXT_LEN;
        return;
    }
    memcpy(text + *used, item, static_cast<size_t>(len) + 1);
    *used += static_cast<size_t>(len);
}

}  // namespace

uint8_t parse_dhcp_message(const uint8_t *payload, size_t len, dhcp_info_t *out)
{
    *out = dhcp_info_t{};
    if (!payload || len < kBootpFixedLen + kCookieLen) return DHCP_PARSE_SHORT;
    if (payload[0] != kBootRequest) return DHCP_PARSE_NOT_REQUEST;
    if (memcmp(payload + kBootpFixedLen, kCookie, kCookieLen) != 0) return DHCP_PARSE_NO_COOKIE;

    size_t opts_used = 0, p55_used = 0;
    size_t pos = kBootpFixedLen + kCookieLen;
    while (pos < len) {
        uint8_t code = payload[pos++];
        append_number(out->options, &opts_used, code);
        if (code == kOptEnd) break;
        if (code == kOptPad) continue;
        if (pos >= len) break;
        size_t olen = payload[pos++];
        if (olen > len - pos) break;  // truncated option: keep what was read
        const uint8_t *val = payload + pos;
        pos += olen;
        switch (code) {
        case kOptMsgType:
            if (olen >= 1) out->msg_type = val[0];
            break;
        case kOptParamList:
            for (size_t i = 0; i < olen; ++i) append_number(out->option55, &p55_used, val[i]);
            break;
        case kOptVendorClass: {
            size_t n = olen < DHCP_TEXT_LEN - 1 ? olen : DHCP_TEXT_LEN - 1;
            size_t i = 0;
            for (; i < n && val[i] != '\0'; ++i) {
                // control bytes would end up in log lines and cloud bodies
                uint8_t c = val[i];
                out->option60[i] = (c < 0x20 || c == 0x7f) ? '.' : static_cast<char>(c);
            }
            out->option60[i] = '\0';
            break;
        }
        default: break;
        }
    }
    return out->msg_type ? DHCP_PARSE_OK : DHCP_PARSE_NO_TYPE;
}
