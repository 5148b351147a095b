#include "common/elog.h"

#include "tests/common/test_util.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <regex>
#include <set>
#include <thread>
#include <tuple>

using test_util::in_child;
using test_util::read_file;
using test_util::read_lines;
using test_util::write_file;

namespace {

const std::string kLog = "/tmp/elog_test.log";

// label, message
std::pair<std::string, std::string> split_line(const std::string &line)
{
    static const std::regex re(R"(^\[([AEWIDV])\]\[\d\d-\d\d \d\d:\d\d:\d\d\] \[[^\]]*\] (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return {"?", line};
    return {m[1], m[2]};
}

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class Elog : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(kLog.c_str());
        unlink((kLog + ".0").c_str());
    }
};

TEST_F(Elog, LineLayoutAndCuts)
{
    ASSERT_EQ(in_child([] {
                  if (elog_init_cfg(kLog.c_str()) != 0) return 1;
                  log_emit(ELOG_LVL_ERROR, "", "x.cpp", "rcv_data", 508, "bad %s %d", "peer", 7);
                  log_emit(ELOG_LVL_INFO, "", "x.cpp", "fn", 12345, "five digits");
                  std::string big(2000, 'a');
                  log_emit(ELOG_LVL_INFO, "", "x.cpp", "fn", 1, "%s", big.c_str());
                  return 0;
              }),
              0);
    const std::string all = read_file(kLog);
    std::vector<std::string> parts;
    for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
        parts.push_back(all.substr(pos, nl + 1 - pos));
    ASSERT_EQ(parts.size(), 3u);

    EXPECT_TRUE(std::regex_match(
        parts[0], std::regex(R"(\[E\]\[\d\d-\d\d \d\d:\d\d:\d\d\] \[rcv_data:508\] bad peer 7\n)")))
        << parts[0];
    EXPECT_NE(parts[1].find("] [fn:1234] five digits\n"), std::string::npos) << parts[1];
    // 1019 bytes of prefix and message, then the newline.
    EXPECT_EQ(parts[2].size(), 1020u);
    EXPECT_EQ(parts[2].substr(1010), std::string(9, 'a') + "\n");
}

TEST_F(Elog, LevelFilterAndLevelMessage)
{
    ASSERT_EQ(in_child([] {
                  if (elog_init_cfg(kLog.c_str()) != 0) return 1;
                  LOG_D("d-before");
                  for (const char *msg : {R"({})", R"({"loglevel":6})", R"({"loglevel":-1})",
                                          R"({"loglevel":4})"}) {
                      json_object *o = json_tokener_parse(msg);
                      log_proc_level_msg(o);
                      json_object_put(o);
                  }
                  LOG_D("d-after");
                  LOG_V("v-hidden");
                  json_object *o = json_tokener_parse(R"({"loglevel":256})");
                  log_proc_level_msg(o);
                  json_object_put(o);
                  LOG_E("e-hidden");
                  LOG_A("a-shown");
                  if (log_get_filter_level() != 0) return 2;
                  return 0;
              }),
              0);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &l : read_lines(kLog)) got.push_back(split_line(l));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"E", "loglevel config is not exist!"},
        {"E", "the log level argument is err!"},
        {"E", "the log level argument is err!"},
        {"I", "set log level : 4."},
        {"D", "d-after"},
        {"I", "set log level : 0."},
        {"A", "a-shown"},
    };
    EXPECT_EQ(got, want);
}

TEST_F(Elog, InitTruncatesAndPicksDefaultPath)
{
    struct Case {
        const char *arg;
        std::string file;
    } cases[] = {{"/tmp/elog_test.log", kLog}, {"", ELOG_DEFAULT_PATH}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        write_file(c.file, "left over from an earlier run\n");
        ASSERT_EQ(in_child([&] {
                      if (elog_init_cfg(c.arg) != 0) return 1;
                      return file_size(c.file) == 0 ? 0 : 2;
                  }),
                  0);
        ASSERT_EQ(in_child([&] {
                      if (elog_init_cfg(c.arg) != 0) return 1;
                      LOG_I("fresh");
                      return 0;
                  }),
                  0);
        auto lines = read_lines(c.file);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(split_line(lines[0]).second, "fresh");
    }
}

