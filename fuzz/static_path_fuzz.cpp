// libFuzzer target: the request path of a web console file, as a LAN
// client sends it. An accepted path must stay a plain relative path:
// no NUL, no leading "/", no empty, "." or ".." segment, within the
// length limit, and ending in a file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ctrl/static_files.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path(reinterpret_cast<const char *>(data), size);
    std::string rel;
    if (parse_static_path(path.c_str(), &rel) != STATIC_OK) return 0;
    if (rel.empty() || rel.size() > STATIC_PATH_MAX || rel.find('\0') != std::string::npos ||
        rel.front() == '/' || rel.back() == '/' || rel.find('\\') != std::string::npos)
        abort();
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end == start || rel[start] == '.') abort();
        start = end + 1;
    }
    (void)static_content_type(rel);
    return 0;
}
