#include "tools/ftpput.h"
#include "tools/logsend.h"

#include "common/c_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string write_temp(const std::string &content)
{
    char path[] = "/tmp/logsend_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

TEST(ReadFileInfo, PayloadIsTextMinusLastCharacter)
{
    struct Case {
        const char *name;
        std::string content;
        std::string text; // what the buffer holds
        int len;          // what is sent
    };
    const std::string big(1500, 'x');
    const Case cases[] = {
        {"json with newline", "{\"Cmd\":7,\"loglevel\":4}\n", "{\"Cmd\":7,\"loglevel\":4}\n", 22},
        {"no final newline", "abc", "abc", 2},
        {"only a newline", "\n", "\n", 0},
        {"empty", "", "", 0},
        {"cut to 1023 bytes", big, big.substr(0, 1023), 1022},
        {"text ends at NUL", std::string("ab\0cd\n", 6), "ab", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write_temp(c.content);
        char buf[LOGSEND_VALUE_SIZE];
        memset(buf, 'z', sizeof(buf));
        int len = -5;
        ASSERT_EQ(read_file_info(path.c_str(), buf, &len), 0);
        EXPECT_EQ(std::string(buf), c.text);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(buf[LOGSEND_VALUE_SIZE - 1], '\0');
        unlink(path.c_str());
    }
    char buf[LOGSEND_VALUE_SIZE];
    int len = 0;
    EXPECT_EQ(read_file_info("/tmp/no/such/file", buf, &len), 1);
}

TEST(ParsePasvPort, LastTwoNumbersBeforeParenthesis)
{
    struct Case {
        const char *reply;
        uint8_t rc;
        uint16_t port;
    };
    const Case cases[] = {
        {"227 Entering Passive Mode (10,0,0,5,19,137)", 0, 5001},
        {"227 Entering Passive Mode (127,0,0,1,0,21).", 0, 21},
        {"227 =127,0,0,1,4,1", 0, 1025},         // no parenthesis
        {"227 (1,2,3,4,999,7)", 0, 255 * 256 + 7}, // clamped
        {"227 (1,2,3,4,1234,5)", 0, 123 * 256 + 5}, // at most three digits
        {"227 (1,2,3,4,x,y)", 0, 0},               // unreadable numbers are 0
        {"227 (1,2,3,4,5,6) (7)", 0, 5 * 256 + 6}, // the last ")" cuts
        {"227 (1,2)", 1, 0},
        {"227 Entering Passive Mode (5001)", 1, 0},
        {"227 one,comma", 1, 0},
        {"227 ok), (1,2", 1, 0}, // the commas after the last ")" do not count
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        uint16_t port = 0;
        EXPECT_EQ(parse_pasv_port(c.reply, &port), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(port, c.port);
        }
    }
}

// Feeds bytes to read_ftp_reply through a real socket pair.
class FtpReply : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours_.reset(sv[0]);
        peer_.reset(sv[1]);
        ctrl_ = FTP_CTRL{};
        ctrl_.zFd = ours_.get();
    }
    void feed(const std::string &bytes, bool hang_up)
    {
        ASSERT_EQ(write(peer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (hang_up) peer_.reset();
    }
    unique_fd ours_, peer_;
    FTP_CTRL ctrl_;
};

TEST_F(FtpReply, EndsAtDigitLineWithBlankFourth)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::pair<int, std::string>> replies; // code, last line
    };
    // Cut at 510 bytes, the rest of this line would read as a final reply.
    const std::string longline = "220-" + std::string(FTP_LINE_MAX - 4, 'a') + "220 fake\r\n";
    const Case cases[] = {
        {"single", "331 Password please.\r\n", {{331, "331 Password please."}}},
        {"multi-line greeting", "220-Welcome\r\n220-second\r\n220 ready\r\n", {{220, "220 ready"}}},
        {"continuation lines without code", "211-Status\r\n text here\r\n211 End\r\n", {{211, "211 End"}}},
        {"bare LF", "230 in\n226 done\n", {{230, "230 in"}, {226, "226 done"}}},
        {"non-digit code", "2x0 odd\r\n", {{0, "2x0 odd"}}},
        {"overlong line remainder is dropped", longline + "220 real\r\n", {{220, "220 real"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        feed(c.bytes, true);
        for (const auto &[code, line] : c.replies) {
            char got[FTP_LINE_SIZE];
            int got_code = -1;
            ASSERT_EQ(read_ftp_reply(&ctrl_, got, &got_code), 0);
            EXPECT_EQ(got_code, code);
            EXPECT_EQ(std::string(got), line);
        }
        char got[FTP_LINE_SIZE];
        int got_code = -1;
        EXPECT_EQ(read_ftp_reply(&ctrl_, got, &got_code), 1) << "connection end is a failure";
    }
}

TEST_F(FtpReply, HangUpInsideMultiLineReplyFails)
{
    feed("220-Welcome\r\n220-more\r\n", true);
    char got[FTP_LINE_SIZE];
    int code = -1;
    EXPECT_EQ(read_ftp_reply(&ctrl_, got, &code), 1);
}

TEST_F(FtpReply, KeepsAtMost510Bytes)
{
    feed("200 " + std::string(700, 'b') + "\r\n", true);
    char got[FTP_LINE_SIZE];
    int code = -1;
    ASSERT_EQ(read_ftp_reply(&ctrl_, got, &code), 0);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(strlen(got), FTP_LINE_MAX);
}

} // namespace
