#include "ipsetd/config.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"

#include <cstdio>
#include <cstring>

namespace {

// The whole file as text; false when it cannot be read.
bool read_file(const char *path, char **text)
{
    file_ptr fp(fopen(path, "rb"));
    if (!fp) return false;
    size_t cap = 4096, len = 0;
    buf_ptr buf(static_cast<char *>(malloc(cap)));
    if (!buf) return false;
    for (;;) {
        if (len + 1 >= cap) {
            auto *p = static_cast<char *>(realloc(buf.get(), cap * 2));
            if (!p) return false;
            (void)buf.release();
            buf.reset(p);
            cap *= 2;
        }
        size_t n = fread(buf.get() + len, 1, cap - len - 1, fp.get());
        len += n;
        if (n == 0) break;
    }
    if (ferror(fp.get())) return false;
    buf.get()[len] = '\0';
    *text = buf.release();
    return true;
}

}  // namespace

uint8_t get_base_cfg_info(IPSET_OPTIONS *options, const char *path)
{
    char *raw = nullptr;
    if (!read_file(path, &raw)) {
        PRINT_ERR("config file is not exist!\n");
        return 1;
    }
    buf_ptr text(raw);
    json_ptr cfg(json_tokener_parse(text.get()));
    if (!cfg || !json_object_is_type(cfg.get(), json_type_object)) {
        PRINT_ERR("config file is not json!\n");
        return 1;
    }
    json_object *v = nullptr;
    if (!json_object_object_get_ex(cfg.get(), "log", &v) ||
        !json_object_is_type(v, json_type_string)) {
        PRINT_ERR("log config is not exist!\n");
        return 1;
    }
    int len = json_object_get_string_len(v);
    if (len >= static_cast<int>(IPSET_PATH_LEN)) {
        PRINT_ERR("the log file path is too long! len : %d.\n", len);
        return 1;
    }
    acc_strlcpy(options->szLogPath, json_object_get_string(v), sizeof options->szLogPath);
    if (elog_syslog_key(cfg.get(), "syslog", "acc-ipsetd") != 0) {
        PRINT_ERR("the syslog config must be true or false!\n");
        return 1;
    }
    if (!json_object_object_get_ex(cfg.get(), "local-ip", &v) ||
        !json_object_is_type(v, json_type_string)) {
        PRINT_ERR("local-ip config is not exist!\n");
        return 1;
    }
    acc_strlcpy(options->szLocalIp, json_object_get_string(v), sizeof options->szLocalIp);
    return 0;
}

uint8_t init_cfg_options(IPSET_OPTIONS *options, int argc, char **argv)
{
    if (argc < 2 || !argv[1]) {
        PRINT_ERR("the argument is error!\n");
        return 1;
    }
    if (strncmp(argv[1], "--config", strlen("--config")) != 0) {
        PRINT_ERR("the argv[1] error! argv[1] = %s.\n", argv[1]);
        return 1;
    }
    if (argc < 3 || !argv[2] || strlen(argv[2]) >= IPSET_PATH_LEN) {
        PRINT_ERR("the argument is error!\n");
        return 1;
    }
    acc_strlcpy(options->szCfgPath, argv[2], sizeof options->szCfgPath);
    if (get_base_cfg_info(options, options->szCfgPath) != 0) {
        PRINT_ERR("get base configure info failed!\n");
        return 1;
    }
    if (elog_init_cfg(options->szLogPath) != 0) {
        PRINT_ERR("init log configure failed!\n");
        return 1;
    }
    LOG_I("local-ip      = [%s].", options->szLocalIp);
    return 0;
}
