// The acceleration record file: round trip, the memory copy and the
// bounded history the AccRecord route reads.
#include "common/role.h"
#include "common/strutil.h"
#include "ctrl/acc_record.h"
#include "ctrl/acc_state.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/login_record.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char *kPath = "/tmp/acc_record_test.json";

std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const char *path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string compact(json_object *o)
{
    return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

class AccRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        acc_set_role(ACC_ROLE_CTRL);
        open_test_log();
        unlink(kPath);
        acc_strlcpy(g_ctrl_ctx.cfg.game_info, kPath, sizeof(g_ctrl_ctx.cfg.game_info));
        login_reply_t reply{};
        reply.userId = 10001;
        set_login_reply(&g_ctrl_ctx, reply);
        acc_record_forget(&g_ctrl_ctx);
    }
    void TearDown() override
    {
        clear_acc_info();
        acc_record_forget(&g_ctrl_ctx);
        unlink(kPath);
    }
    // acc_info as a start of this game and device leaves it
    static void accelerate(uint32_t game, const char *mac, const char *zone = "zone-1")
    {
        acc_request_t &r = g_ctrl_ctx.acc_request;
        r = acc_request_t{};
        r.gameId = game;
        r.gameType = 2;
        r.gameArea = 31;
        r.serverid = 32;
        r.devType = 3;
        acc_strlcpy(r.devMac, mac, sizeof(r.devMac));
        acc_strlcpy(r.devIpv4, "192.168.1.20", sizeof(r.devIpv4));
        acc_strlcpy(r.gameName, "Game", sizeof(r.gameName));
        acc_strlcpy(r.gameAreaName, "Area", sizeof(r.gameAreaName));
        acc_strlcpy(r.zoneName, zone, sizeof(r.zoneName));
        acc_strlcpy(r.serverName, "srv-9", sizeof(r.serverName));
        ASSERT_EQ(fill_acc_ing_game_info(r), 0);
    }
    static std::string acc_record_reply()
    {
        json_object *o = json_object_new_object();
        EXPECT_EQ(get_acc_record(&g_ctrl_ctx, o), 0);
        json_object *rec = nullptr;
        std::string out = json_object_object_get_ex(o, "accRecord", &rec) ? compact(rec) : "";
        json_object_put(o);
        return out;
    }
};

const char *kRecord =
    "{\"gameId\":7001,\"gameName\":\"Game\",\"gameType\":2,\"gameArea\":31,"
    "\"gameAreaName\":\"Area\",\"serverid\":32,\"devMac\":\"AA:BB:CC:DD:EE:FF\",\"devType\":3,"
    "\"zoneName\":\"zone-1\",\"serverName\":\"srv-9\"}";

TEST_F(AccRecord, SaveWritesThePrettyFileAndTheRecordSurvivesARestart)
{
    accelerate(7001, "AA:BB:CC:DD:EE:FF");
    ASSERT_EQ(save_acc_record(&g_ctrl_ctx), 0);
    std::string text = read_file(kPath);
    EXPECT_NE(text.find("\n  \"gameId\":7001,\n"), std::string::npos) << text;
    json_object *file = json_tokener_parse(text.c_str());
    ASSERT_NE(file, nullptr);
    json_object *uid = nullptr, *rec = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(file, "userId", &uid));
    EXPECT_EQ(json_object_get_int64(uid), 10001);
    ASSERT_TRUE(json_object_object_get_ex(file, "record", &rec));
    EXPECT_STREQ(json_object_get_string(rec), "[]");
    json_object_put(file);
    EXPECT_EQ(acc_record_reply(), kRecord);

    // restart: the first request reads the file and fills the memory copy
    acc_record_forget(&g_ctrl_ctx);
    EXPECT_EQ(acc_record_reply(), kRecord);
    EXPECT_STREQ(g_ctrl_ctx.last_acc_record.zoneName, "zone-1");
    EXPECT_STREQ(g_ctrl_ctx.last_acc_record.serverName, "srv-9");
    unlink(kPath);
    EXPECT_EQ(acc_record_reply(), kRecord);  // now from memory
}

TEST_F(AccRecord, SameGameAndDeviceWritesOnce)
{
    accelerate(7001, "AA:BB:CC:DD:EE:FF");
    ASSERT_EQ(save_acc_record(&g_ctrl_ctx), 0);
    unlink(kPath);
    accelerate(7001, "aa:bb:cc:dd:ee:ff", "zone-2");
    ASSERT_EQ(save_acc_record(&g_ctrl_ctx), 0);
    EXPECT_NE(access(kPath, F_OK), 0);
    // another device is a new record
    accelerate(7001, "AA:BB:CC:DD:EE:00");
    ASSERT_EQ(save_acc_record(&g_ctrl_ctx), 0);
    EXPECT_EQ(access(kPath, F_OK), 0);
}

