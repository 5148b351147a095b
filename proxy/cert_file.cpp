#include "proxy/cert_file.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#ifndef ACC_CERT_PASSPHRASE
#error "ACC_CERT_PASSPHRASE must be defined by the build"
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of a Base64 character, or -1.
int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool valid_passphrase(const char *p)
{
    if (!p || std::strlen(p) != CERT_PASSPHRASE_LEN) return false;
    for (const char *c = p; *c; ++c)
        if (*c < 0x20 || *c > 0x7e) return false;
    return true;
}

char g_passphrase[CERT_PASSPHRASE_LEN + 1] = ACC_CERT_PASSPHRASE;
static_assert(sizeof(ACC_CERT_PASSPHRASE) == CERT_PASSPHRASE_LEN + 1,
              "ACC_CERT_PASSPHRASE must have 16 characters");

// RC4 key: MD5 of the passphrase.
uint8_t derive_key(const char *pass, uint8_t key[16])
{
    if (!valid_passphrase(pass)) return CERT_ERR_PASSPHRASE;
    unsigned int n = 0;
    if (EVP_Digest(pass, CERT_PASSPHRASE_LEN, key, &n, EVP_md5(), nullptr) != 1 || n != 16)
        return CERT_ERR_CRYPTO;
    return CERT_OK;
}

}  // namespace

const char *cert_file_strerror(uint8_t rc)
{
    switch (rc) {
    case CERT_OK: return "success";
    case CERT_ERR_OPEN: return "cannot read the file";
    case CERT_ERR_TOO_BIG: return "file too large";
    case CERT_ERR_BASE64: return "not a Base64 line";
    case CERT_ERR_EMPTY: return "no data";
    case CERT_ERR_PASSPHRASE: return "passphrase is not 16 printable characters";
    case CERT_ERR_CRYPTO: return "digest failed";
    case CERT_ERR_NO_MEMORY: return "out of memory";
    default: return "unknown error";
    }
}

const char *default_cert_passphrase() { return ACC_CERT_PASSPHRASE; }
const char *get_cert_passphrase() { return g_passphrase; }

uint8_t set_cert_passphrase(const char *pass)
{
    if (!valid_passphrase(pass)) return CERT_ERR_PASSPHRASE;
    std::memcpy(g_passphrase, pass, CERT_PASSPHRASE_LEN + 1);
    return CERT_OK;
}

std::string base64_encode(std::string_view in)
{
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest) {
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

uint8_t base64_decode(std::string_view in, std::string *out)
{
    if (!out) return CERT_ERR_BASE64;
    out->clear();
    if (in.ends_with("\r\n"))
        in.remove_suffix(2);
    else if (in.ends_with('\n'))
        in.remove_suffix(1);
    if (in.size() % 4 != 0) return CERT_ERR_BASE64;
    out->reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        auto c = reinterpret_cast<const unsigned char *>(in.data() + i);
        bool pad3 = c[3] == '=', pad2 = c[2] == '=';
        int a = b64_value(c[0]), b = b64_value(c[1]);
        int d2 = pad2 ? 0 : b64_value(c[2]);
        int d3 = pad3 ? 0 : b64_value(c[3]);
        // "x=y=" style padding and padding anywhere but the last group
        // are malformed.
        if (a < 0 || b < 0 || d2 < 0 || d3 < 0 || (pad2 && !pad3) ||
            ((pad2 || pad3) && i + 4 != in.size()))
            return CERT_ERR_BASE64;
        uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                     static_cast<uint32_t>(d2) << 6 | static_cast<uint32_t>(d3);
        out->push_back(static_cast<char>(v >> 16));
        if (!pad2) out->push_back(static_cast<char>(v >> 8 & 0xff));
        if (!pad3) out->push_back(static_cast<char>(v & 0xff));
    }
    return CERT_OK;
}

void rc4_crypt(const uint8_t *key, size_t key_len, uint8_t *data, size_t len)
{
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + s[i] + key[static_cast<size_t>(i) % key_len]);
        std::swap(s[i], s[j]);
    }
    uint8_t x = 0, y = 0;
    for (size_t k = 0; k < len; ++k) {
        x = static_cast<uint8_t>(x + 1);
        y = static_cast<uint8_t>(y + s[x]);
        std::swap(s[x], s[y]);
        data[k] ^= s[static_cast<uint8_t>(s[x] + s[y])];
    }
}

uint8_t decrypt_cert_text(std::string_view text, const char *pass, std::string *pem)
{
    uint8_t key[16];
    if (uint8_t rc = derive_key(pass, key)) return rc;
    if (uint8_t rc = base64_decode(text, pem)) return rc;
    if (pem->empty()) return CERT_ERR_EMPTY;
    rc4_crypt(key, sizeof key, reinterpret_cast<uint8_t *>(pem->data()), pem->size());
    return CERT_OK;
}

uint8_t encrypt_cert_text(std::string_view pem, const char *pass, std::string *text)
{
    uint8_t key[16];
    if (uint8_t rc = derive_key(pass, key)) return rc;
    if (pem.empty()) return CERT_ERR_EMPTY;
    std::string buf(pem);
    rc4_crypt(key, sizeof key, reinterpret_cast<uint8_t *>(buf.data()), buf.size());
    *text = base64_encode(buf);
    *text += '\n';
    return CERT_OK;
}

uint8_t read_whole_file(const char *path, std::string *out)
{
    FILE *f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) return CERT_ERR_OPEN;
    out->clear();
    char buf[4096];
    size_t n;
    uint8_t rc = CERT_OK;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out->size() + n > CERT_FILE_MAX) {
            rc = CERT_ERR_TOO_BIG;
            break;
        }
        out->append(buf, n);
    }
    if (rc == CERT_OK && std::ferror(f)) rc = CERT_ERR_OPEN;
    int saved = errno;
    std::fclose(f);
    errno = saved;
    return rc;
}

uint8_t load_cert_file(const char *path, const char *pass, std::string *pem)
{
    std::string text;
    if (uint8_t rc = read_whole_file(path, &text)) return rc;
    return decrypt_cert_text(text, pass, pem);
}
