// The web console's path checks: what a request path may name, and that
// nothing outside the web root is ever opened.
#include "ctrl/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

TEST(StaticPath, MapsOrRefusesEachPath)
{
    const std::string nul_path = std::string("/a") + '\0' + "b";
    const struct {
        const char *path;
        uint8_t rc;
        const char *rel;
    } cases[] = {
        {"/", STATIC_OK, "index.html"},
        {"/app.js", STATIC_OK, "app.js"},
        {"/lib/ui.js", STATIC_OK, "lib/ui.js"},
        {"/lib/", STATIC_OK, "lib/index.html"},
        {"/games%20list.json", STATIC_OK, "games list.json"},
        {"/%61pp.js", STATIC_OK, "app.js"},
        {"/..", STATIC_BAD_PATH, ""},
        {"/../etc/passwd", STATIC_BAD_PATH, ""},
        {"/lib/../../etc/passwd", STATIC_BAD_PATH, ""},
        {"/%2e%2e/etc/passwd", STATIC_BAD_PATH, ""},
        {"/%2E%2e%2fetc%2fpasswd", STATIC_BAD_PATH, ""},
        {"/lib/%2e%2e", STATIC_BAD_PATH, ""},
        {"/./app.js", STATIC_BAD_PATH, ""},
        {"/.hidden", STATIC_BAD_PATH, ""},
        {"//etc/passwd", STATIC_BAD_PATH, ""},
        {"/%2fetc/passwd", STATIC_BAD_PATH, ""},
        {"etc/passwd", STATIC_BAD_PATH, ""},
        {"", STATIC_BAD_PATH, ""},
        {"/a%00b", STATIC_BAD_PATH, ""},
        {"/a%0", STATIC_BAD_PATH, ""},
        {"/a%zz", STATIC_BAD_PATH, ""},
        {"/a\\..\\b", STATIC_BAD_PATH, ""},
        {"/a%5c..%5cb", STATIC_BAD_PATH, ""},
    };
    for (const auto &c : cases) {
        std::string rel = "junk";
        EXPECT_EQ(parse_static_path(c.path, &rel), c.rc) << c.path;
        if (c.rc == STATIC_OK) {
            EXPECT_EQ(rel, c.rel) << c.path;
        }
    }
    std::string rel;
    EXPECT_EQ(parse_static_path(nullptr, &rel), STATIC_BAD_PATH);
    // a NUL byte ends a C string: what follows it is never seen
    EXPECT_EQ(parse_static_path(nul_path.c_str(), &rel), STATIC_OK);
    EXPECT_EQ(rel, "a");
    std::string longest = "/" + std::string(STATIC_PATH_MAX, 'a');
    EXPECT_EQ(parse_static_path(longest.c_str(), &rel), STATIC_OK);
    EXPECT_EQ(parse_static_path((longest + "a").c_str(), &rel), STATIC_BAD_PATH);
}

class WebRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/webroot.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        root_ = top_ + "/web";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/lib").c_str(), 0755), 0);
        write(root_ + "/index.html");
        write(root_ + "/lib/ui.js");
        write(top_ + "/secret.txt");
        ASSERT_EQ(symlink("lib/ui.js", (root_ + "/inside.js").c_str()), 0);
        ASSERT_EQ(symlink("../secret.txt", (root_ + "/outside.txt").c_str()), 0);
        ASSERT_EQ(symlink("/etc", (root_ + "/etc").c_str()), 0);
        ASSERT_EQ(symlink(top_.c_str(), (root_ + "/up").c_str()), 0);
        ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    }
    void TearDown() override { std::system(("rm -rf " + top_).c_str()); }
    static void write(const std::string &path) { std::ofstream(path) << "x"; }

    std::string top_, root_;
};

TEST_F(WebRoot, OpensOnlyRegularFilesInsideTheRoot)
{
    const struct {
        const char *rel;
        uint8_t rc;
    } cases[] = {
        {"index.html", STATIC_OK},
        {"lib/ui.js", STATIC_OK},
        {"inside.js", STATIC_OK},            // a link that stays inside
        {"outside.txt", STATIC_NOT_FOUND},   // a link out of the root
        {"etc/passwd", STATIC_NOT_FOUND},    // an absolute link out
        {"up/secret.txt", STATIC_NOT_FOUND}, // a directory link out
        {"lib", STATIC_NOT_FOUND},           // directories are never listed
        {"fifo", STATIC_NOT_FOUND},          // nor anything but a file
        {"missing.js", STATIC_NOT_FOUND},
    };
    for (const auto &c : cases) {
        int fd = -2;
        EXPECT_EQ(open_static_file(root_.c_str(), c.rel, &fd), c.rc) << c.rel;
        EXPECT_EQ(fd >= 0, c.rc == STATIC_OK) << c.rel;
        if (fd >= 0) close(fd);
    }
    int fd = -2;
    // a root given through a link and with a trailing slash is the same root
    ASSERT_EQ(symlink(root_.c_str(), (top_ + "/alias").c_str()), 0);
    EXPECT_EQ(open_static_file((top_ + "/alias/").c_str(), "lib/ui.js", &fd), STATIC_OK);
    close(fd);
    EXPECT_EQ(open_static_file((top_ + "/none").c_str(), "index.html", &fd), STATIC_NOT_FOUND);
    EXPECT_EQ(open_static_file("", "index.html", &fd), STATIC_NOT_FOUND);
    // the file-system root would contain every path
    EXPECT_EQ(open_static_file("/", "etc/passwd", &fd), STATIC_NOT_FOUND);
    EXPECT_EQ(fd, -1);
}

TEST(StaticType, ByExtension)
{
    const struct {
        const char *rel, *type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"lib/app.js", "text/javascript; charset=utf-8"},
        {"style.CSS", "text/css; charset=utf-8"},
        {"games.json", "application/json; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"shot.png", "image/png"},
        {"README", "application/octet-stream"},
        {"v1.2/README", "application/octet-stream"},
    };
    for (const auto &c : cases) EXPECT_STREQ(static_content_type(c.rel), c.type) << c.rel;
}

}  // namespace