TEST_F(AccRecord, MissingOrDamagedFileGivesAnEmptyRecord)
{
    for (const char *content : {static_cast<const char *>(nullptr), "", "{\"gameId\":", "[1,2]"}) {
        SCOPED_TRACE(content ? content : "(no file)");
        acc_record_forget(&g_ctrl_ctx);
        unlink(kPath);
        if (content) write_file(kPath, content);
        EXPECT_EQ(acc_record_reply(), "{}");
    }
    EXPECT_EQ(get_acc_record(&g_ctrl_ctx, nullptr), 2);
}

TEST_F(AccRecord, ReadingTheWholeFile)
{
    char *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(get_acc_game_record(kPath, &buf, &len), 4);
    EXPECT_EQ(buf, nullptr);
    write_file(kPath, "");
    EXPECT_EQ(get_acc_game_record(kPath, &buf, &len), 31);
    EXPECT_NE(read_test_log().find("have no data!"), std::string::npos);
    EXPECT_EQ(get_acc_game_record(nullptr, &buf, &len), 2);
    // exactly 1024 bytes: the buffer still ends in a zero byte
    write_file(kPath, std::string(1024, 'x'));
    ASSERT_EQ(get_acc_game_record(kPath, &buf, &len), 0);
    EXPECT_EQ(len, 1024u);
    EXPECT_EQ(buf[1024], '\0');
    EXPECT_EQ(strlen(buf), 1024u);
    free(buf);
}

TEST_F(AccRecord, HistoryIsBoundedAndPerUser)
{
    accelerate(7001, "AA:BB:CC:DD:EE:FF");
    ASSERT_EQ(save_acc_record(&g_ctrl_ctx), 0);
    const size_t total = ACC_RECORD_HISTORY_MAX + 5;
    for (size_t i = 1; i <= total; ++i) {
        accelerate(static_cast<uint32_t>(i), "AA:BB:CC:DD:EE:FF");
        g_ctrl_ctx.acc_info.start_time = time(nullptr) - 60;
        g_ctrl_ctx.acc_info.delay = 12;
        g_ctrl_ctx.acc_info.pkgLoss = 1;
        g_ctrl_ctx.acc_info.stability = 2;
        ASSERT_EQ(append_acc_history(&g_ctrl_ctx), 0);
    }
    auto history = [] {
        json_object *file = json_tokener_parse(read_file(kPath).c_str());
        json_object *rec = nullptr, *uid = nullptr;
        EXPECT_TRUE(json_object_object_get_ex(file, "record", &rec));
        EXPECT_TRUE(json_object_object_get_ex(file, "userId", &uid));
        // the record keys stay beside the history
        EXPECT_TRUE(json_object_object_get_ex(file, "serverName", nullptr));
        json_object *arr = json_tokener_parse(json_object_get_string(rec));
        std::pair<int64_t, json_object *> out{json_object_get_int64(uid), arr};
        json_object_put(file);
        return out;
    };
    auto [user, arr] = history();
    EXPECT_EQ(user, 10001);
    ASSERT_EQ(json_object_array_length(arr), ACC_RECORD_HISTORY_MAX);
    json_object *first = json_object_array_get_idx(arr, 0);
    json_object *last = json_object_array_get_idx(arr, ACC_RECORD_HISTORY_MAX - 1);
    json_object *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(first, "gameId", &v));
    EXPECT_EQ(json_object_get_int(v), 6);  // the oldest five went
    std::string newest = compact(last);
    EXPECT_EQ(newest.substr(0, newest.find("\"accTime\"")),
              "{\"gameId\":25,\"gameName\":\"Game\",\"gameType\":2,\"gameArea\":31,"
              "\"gameAreaName\":\"Area\",\"serverid\":32,\"pkgLoss\":1,\"stability\":2,"
              "\"delay\":12,");
    EXPECT_NE(newest.find(",\"devs\":{\"devType\":3,\"devIpv4\":\"192.168.1.20\",\"devName\":\"\","
                          "\"devMac\":\"AA:BB:CC:DD:EE:FF\"},"),
              std::string::npos);
    ASSERT_TRUE(json_object_object_get_ex(last, "accTime", &v));
    EXPECT_GE(json_object_get_int(v), 60);
    // dated by its end, so the console can show when it ran
    ASSERT_TRUE(json_object_object_get_ex(last, ACC_RECORD_KEY_END_TIME, &v));
    EXPECT_NEAR(static_cast<double>(json_object_get_int64(v)), static_cast<double>(time(nullptr)), 60.0);
    json_object_put(arr);

    // the history is kept across a restart and starts anew for another user
    acc_record_forget(&g_ctrl_ctx);
    login_reply_t other{};
    other.userId = 20002;
    set_login_reply(&g_ctrl_ctx, other);
    ASSERT_EQ(append_acc_history(&g_ctrl_ctx), 0);
    auto [user2, arr2] = history();
    EXPECT_EQ(user2, 20002);
    EXPECT_EQ(json_object_array_length(arr2), 1u);
    json_object_put(arr2);
    // the record itself was kept through the rewrite
    acc_record_forget(&g_ctrl_ctx);
    EXPECT_EQ(acc_record_reply(), kRecord);
}

}  // namespace
