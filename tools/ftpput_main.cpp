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
    // Exact --help or --version as the first argument answers and ends.
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        puts("acc-ftpput " ACC_VERSION);
        return 0;
    }
    const FTP_SETTINGS cfg{ACC_FTP_SERVER, ACC_FTP_PORT, ACC_FTP_USER, ACC_FTP_PASSWORD};
    return ftpput_main(argc, argv, cfg);
}
