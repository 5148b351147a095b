#include "tools/ftpput.h"

// The server and account are build settings (tools/CMakeLists.txt).
int main(int argc, char **argv)
{
    const FTP_SETTINGS cfg{ACC_FTP_SERVER, ACC_FTP_PORT, ACC_FTP_USER, ACC_FTP_PASSWORD};
    return ftpput_main(argc, argv, cfg);
}