TEST_F(Elog, MissingDirectoryStillLogsNothingAndLives)
{
    EXPECT_EQ(in_child([] {
                  if (elog_init_cfg("/tmp/no/such/dir/x.log") != 0) return 1;
                  for (int i = 0; i < 3; i++) LOG_E("into the void %d", i);
                  return 0;
              }),
              0);
    EXPECT_EQ(file_size("/tmp/no"), -1);
}

// Writes numbered filler lines until the file is past the limit, then
// one more line, which must start the new file.
int fill_past_limit(const char *last)
{
    const std::string pad(900, 'f');
    for (int i = 0; file_size(kLog) <= ELOG_FILE_MAX_SIZE; i++) LOG_I("fill %05d %s", i, pad.c_str());
    LOG_I("%s", last);
    return 0;
}

void expect_rotated(const std::vector<std::string> &new_lines)
{
    EXPECT_GT(file_size(kLog + ".0"), ELOG_FILE_MAX_SIZE);
    auto old = read_lines(kLog + ".0");
    ASSERT_FALSE(old.empty());
    for (size_t i = 0; i < old.size(); i++) {
        char want[16];
        snprintf(want, sizeof want, "fill %05zu ", i);
        ASSERT_EQ(split_line(old[i]).second.rfind(want, 0), 0u) << "line " << i << ": " << old[i];
    }
    std::vector<std::string> got;
    for (const auto &l : read_lines(kLog)) got.push_back(split_line(l).second);
    EXPECT_EQ(got, new_lines);
}

TEST_F(Elog, RotatesPastOneMebibyte)
{
    write_file(kLog + ".0", "an older rotation\n");
    ASSERT_EQ(in_child([] {
                  if (elog_init_cfg(kLog.c_str()) != 0) return 1;
                  return fill_past_limit("trigger");
              }),
              0);
    expect_rotated({"trigger"});
}

// A second writer still holds the moved file; when it next writes it
// must follow to the new file, not move that one over the rotation.
TEST_F(Elog, SecondWriterFollowsRotation)
{
    ASSERT_EQ(in_child([] {
                  if (elog_init_cfg(kLog.c_str()) != 0) return 1;
                  int go[2];
                  if (pipe(go) != 0) return 2;
                  pid_t other = fork();
                  if (other == 0) {
                      char c;
                      close(go[1]);
                      if (read(go[0], &c, 1) != 0) _exit(3);
                      LOG_I("other writer");
                      _exit(0);
                  }
                  close(go[0]);
                  fill_past_limit("trigger");
                  close(go[1]);
                  int st = 0;
                  waitpid(other, &st, 0);
                  return WIFEXITED(st) ? WEXITSTATUS(st) : 4;
              }),
              0);
    expect_rotated({"trigger", "other writer"});
}

// Separate daemons each open the file themselves; threads share one
// process's buffer. No line may be lost, cut or mixed with another.
TEST_F(Elog, ConcurrentProcessesAndThreadsKeepEveryLine)
{
    constexpr int kProcs = 4, kThreads = 4, kLines = 250;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; p++) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            if (elog_init_cfg(kLog.c_str()) != 0) _exit(1);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 0) _exit(2);
            std::vector<std::thread> ts;
            for (int t = 0; t < kThreads; t++)
                ts.emplace_back([p, t] {
                    for (int n = 0; n < kLines; n++) {
                        int len = (p * 31 + t * 17 + n * 7) % 120;
                        LOG_I("p%d t%d n%d len%d %s", p, t, n, len, std::string(len, 'x').c_str());
                    }
                });
            for (auto &th : ts) th.join();
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    // Every writer has truncated the file before anyone writes.
    char buf[kProcs];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(ready[0], buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(ready[0]);
    close(go[1]);
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    ASSERT_EQ(got, sizeof buf);

    static const std::regex re(R"(p(\d+) t(\d+) n(\d+) len(\d+) (x*))");
    std::set<std::tuple<int, int, int>> seen;
    size_t bad = 0;
    const auto lines = read_lines(kLog);
    for (const auto &l : lines) {
        auto [label, msg] = split_line(l);
        std::smatch m;
        if (label != "I" || !std::regex_match(msg, m, re) ||
            m[5].length() != std::stol(m[4].str())) {
            if (bad++ < 3) ADD_FAILURE() << "broken line: " << l;
            continue;
        }
        seen.emplace(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]));
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(lines.size(), size_t{kProcs * kThreads * kLines});
    EXPECT_EQ(seen.size(), size_t{kProcs * kThreads * kLines});
}

