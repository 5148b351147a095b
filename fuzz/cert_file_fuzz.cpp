// libFuzzer target: the encrypted certificate and key files of the
// download proxy. The first byte chooses how the rest is used:
//   F  the file's bytes, through the loaders the HTTPS proxy calls;
//   P  a PEM text, encrypted as acc-certpack would and then loaded,
//      which takes fuzzed PEM and DER through OpenSSL's readers.
// Base64 and the file encryption must round-trip.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/c_owner.h"
#include "fuzz/fuzz_util.h"
#include "proxy/cert_file.h"
#include "proxy/http_proxy.h"

namespace {


SSL_CTX *g_ssl;

void load_both(const std::string &file_text)
{
    const char *path =
        fuzz::write_scratch(reinterpret_cast<const uint8_t *>(file_text.data()), file_text.size());
    (void)https_load_certificate(g_ssl, path);
    (void)https_load_private_key(g_ssl, path);
}

void file_bytes(std::string_view in)
{
    std::string pem;
    const uint8_t rc = decrypt_cert_text(in, get_cert_passphrase(), &pem);
    if (rc == CERT_OK) {
        // What decrypts, encrypted again, decrypts to the same text.
        std::string text, again;
        if (encrypt_cert_text(pem, get_cert_passphrase(), &text) != CERT_OK) abort();
        if (decrypt_cert_text(text, get_cert_passphrase(), &again) != CERT_OK || again != pem)
            abort();
    }
    std::string raw;
    if (base64_decode(in, &raw) == CERT_OK) {
        std::string back;
        if (base64_decode(base64_encode(raw), &back) != CERT_OK || back != raw) abort();
    }
    load_both(std::string(in));
}

void pem_text(std::string_view in)
{
    if (base64_encode(in).size() != (in.size() + 2) / 3 * 4) abort();
    std::string text, pem;
    if (encrypt_cert_text(in, get_cert_passphrase(), &text) != CERT_OK) return;  // e.g. empty
    if (decrypt_cert_text(text, get_cert_passphrase(), &pem) != CERT_OK || pem != in) abort();
    load_both(text + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_PROXY);
    g_ssl = SSL_CTX_new(TLS_server_method());
    if (!g_ssl) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024) return 0;
    std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] == 'F') file_bytes(in);
    if (data[0] == 'P') pem_text(in);
    return 0;
}
