#include "tools/logsend.h"

int main(int argc, char **argv) { return logsend_main(argc, argv); }
