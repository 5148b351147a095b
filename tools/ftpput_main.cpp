#include "common/cli_info.h"
#include "tools/ftpput.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr const char kUsage[] =
    "Usage: acc-ftpput REMOTE LOCAL\n"
    "       acc-ftpput --help | --version\n"
    "\n"
    "Uploads the file LOCAL (\"-\" for standard input) as REMOTE to the FTP\n"
    "server fixed by the build, in passive mode. Exit status 0 on success.\n";
}  // namespace

// The server and account are build settings (tools/CMakeLists.txt).
int main(int argc, char **argv)
{
    if (print_info_args(argc, argv, "acc-ftpput", kUsage)) return 0;
    const FTP_SETTINGS cfg{ACC_FTP_SERVER, ACC_FTP_PORT, ACC_FTP_USER, ACC_FTP_PASSWORD};
    return ftpput_main(argc, argv, cfg);
}
