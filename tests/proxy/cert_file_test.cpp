// The encrypted certificate files: codec vectors, the round trip through
// acc-certpack and the loader, and the loader's answer to broken files.
#include "proxy/cert_file.h"
#include "proxy/http_proxy.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "tests/proxy/cert_test_util.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace {

const std::string kDir = "/tmp/cert_file_test";
const char *kLog = "/tmp/cert_file_test.log";

class CertFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_cmd("mkdir -p " + kDir), 0);
        ASSERT_EQ(elog_init_cfg(kLog), 0);
        ASSERT_EQ(make_test_cert(kDir, "a"), 0);
        ASSERT_EQ(make_test_cert(kDir, "b"), 0);
    }
    void SetUp() override { ctx_.reset(SSL_CTX_new(TLS_server_method())); }
    static std::string log_text() { return read_file(kLog); }

    ssl_ctx_ptr ctx_;
};

TEST(CertCodec, KnownVectors)
{
    // RFC 4648 section 10.
    const std::pair<const char *, const char *> b64[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, text] : b64) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64_encode(plain), text);
        std::string back;
        ASSERT_EQ(base64_decode(text, &back), CERT_OK);
        EXPECT_EQ(back, plain);
        ASSERT_EQ(base64_decode(std::string(text) + "\n", &back), CERT_OK);
        EXPECT_EQ(back, plain);
    }
    // The classic RC4 vectors: key "Key" / "Plaintext", key "Wiki" / "pedia".
    const struct {
        std::string key, plain, cipher;
    } rc4[] = {
        {"Key", "Plaintext", "\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3"},
        {"Wiki", "pedia", "\x10\x21\xBF\x04\x20"},
    };
    for (const auto &v : rc4) {
        std::string data = v.plain;
        rc4_crypt(reinterpret_cast<const uint8_t *>(v.key.data()), v.key.size(),
                  reinterpret_cast<uint8_t *>(data.data()), data.size());
        EXPECT_EQ(data, v.cipher) << v.key;
    }
}

TEST(CertCodec, MalformedBase64IsRejected)
{
    for (const char *text : {"Zm9", "Zm9vY", "Zm 9v", "Zm9v\n\n", "Z===", "Zg==Zm9v", "Zm=v",
                             "Zm9v\x80\x80\x80\x80", "-----BEGIN"}) {
        SCOPED_TRACE(text);
        std::string out;
        EXPECT_EQ(base64_decode(text, &out), CERT_ERR_BASE64);
    }
}

TEST(CertCodec, PassphraseMustBeSixteenPrintableCharacters)
{
    std::string pem = "-----BEGIN X-----\n", text;
    for (const char *bad : {"", "short", "seventeen chars!!", "fifteen chars!!", "tab\there_16char"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(encrypt_cert_text(pem, bad, &text), CERT_ERR_PASSPHRASE);
        EXPECT_NE(set_cert_passphrase(bad), CERT_OK);
    }
    EXPECT_STREQ(get_cert_passphrase(), default_cert_passphrase());
    ASSERT_EQ(encrypt_cert_text(pem, "0123456789abcdef", &text), CERT_OK);
    std::string back;
    ASSERT_EQ(decrypt_cert_text(text, "0123456789abcdef", &back), CERT_OK);
    EXPECT_EQ(back, pem);
    ASSERT_EQ(decrypt_cert_text(text, "0123456789abcdeF", &back), CERT_OK);
    EXPECT_NE(back, pem);
}

TEST_F(CertFiles, ToolOutputLoadsAndMatches)
{
    std::string enc = read_file(kDir + "/a.crt.enc");
    // One Base64 line with a final line break, and not the PEM text.
    EXPECT_EQ(enc.find('\n'), enc.size() - 1);
    EXPECT_EQ(enc.find("BEGIN"), std::string::npos);
    std::string pem;
    ASSERT_EQ(load_cert_file((kDir + "/a.crt.enc").c_str(), get_cert_passphrase(), &pem), CERT_OK);
    EXPECT_EQ(pem, read_file(kDir + "/a.pem"));

    ASSERT_EQ(https_load_certificate(ctx_.get(), (kDir + "/a.crt.enc").c_str()), 0);
    ASSERT_EQ(https_load_private_key(ctx_.get(), (kDir + "/a.key.enc").c_str()), 0);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx_.get()), 1);
}

