// Small string, time, file and process helpers of acc-ctrl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum file_mode : uint8_t { FILE_READ = 0, FILE_WRITE = 1, FILE_APPEND = 2, FILE_REMOVE = 3 };

// Whole-file access. Read: buf gets the file when it is smaller than
// *len, *len becomes its size. Write/append: *len bytes of buf; files
// are created 0600 and a symbolic link at path is refused. Remove:
// recursive, without a shell. Returns 0, 1 (seek, too large), 2
// (argument), 4 (open), 32 (read/write).
[[nodiscard]] uint8_t proc_file_info(uint8_t mode, const char *path, char *buf, size_t *len);

// Removes path and everything below it, never following links.
// Returns 0 also when path does not exist.
[[nodiscard]] int remove_tree(const char *path);

int64_t now_ms();
// Milliseconds of the monotonic clock: for intervals, immune to clock steps.
int64_t mono_ms();
// Sleeps ms milliseconds, resumed across signals.
void sleep_ms(uint32_t ms);

// Delay before retry number attempt (0 for the first retry) of something
// that failed: first_ms, doubled per attempt, never above cap_ms.
uint32_t backoff_delay_ms(uint32_t attempt, uint32_t first_ms, uint32_t cap_ms);
const char *time_string(int64_t t);
const char *addr_port_string(uint32_t ip_net, uint16_t port_net);
void strip_spaces(char *s);
void str_upper(char *s);
void str_lower(char *s);
// The caller's buffer (cap bytes) must hold the result; returns -1 and
// leaves text unchanged when it would not fit.
int str_replace_all(char *text, size_t cap, const char *old_s, const char *new_s);
int mac_to_string(const uint8_t mac[6], char *buf, size_t size);
int string_to_mac(const char *text, uint8_t *mac, size_t size);

// MD5 of data as 32 hexadecimal digits (lowercase unless upper).
std::string md5_hex(std::string_view data, bool upper);

// Copy of a JSON text with the string value of every given key replaced
// by asterisks; for log lines.
std::string mask_json_keys(std::string_view text, std::initializer_list<std::string_view> keys);

// Runs argv[0] (searched in PATH) without a shell. wait: returns the
// exit status (-1 when it could not start or did not exit normally).
// Not waiting: the program runs detached and 0 means it was started.
// The child starts with default signal dispositions and an empty mask.
int run_program(const char *const argv[], bool wait);

struct json_object;
// Parses a whole JSON text (trailing white space allowed, nothing else);
// null for an empty, malformed or truncated text. The caller owns it.
json_object *parse_json_text(std::string_view text);
