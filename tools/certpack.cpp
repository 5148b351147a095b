// acc-certpack: turns a PEM certificate and its PEM private key into the
// two encrypted files that acc-proxy's HTTPS download proxy reads.
//
//   acc-certpack [-p PASSFILE] CERT.pem KEY.pem CERT_OUT KEY_OUT
//
// The passphrase is the build's default unless PASSFILE names a file
// whose first line holds it (never on the command line, where every
// user could read it). Both inputs are parsed and checked against each
// other before anything is written.
#include "common/cli_info.h"
#include "proxy/cert_file.h"

#include "common/c_owner.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char kUsage[] =
    "Usage: acc-certpack [-p PASSFILE] CERT.pem KEY.pem CERT_OUT KEY_OUT\n"
    "       acc-certpack --help | --version\n"
    "\n"
    "Encrypts a PEM certificate and its unencrypted PEM private key into the\n"
    "two files of acc-proxy's HTTPS download proxy (\"certificate-file\",\n"
    "\"private-key-file\"). Both inputs are checked against each other first.\n"
    "\n"
    "  -p PASSFILE    take the passphrase from the first line of PASSFILE\n"
    "                 (default: the build's; must match \"cert-passphrase\")\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n";

int usage() { return print_usage_error(kUsage); }

int no_password_cb(char *, int, int, void *) noexcept { return 0; }

bool pem_pair_matches(const std::string &cert_pem, const std::string &key_pem)
{
    bio_ptr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    bio_ptr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    x509_ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, no_password_cb, nullptr) : nullptr);
    pkey_ptr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, no_password_cb, nullptr)
                    : nullptr);
    bool ok = true;
    if (!cert) {
        std::fprintf(stderr, "acc-certpack: no PEM certificate in the first file\n");
        ok = false;
    }
    if (!key) {
        std::fprintf(stderr, "acc-certpack: no unencrypted PEM private key in the second file\n");
        ok = false;
    }
    if (ok && X509_check_private_key(cert.get(), key.get()) != 1) {
        std::fprintf(stderr, "acc-certpack: the key does not belong to the certificate\n");
        ok = false;
    }
    return ok;
}

// Writes text to path through a temporary file, mode 0600.
bool write_file(const char *path, const std::string &text)
{
    std::string tmp = std::string(path) + ".tmp";
    mode_t old = umask(077);
    FILE *f = std::fopen(tmp.c_str(), "wb");
    umask(old);
    if (!f) {
        std::fprintf(stderr, "acc-certpack: cannot create %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path) != 0) {
        std::fprintf(stderr, "acc-certpack: cannot write %s: %s\n", path, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (print_info_args(argc, argv, "acc-certpack", kUsage)) return 0;
    const char *pass_file = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "p:h")) != -1) {
        if (opt == 'p')
            pass_file = optarg;
        else
            return usage();
    }
    if (argc - optind != 4) return usage();
    const char *in_cert = argv[optind], *in_key = argv[optind + 1];
    const char *out_cert = argv[optind + 2], *out_key = argv[optind + 3];

    std::string pass = default_cert_passphrase();
    if (pass_file) {
        if (read_whole_file(pass_file, &pass) != CERT_OK) {
            std::fprintf(stderr, "acc-certpack: cannot read %s\n", pass_file);
            return 1;
        }
        pass = pass.substr(0, pass.find_first_of("\r\n"));
    }

    std::string cert_pem, key_pem, cert_text, key_text;
    if (read_whole_file(in_cert, &cert_pem) != CERT_OK) {
        std::fprintf(stderr, "acc-certpack: cannot read %s\n", in_cert);
        return 1;
    }
    if (read_whole_file(in_key, &key_pem) != CERT_OK) {
        std::fprintf(stderr, "acc-certpack: cannot read %s\n", in_key);
        return 1;
    }
    if (!pem_pair_matches(cert_pem, key_pem)) return 1;
    uint8_t rc = encrypt_cert_text(cert_pem, pass.c_str(), &cert_text);
    if (rc == CERT_OK) rc = encrypt_cert_text(key_pem, pass.c_str(), &key_text);
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (rc != CERT_OK) {
        std::fprintf(stderr, "acc-certpack: %s\n", cert_file_strerror(rc));
        return 1;
    }
    if (!write_file(out_cert, cert_text) || !write_file(out_key, key_text)) return 1;
    return 0;
}
