#include "ctrl/http_server.h"
#include "ctrl/https_client.h"
#include "ctrl/sys_helpers.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(ResultCodes, EnvelopeTexts)
{
    struct {
        uint8_t code;
        const char *msg;
        uint32_t warn_code;
        const char *warn_msg;
    } cases[] = {
        {0, "成功", 0, "成功"},
        {22, "HTTP请求类型错误", 33619990, "失败，请重试或联系客服（0x02010016）"},
        {29, "用户登录异常", 33619997, "登录失败，请重试或联系客服（0x0201001d）"},
        {32, "读取数据异常", 0x02010020, "数据异常，请重试或联系客服（0x02010020）"},
        {35, "登录状态异常", 0x02010023, "登录状态异常，请重试或联系客服（0x02010023）"},
        {36, "已经绑定了用户", 0x02010024, "绑定状态异常，请重试或联系客服（0x02010024）"},
        {38, "超时", 0x02010026, "失败，请重试或联系客服（0x02010026）"},
        {39, "未知状态", 0x02010027, "失败，请重试或联系客服（0x02010027）"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(get_status_msg(c.code), c.msg);
        EXPECT_EQ(get_warn_code(c.code), c.warn_code);
        char buf[256];
        ASSERT_EQ(get_warn_msg(c.code, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.warn_msg);
    }
    char small[255];
    EXPECT_EQ(get_warn_msg(1, small, sizeof(small)), -1);
    EXPECT_EQ(get_warn_msg(1, nullptr, 256), -1);
}

TEST(ResultCodes, EnvelopeKeyOrder)
{
    json_object *obj = json_object_new_object();
    ASSERT_EQ(add_reply_envelope(obj, 22), 0);
    EXPECT_STREQ(reply_text(obj),
                 "{\"status\":22,\"msg\":\"HTTP请求类型错误\",\"warnCode\":33619990,"
                 "\"warnMsg\":\"失败，请重试或联系客服（0x02010016）\",\"ifVers\":1}");
    json_object_put(obj);
    obj = json_object_new_object();
    ASSERT_EQ(add_reply_envelope(obj, 29, 1001, "bad password"), 0);
    EXPECT_STREQ(reply_text(obj),
                 "{\"status\":29,\"msg\":\"用户登录异常\",\"warnCode\":1001,"
                 "\"warnMsg\":\"bad password\",\"ifVers\":1}");
    json_object_put(obj);
}

TEST(HttpsSink, MemoryModeGrowsAndTerminates)
{
    struct {
        size_t chunk;
        int chunks;
        uint32_t capacity;
    } cases[] = {
        {1024, 1, 2048},
        {1023, 1, 1024},
        {10, 3, 1024},
        {700, 3, 4096},  // doubles rather than growing by one chunk
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chunk);
        https_rsp rsp{};
        std::string chunk(c.chunk, 'x');
        for (int i = 0; i < c.chunks; ++i)
            ASSERT_EQ(save_https_rsp_callback(chunk.data(), 1, chunk.size(), &rsp), chunk.size());
        EXPECT_EQ(rsp.length, c.chunk * c.chunks);
        EXPECT_EQ(rsp.capacity, c.capacity);
        EXPECT_EQ(rsp.data[rsp.length], '\0');
        https_rsp_release(&rsp);
    }
    // a file sink without a path aborts the transfer
    https_rsp rsp{};
    rsp.mode = HTTPS_RSP_FILE;
    char byte = 'x';
    EXPECT_EQ(save_https_rsp_callback(&byte, 1, 1, &rsp), 0u);
    EXPECT_EQ(save_https_rsp_callback(nullptr, 1, 1, &rsp), 0u);
}

TEST(HttpsSink, FileModeReplacesWhatWasAtThePath)
{
    const char *path = "/tmp/sink_test.bin";
    unlink(path);
    ASSERT_EQ(symlink("/tmp/sink_target", path), 0);
    https_rsp rsp{};
    rsp.mode = HTTPS_RSP_FILE;
    snprintf(rsp.path, sizeof(rsp.path), "%s", path);
    char data[] = "package";
    ASSERT_EQ(save_https_rsp_callback(data, 1, 7, &rsp), 7u);
    https_rsp_release(&rsp);
    EXPECT_NE(access("/tmp/sink_target", F_OK), 0);  // the link was not followed
    char buf[16] = {};
    size_t len = sizeof(buf);
    ASSERT_EQ(proc_file_info(FILE_READ, path, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "package");
}

TEST(EndpointTable, Urls)
{
    https_set_hosts("api.h", "web.h", "pkg.h");
    struct {
        uint8_t number;
        const char *url;
    } cases[] = {
        {1, "https://api.h:9004/v2/core/login"},
        {5, "https://api.h:9004/v2/core/bindrouterbyuserid"},
        {7, "https://api.h:9004/v2/core/userrouterrelation"},
        {9, "http://api.h:6080/api/fingerprint/query"},
        {12, "https://web.h/index.php/vendor/get-info"},
        {13, "https://pkg.h/routeplugin/install.tar.gz"},
        {15, "https://api.h:9004/v2/core/routerresponse"},
        {6, ""},
        {8, ""},
        {16, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(endpoint_url(c.number), c.url);
    }
}

TEST(Public, MaskAndFiles)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {R"({"userName":"u","password":"secret","x":1})", R"({"userName":"u","password":"******","x":1})"},
        {R"({"password" : "a\"b"})", R"({"password" : "******"})"},
        {R"({"password":5})", R"({"password":5})"},
        {R"({"password":"unterminated)", R"({"password":"******)"},
    };
    for (const auto &c : cases) EXPECT_EQ(mask_json_keys(c.in, {"password"}), c.out);

    const char *path = "/tmp/public_test.txt";
    char text[] = "0123456789";
    size_t len = 10;
    ASSERT_EQ(proc_file_info(FILE_WRITE, path, text, &len), 0);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char buf[11];
    len = sizeof(buf);
    ASSERT_EQ(proc_file_info(FILE_READ, path, buf, &len), 0);
    EXPECT_EQ(len, 10u);
    char tiny[10];
    len = sizeof(tiny);
    EXPECT_EQ(proc_file_info(FILE_READ, path, tiny, &len), 1);  // not smaller than the buffer
    EXPECT_EQ(proc_file_info(FILE_READ, "/tmp/none", buf, &len), 4);
    EXPECT_EQ(proc_file_info(4, path, buf, &len), 2);
    EXPECT_EQ(proc_file_info(FILE_REMOVE, path, nullptr, nullptr), 0);
    EXPECT_NE(access(path, F_OK), 0);

    uint8_t mac[6];
    EXPECT_EQ(string_to_mac("0a-1B-2c-3D-4e-5F", mac, 6), 0);
    char mtext[18];
    ASSERT_EQ(mac_to_string(mac, mtext, sizeof(mtext)), 0);
    EXPECT_STREQ(mtext, "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(string_to_mac("0a:1b:2c", mac, 6), -1);
    EXPECT_EQ(mac_to_string(mac, mtext, 17), -1);
}

// One whole JSON text or nothing: a value must be complete and followed
// only by white space. A number ending the text is complete (the tokener
// waits for more digits unless it sees the end).
TEST(Public, ParseJsonText)
{
    struct {
        const char *text;
        const char *want;  // compact form, or null for a refusal
    } cases[] = {
        {"0", "0"},
        {"-12", "-12"},
        {"1.5", "1.5"},
        {"true", "true"},
        {"{\"a\":1}", "{\"a\":1}"},
        {" {\"a\":[1,2]} \n", "{\"a\":[1,2]}"},
        {"12 ", "12"},
        {"", nullptr},
        {"{", nullptr},
        {"{\"a\":1", nullptr},
        {"-", nullptr},
        {"1 2", nullptr},
        {"{} x", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        json_object *o = parse_json_text(c.text);
        if (!c.want) {
            EXPECT_EQ(o, nullptr);
        } else {
            ASSERT_NE(o, nullptr);
            EXPECT_STREQ(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), c.want);
        }
        json_object_put(o);
    }
}

}  // namespace
