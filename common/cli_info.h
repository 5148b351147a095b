// Every program, tool and simulator answers an exact "--help" or
// "--version" as its first argument before anything starts; "--config"
// handling is untouched.
#pragma once

#include <cstdio>
#include <cstring>

// Prints the usage or "NAME VERSION" and returns true when the first
// argument asks for it; the caller then exits with status 0.
inline bool print_info_args(int argc, char **argv, const char *name, const char *usage)
{
    if (argc < 2) return false;
    if (strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return true;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", name, ACC_VERSION);
        return true;
    }
    return false;
}

// For a wrong command line: the same usage text on stderr, status 2.
inline int print_usage_error(const char *usage)
{
    fputs(usage, stderr);
    return 2;
}