// The syslog copy, read from a /dev/log of the test's own (a tmpfs on
// /dev in a mount namespace of the child): every line that passes the
// filter, as the ident with its pid, the level as the priority; nothing
// unless it is switched on; the file keeps its lines.
TEST_F(Elog, SyslogCopyWithLevelsMapped)
{
    const std::string got = "/tmp/elog_syslog.txt";
    for (const char *cfg : {R"({})", R"({"syslog": false})", R"({"syslog": true})"}) {
        SCOPED_TRACE(cfg);
        const bool on = strstr(cfg, "true") != nullptr;
        unlink(got.c_str());
        ASSERT_EQ(in_child([&] {
                      if (unshare(CLONE_NEWNS) != 0 ||
                          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
                          return 10;
                      int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                      sockaddr_un sa{};
                      sa.sun_family = AF_UNIX;
                      strcpy(sa.sun_path, "/dev/log");
                      if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return 11;
                      if (elog_init_cfg(kLog.c_str()) != 0) return 12;
                      json_object *c = json_tokener_parse(cfg);
                      if (elog_syslog_key(c, "syslog", "acc-test") != 0) return 13;
                      json_object_put(c);
                      log_set_filter_level(ELOG_LVL_DEBUG);
                      log_emit(ELOG_LVL_ASSERT, "", "x.cpp", "fa", 1, "assert %d", 1);
                      log_emit(ELOG_LVL_ERROR, "", "x.cpp", "fe", 2, "error %s", "two");
                      log_emit(ELOG_LVL_WARN, "", "x.cpp", "fw", 3, "warn");
                      log_emit(ELOG_LVL_INFO, "c42", "x.cpp", "fi", 4, "info");
                      log_emit(ELOG_LVL_DEBUG, "", "x.cpp", "fd", 5, "debug");
                      log_emit(ELOG_LVL_VERBOSE, "", "x.cpp", "fv", 6, "filtered out");
                      std::string all;
                      char buf[2048];
                      pollfd p{s, POLLIN, 0};
                      while (poll(&p, 1, 0) > 0) {
                          ssize_t n = recv(s, buf, sizeof buf, 0);
                          if (n <= 0) break;
                          // musl's syslog ends each message with a newline, glibc's does not
                          if (buf[n - 1] == '\n') --n;
                          all.append(buf, static_cast<size_t>(n)) += '\n';
                      }
                      write_file(got, all);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(read_lines(kLog).size(), 5u);
        const std::vector<std::string> lines = read_lines(got);
        if (!on) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // <facility daemon (3) x 8 + severity>
        const std::vector<std::pair<int, std::string>> want = {
            {26, "[fa:1] assert 1"}, {27, "[fe:2] error two"}, {28, "[fw:3] warn"},
            {30, "[fi:4] [c42] info"}, {31, "[fd:5] debug"}};
        ASSERT_EQ(lines.size(), want.size());
        static const std::regex re(R"(^<(\d+)>.*acc-test\[(\d+)\]: (.*)$)");
        for (size_t i = 0; i < want.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, re)) << lines[i];
            EXPECT_EQ(std::stoi(m[1]), want[i].first) << lines[i];
            EXPECT_EQ(m[3], want[i].second);
        }
    }
    unlink(got.c_str());
    for (const char *bad : {R"({"syslog": "yes"})", R"({"syslog": 1})"}) {
        json_object *c = json_tokener_parse(bad);
        EXPECT_EQ(elog_syslog_key(c, "syslog", "acc-test"), 1) << bad;
        json_object_put(c);
    }
}

}  // namespace
