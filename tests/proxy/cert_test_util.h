// Test certificates: an EC P-256 key with a self-signed certificate for
// "dl.example", made with the openssl command, and their encrypted
// forms made with acc-certpack (CERTPACK_BIN).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline int run_cmd(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Makes dir/<name>.pem, dir/<name>.key (PEM) and dir/<name>.crt.enc,
// dir/<name>.key.enc (encrypted). 0 on success.
inline int make_test_cert(const std::string &dir, const std::string &name)
{
    std::string base = dir + "/" + name;
    int rc = run_cmd("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                     "-subj /CN=dl.example -addext subjectAltName=DNS:dl.example -keyout " +
                     base + ".key -out " + base + ".pem");
    if (rc != 0) return rc;
    return run_cmd(std::string(CERTPACK_BIN) + " " + base + ".pem " + base + ".key " + base +
                   ".crt.enc " + base + ".key.enc");
}
