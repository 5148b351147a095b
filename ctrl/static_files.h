// The web console's files, served by the local API's server from the
// configured web root for every GET that no route takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evhttp;
struct evhttp_request;
struct ctrl_context;

enum static_result : uint8_t {
    STATIC_OK = 0,
    STATIC_BAD_PATH = 1,   // not a path this server maps: 400
    STATIC_NOT_FOUND = 2,  // 404, also for directories and paths leaving the root
};

inline constexpr size_t STATIC_PATH_MAX = 255;

// Turns the path of a request URI (still percent-encoded, without the
// query) into a path relative to the web root: "/" and a trailing "/"
// name "index.html". Refused: no leading "/", a bad or NUL escape, a
// backslash, an empty, "." or ".." segment or any segment that starts
// with a dot, and more than STATIC_PATH_MAX bytes.
[[nodiscard]] uint8_t parse_static_path(const char *uri_path, std::string *rel);

// Opens rel under root for reading: both are resolved with realpath and
// the file must lie inside root after every symbolic link, and be a
// regular file. *fd is the open descriptor on success.
[[nodiscard]] uint8_t open_static_file(const char *root, const std::string &rel, int *fd);

// "text/html; charset=utf-8" and the like, by the file's extension.
const char *static_content_type(const std::string &rel);

// The server's generic callback: arg is the ctrl_context.
void static_file_cb(evhttp_request *req, void *arg);
