// Encrypted certificate and private-key files of the HTTPS download
// proxy.
//
// File format: one line of standard Base64 ("=" padding, a final line
// break allowed) of the RC4 encryption of a PEM text. The RC4 key is the
// 16-byte MD5 digest of a 16-character ASCII passphrase; no keystream is
// discarded. The same passphrase serves the certificate and the key file
// and is shared with acc-certpack, which produces them.
//
// Pure byte functions, no logging: the callers know the context and log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t CERT_PASSPHRASE_LEN = 16;
// Largest file accepted; a PEM key or certificate is a few KiB.
inline constexpr size_t CERT_FILE_MAX = 1 << 20;

enum cert_file_result : uint8_t {
    CERT_OK = 0,
    CERT_ERR_OPEN = 1,       // cannot open or read the file (errno kept)
    CERT_ERR_TOO_BIG = 2,    // larger than CERT_FILE_MAX
    CERT_ERR_BASE64 = 3,     // not one line of well-formed Base64
    CERT_ERR_EMPTY = 4,      // decodes to nothing
    CERT_ERR_PASSPHRASE = 5, // not CERT_PASSPHRASE_LEN printable ASCII characters
    CERT_ERR_CRYPTO = 6,     // the digest could not be computed
    CERT_ERR_NO_MEMORY = 7,
};

// Text of a result, for messages.
const char *cert_file_strerror(uint8_t rc);

// The passphrase in use: the build's default (ACC_CERT_PASSPHRASE) until
// set_cert_passphrase replaced it. Set once at start-up, before any
// download proxy thread runs.
const char *get_cert_passphrase();
[[nodiscard]] uint8_t set_cert_passphrase(const char *pass);
// The build's default.
const char *default_cert_passphrase();

// Standard Base64 without line breaks.
std::string base64_encode(std::string_view in);
// Decodes groups of four characters; a padded group must be the last.
// One trailing "\n" or "\r\n" is allowed; anything else outside the
// alphabet, or a length that is not a multiple of four, is an error.
[[nodiscard]] uint8_t base64_decode(std::string_view in, std::string *out);

// RC4 over data in place, keyed with key[0..len).
void rc4_crypt(const uint8_t *key, size_t key_len, uint8_t *data, size_t len);

// File text -> PEM text, and back.
[[nodiscard]] uint8_t decrypt_cert_text(std::string_view text, const char *pass, std::string *pem);
[[nodiscard]] uint8_t encrypt_cert_text(std::string_view pem, const char *pass, std::string *text);

// Reads a whole file (at most CERT_FILE_MAX bytes).
[[nodiscard]] uint8_t read_whole_file(const char *path, std::string *out);
// read_whole_file + decrypt_cert_text.
[[nodiscard]] uint8_t load_cert_file(const char *path, const char *pass, std::string *pem);
