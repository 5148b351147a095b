// acc-status: see tools/status.h and acc-status(1).
#include "tools/status.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    status::options opts;
    if (int rc = status::parse_args(argc, argv, &opts); rc != 0) return rc == 1 ? 0 : 2;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) opts.exe.assign(self, static_cast<size_t>(n));
    bool complete = false;
    std::string error;
    json_object *report = status::gather(opts, &complete, &error);
    if (!report) {
        fprintf(stderr, "acc-status: %s\n", error.c_str());
        return 2;
    }
    if (opts.json)
        printf("%s\n", json_object_to_json_string_ext(report, JSON_C_TO_STRING_PRETTY |
                                                                  JSON_C_TO_STRING_NOSLASHESCAPE));
    else
        fputs(status::render_text(report).c_str(), stdout);
    json_object_put(report);
    return complete ? 0 : 1;
}