TEST_F(CertFiles, KeyOfAnotherCertificateIsRefused)
{
    ASSERT_EQ(https_load_certificate(ctx_.get(), (kDir + "/a.crt.enc").c_str()), 0);
    ASSERT_EQ(elog_init_cfg(kLog), 0);
    EXPECT_EQ(https_load_private_key(ctx_.get(), (kDir + "/b.key.enc").c_str()), -1);
    EXPECT_NE(log_text().find("[https] SSL_CTX_use_PrivateKey() failed"), std::string::npos);
    EXPECT_NE(SSL_CTX_check_private_key(ctx_.get()), 1);
}

TEST_F(CertFiles, BrokenFilesAreRejectedWithTheirCause)
{
    std::string good = read_file(kDir + "/a.crt.enc");
    std::string key = read_file(kDir + "/a.key.enc");
    std::string other_pass;
    ASSERT_EQ(encrypt_cert_text(read_file(kDir + "/a.pem"), "another-pass-16c", &other_pass), 0);
    std::string bad_char = good;
    bad_char[bad_char.size() / 2] = '*';
    const struct {
        const char *name;
        std::string content;  // "" with missing=true: no file at all
        bool missing;
        const char *logged;
        bool is_key = false;  // a valid key file
    } cases[] = {
        {"plain PEM", read_file(kDir + "/a.pem"), false, "[https] PEM_read_bio_X509() failed"},
        {"missing file", "", true, "[https] open file "},
        {"empty file", "", false, "no data"},
        {"character outside the alphabet", bad_char, false, "not a Base64 line"},
        {"truncated mid-group", good.substr(0, good.size() - 3), false, "not a Base64 line"},
        {"truncated on a group", good.substr(0, (good.size() / 2) & ~size_t(3)), false,
         "[https] PEM_read_bio_X509() failed"},
        {"other passphrase", other_pass, false, "[https] PEM_read_bio_X509() failed"},
        {"key file as certificate", key, false, "[https] PEM_read_bio_X509() failed", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = kDir + "/broken";
        std::remove(path.c_str());
        if (!c.missing) write_file(path, c.content);
        ASSERT_EQ(elog_init_cfg(kLog), 0);
        EXPECT_EQ(https_load_certificate(ctx_.get(), path.c_str()), -1);
        EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
        if (!c.is_key) {
            EXPECT_EQ(https_load_private_key(ctx_.get(), path.c_str()), -1);
        }
    }
    // And a certificate where the key belongs.
    ASSERT_EQ(elog_init_cfg(kLog), 0);
    EXPECT_EQ(https_load_private_key(ctx_.get(), (kDir + "/a.crt.enc").c_str()), -1);
    EXPECT_NE(log_text().find("[https] PEM_read_bio_PrivateKey() failed"), std::string::npos);
}

TEST(CertTool, RefusesBadInputAndWritesNothing)
{
    const std::string d = kDir + "/tool";
    ASSERT_EQ(run_cmd("mkdir -p " + d), 0);
    write_file(d + "/pass16", "tool-passphrase1\n");
    write_file(d + "/pass15", "tool-passphrase\n");
    const std::string tool = CERTPACK_BIN, a = kDir + "/a", b = kDir + "/b";
    const struct {
        const char *name;
        std::string args;
        int exit_code;
    } cases[] = {
        {"key of another certificate", a + ".pem " + b + ".key", 1},
        {"certificate twice", a + ".pem " + a + ".pem", 1},
        {"missing input", a + ".pem " + d + "/none", 1},
        {"short passphrase", "-p " + d + "/pass15 " + a + ".pem " + a + ".key", 1},
        {"too few arguments", a + ".pem", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((d + "/c").c_str());
        std::remove((d + "/k").c_str());
        std::string extra = c.exit_code == 2 ? "" : " " + d + "/c " + d + "/k";
        int st = run_cmd(tool + " " + c.args + extra);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.exit_code);
        EXPECT_EQ(read_file(d + "/c"), "");
    }
    // A passphrase file: the loader needs the same passphrase.
    ASSERT_EQ(run_cmd(tool + " -p " + d + "/pass16 " + a + ".pem " + a + ".key " + d + "/c " + d +
                      "/k"),
              0);
    std::string pem;
    ASSERT_EQ(load_cert_file((d + "/k").c_str(), "tool-passphrase1", &pem), CERT_OK);
    EXPECT_EQ(pem, read_file(a + ".key"));
}

}  // namespace
