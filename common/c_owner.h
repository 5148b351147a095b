// RAII owners over the C handles the daemons use, every alias in this one
// place. Wrap ownership only: call the C functions directly with .get().
// A library's aliases exist when its headers are installed; a file that
// uses one links the library, the others never reference it.
#pragma once

#include <json-c/json.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

// The deleter of every alias: F(p) for a non-null p.
template <auto F>
struct c_free {
    template <typename T>
    void operator()(T *p) const noexcept
    {
        if (p) F(p);
    }
};

using json_ptr = std::unique_ptr<json_object, c_free<json_object_put>>;
using json_tokener_ptr = std::unique_ptr<json_tokener, c_free<json_tokener_free>>;
using file_ptr = std::unique_ptr<FILE, c_free<fclose>>;
// A malloc'd buffer (strdup, json_object_to_json_string_ext copies, ...).
template <typename T = char>
using malloc_ptr = std::unique_ptr<T, c_free<free>>;
using buf_ptr = malloc_ptr<char>;
using addrinfo_ptr = std::unique_ptr<addrinfo, c_free<freeaddrinfo>>;

#if __has_include(<event2/event.h>)
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
using event_base_ptr = std::unique_ptr<event_base, c_free<event_base_free>>;
using event_ptr = std::unique_ptr<event, c_free<event_free>>;
using evconnlistener_ptr = std::unique_ptr<evconnlistener, c_free<evconnlistener_free>>;
using bufferevent_ptr = std::unique_ptr<bufferevent, c_free<bufferevent_free>>;
using evhttp_ptr = std::unique_ptr<evhttp, c_free<evhttp_free>>;
#endif

#if __has_include(<openssl/ssl.h>)
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, c_free<SSL_CTX_free>>;
using ssl_ptr = std::unique_ptr<SSL, c_free<SSL_free>>;
using bio_ptr = std::unique_ptr<BIO, c_free<BIO_free>>;
using x509_ptr = std::unique_ptr<X509, c_free<X509_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, c_free<EVP_PKEY_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, c_free<EVP_MD_CTX_free>>;
#endif

#if __has_include(<curl/curl.h>)
#include <curl/curl.h>
using curl_ptr = std::unique_ptr<CURL, c_free<curl_easy_cleanup>>;
using curl_slist_ptr = std::unique_ptr<curl_slist, c_free<curl_slist_free_all>>;
#endif

#if __has_include(<pcap/pcap.h>)
#include <pcap/pcap.h>
using pcap_ptr = std::unique_ptr<pcap_t, c_free<pcap_close>>;
#endif

#if __has_include(<libmnl/libmnl.h>)
#include <libmnl/libmnl.h>
using mnl_socket_ptr = std::unique_ptr<mnl_socket, c_free<mnl_socket_close>>;
#endif

// Move-only owner of a file descriptor; -1 means none.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
