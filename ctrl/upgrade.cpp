/*
 * Takes an upgrade package through its stages: version comparison, download, signature check,
 * unpacking and the install script. The stages do not call each other; they hand over through
 * fixed paths for the package and the unpacked tree. The caller therefore has to run them in
 * order, stop at the first non-zero result and not run two upgrades at once. Unpacking inspects
 * the archive's listing but not its signature, so verification must come before it. The result
 * codes tell the stages apart, except that download and verification share 4.
 */
#include "ctrl/upgrade.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/spawn.h"
#include "ctrl/https_client.h"
#include "ctrl/sys_helpers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// 67108864 bytes. The signature check holds the whole package in memory, so this also bounds that
// allocation.
constexpr size_t kPackageMax = 64u << 20;
// Limits the captured output of each tar listing, which grows with the number of members.
constexpr size_t kListingMax = 4u << 20;

// Most significant number first; the comparison relies on this order.
struct version_parts {
    int part[4];
};

bool parse_version(const char *text, version_parts *out)
{
    size_t len = strlen(text);
    if (len < 7 || len > 10) return false;
    int dots = 0;
    for (size_t i = 0; i < len; ++i) dots += text[i] == '.';
    if (dots != 3 || text[1] != '.') return false;
    // a is the one character before the first dot; b, c, d have 1 or 2
    const char *p = text + 2;
    for (int i = 1; i < 4; ++i) {
        const char *end = strchr(p, '.');
        // b and c end at a dot, d at the end of the text: any other
        // arrangement of the three dots (one of them first) would step
        // p past the terminator.
        if ((end == nullptr) != (i == 3)) return false;
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n < 1 || n > 2) return false;
        p += n + 1;
    }
    p = text;
    for (int i = 0; i < 4; ++i) {
        // atoi stops at the dot, so the parts need not be copied out.
        out->part[i] = atoi(p);
        const char *dot = strchr(p, '.');
        p = dot ? dot + 1 : p + strlen(p);
    }
    return true;
}

// Runs argv without a shell and gathers its standard output. The exit
// status, or -1 when it could not run or its output was too large.
int run_capture(const char *const argv[], std::string *out)
{
    spawn_opts opts;
    opts.out = SPAWN_CAPTURE;
    opts.output = out;
    opts.output_max = kListingMax;
    opts.reset_signals = true;
    int status = 0;
    spawn_rc rc = spawn_run(argv, opts, &status);
    if (rc == SPAWN_E_START)
        LOG_E("[upgrade] start %s failed, errno : %d, msg : %s.", argv[0], status, strerror(status));
    // On SPAWN_E_START status carries an errno value, which must not reach the caller as an exit
    // status.
    return rc == SPAWN_OK ? status : -1;
}

// The views point into text, so its owner must outlive them unchanged. A final line end adds no
// empty line: "a\nb\n" gives two entries, while an empty line in the middle is kept.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Refuses ".." only as a whole component: "a/../b" fails, "a..b" passes. For "dir/" the last round
// starts at the very end of the name, sees an empty part and stops.
bool safe_member_name(std::string_view name)
{
    if (name.empty() || name.front() == '/') return false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        std::string_view part = name.substr(pos, slash == std::string_view::npos ? name.npos : slash - pos);
        if (part == "..") return false;
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return true;
}

// Every member is a plain file or a directory with a relative name that
// stays inside the extraction directory.
bool package_listing_is_safe(const char *pkg)
{
    std::string names, long_list;
    // The plain listing gives exact names, the verbose one starts each line with the member's
    // type. Both list members in archive order, so line i of one belongs to line i of the other.
    const char *const list_names[] = {"tar", "-tzf", pkg, nullptr};
    const char *const list_types[] = {"tar", "-tvzf", pkg, nullptr};
    if (run_capture(list_names, &names) != 0 || run_capture(list_types, &long_list) != 0) {
        LOG_E("[upgrade] list install tar file failed!");
        return false;
    }
    std::vector<std::string_view> n = split_lines(names), t = split_lines(long_list);
    // With different line counts the pairing by index no longer holds, so the whole archive is
    // refused, as is an empty one.
    if (n.empty() || n.size() != t.size()) {
        LOG_E("[upgrade] install tar file listing is not readable.");
        return false;
    }
    for (size_t i = 0; i < n.size(); ++i) {
        if (!safe_member_name(n[i])) {
            LOG_E("[upgrade] refuse member %.*s of the install tar file.", static_cast<int>(n[i].size()),
                  n[i].data());
            return false;
        }
        // Links are refused along with devices and FIFOs: a member extracted through a link could
        // land outside the target directory.
        if (t[i].empty() || (t[i][0] != '-' && t[i][0] != 'd')) {
            LOG_E("[upgrade] refuse member %.*s of the install tar file: not a file or directory.",
                  static_cast<int>(n[i].size()), n[i].data());
            return false;
        }
    }
    return true;
}

bool decode_base64(const char *text, std::vector<unsigned char> *out)
{
    size_t len = strlen(text);
    if (len == 0 || len % 4 != 0 || len > 1024) return false;
    // Every four characters decode to three bytes. EVP_DecodeBlock counts padding as zero bytes,
    // so the pad is taken off below: 88 characters ending in "==" give 66 - 2 = 64 bytes, the size
    // of an Ed25519 signature.
    out->assign(len / 4 * 3, 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(text),
                            static_cast<int>(len));
    if (n < 0) return false;
    size_t pad = (text[len - 1] == '=') + (text[len - 2] == '=');
    out->resize(static_cast<size_t>(n) - pad);
    return true;
}

// The size comes from the opened file, and a read that delivers fewer bytes counts as failure.
bool read_package(const char *path, std::vector<unsigned char> *data)
{
    file_ptr fp(fopen(path, "rbe"));
    if (!fp) return false;
    struct stat st;
    if (fstat(fileno(fp.get()), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kPackageMax)
        return false;
    data->resize(static_cast<size_t>(st.st_size));
    return fread(data->data(), 1, data->size(), fp.get()) == data->size();
}

}  // namespace

uint8_t upgrade_check_version(const char *new_version, const char *cur_version)
{
    if (!new_version || !cur_version) return 3;
    LOG_D("[upgrade] upgrade file version:%s old version:%s ", new_version, cur_version);
    version_parts nv, ov;
    if (!parse_version(new_version, &nv) || !parse_version(cur_version, &ov)) return 3;
    LOG_D("[upgrade]new_version:%d.%2d.%2d.%2d old_version:%d.%2d.%2d.%2d", nv.part[0], nv.part[1],
          nv.part[2], nv.part[3], ov.part[0], ov.part[1], ov.part[2], ov.part[3]);
    for (int i = 0; i < 3; ++i) {
        if (nv.part[i] > ov.part[i]) return 0;
        if (nv.part[i] < ov.part[i]) return 1;
    }
    return nv.part[3] > ov.part[3] ? 0 : 1;
}

uint8_t upgrade_get_file()
{
    std::string url = endpoint_url(EP_PACKAGE);
    for (unsigned attempt = 0; attempt < UPGRADE_DOWNLOAD_TRIES; ++attempt) {
        https_rsp rsp{};
        rsp.mode = HTTPS_RSP_FILE;
        snprintf(rsp.path, sizeof(rsp.path), "%s", UPGRADE_PACKAGE_PATH);
        uint8_t rc = https_sync_get(url.c_str(), nullptr, &rsp);
        bool ok = rc == 0 && rsp.file != nullptr;
        if (rsp.file) {
            // Buffered data may reach the disk only now, so an error in either call means an
            // incomplete package. The file is closed after failed attempts too, before the next
            // one uses the same path.
            if (fflush(rsp.file) != 0) ok = false;
            if (fclose(rsp.file) != 0) ok = false;
            rsp.file = nullptr;
        }
        // an error page is not a package
        if (ok && (rsp.http_code < 200 || rsp.http_code > 299)) {
            LOG_E("[upgrade] install file request answered %ld.", rsp.http_code);
            ok = false;
        }
        if (ok) return 0;
        LOG_D("[upgrade] get install file failed, retry times:%u!", attempt);
    }
    // Reached when every attempt failed; what the last one left is removed so that no later stage
    // finds it.
    if (unlink(UPGRADE_PACKAGE_PATH) != 0 && errno != ENOENT)
        LOG_W("[upgrade] remove %s failed, errno : %d.", UPGRADE_PACKAGE_PATH, errno);
    return 4;
}

uint8_t upgrade_verify_package(const char *key_path, const char *signature_b64)
{
    // Each refusal goes through here and deletes the package, so a file that failed verification
    // is not left for the unpack stage. A missing key or signature is a refusal too, not a reason
    // to skip the check.
    auto fail = [](const char *why) -> uint8_t {
        LOG_E("[upgrade] install file verification failed: %s.", why);
        if (unlink(UPGRADE_PACKAGE_PATH) != 0 && errno != ENOENT)
            LOG_W("[upgrade] remove %s failed, errno : %d.", UPGRADE_PACKAGE_PATH, errno);
        return 4;
    };
    if (!key_path || !*key_path) return fail("no public key configured");
    if (!signature_b64 || !*signature_b64) return fail("no signature published");
    std::vector<unsigned char> sig;
    if (!decode_base64(signature_b64, &sig) || sig.size() != 64) return fail("malformed signature");

    file_ptr kf(fopen(key_path, "re"));
    if (!kf) return fail("public key file cannot be opened");
    pkey_ptr key(PEM_read_PUBKEY(kf.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("public key is not Ed25519");

    std::vector<unsigned char> data;
    if (!read_package(UPGRADE_PACKAGE_PATH, &data)) return fail("package cannot be read");
    md_ctx_ptr md(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. OpenSSL verifies it in one call
    // over the complete message, which is why the package was read whole.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail("verifier cannot be set up");
    // Only 1 means a match; 0 is a mismatch and a negative value an error, and both must refuse.
    if (EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) != 1)
        return fail("bad signature");
    LOG_I("[upgrade] install file signature verified, %zu bytes.", data.size());
    return 0;
}

uint8_t upgrade_unpack()
{
    if (!package_listing_is_safe(UPGRADE_PACKAGE_PATH)) {
        LOG_E("[upgrade] uncompress failed, the install tar file is refused.");
        return 5;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/acc_upgrade.XXXXXX";
    if (!mkdtemp(dir)) {
        LOG_E("[upgrade] mkdtemp failed, errno : %d, msg : %s.", errno, strerror(errno));
        return 5;
    }
    // Ownership and exact modes recorded in the archive are not restored: files belong to the
    // extracting user and the umask applies.
    const char *const argv[] = {"tar",       "-C", dir, "--no-same-owner", "--no-same-permissions",
                                "-xzf", UPGRADE_PACKAGE_PATH, nullptr};
    int status = run_program(argv, true);
    uint8_t rc = 0;
    // The tree is looked for inside the private directory and moved only after tar succeeded, so a
    // failed extraction leaves the previous tree alone. That one is removed just before the move,
    // as rename cannot replace a directory with contents. rename also needs both paths on one file
    // system.
    std::string tree = std::string(dir) + "/tavuro";
    struct stat st;
    if (status != 0) {
        LOG_E("[upgrade] tar exit status %d.", status);
        rc = 5;
    } else if (lstat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG_E("[upgrade] the install tar file has no tavuro directory.");
        rc = 5;
    } else if (remove_tree(UPGRADE_TREE_PATH) != 0 || rename(tree.c_str(), UPGRADE_TREE_PATH) != 0) {
        LOG_E("[upgrade] move %s to %s failed, errno : %d, msg : %s.", tree.c_str(),
              UPGRADE_TREE_PATH, errno, strerror(errno));
        rc = 5;
    }
    // Runs on success and failure alike; after a successful move it clears whatever else the
    // archive contained.
    if (remove_tree(dir) != 0) LOG_W("[upgrade] remove %s failed.", dir);
    return rc;
}

// The script is passed to sh as an argument, so it needs no execute permission. The call waits for
// it, and both a non-zero exit status and a failed start (-1) become 6.
uint8_t upgrade_install()
{
    const char *const argv[] = {"sh", UPGRADE_INSTALL_SCRIPT, "upgrade", nullptr};
    int status = run_program(argv, true);
    if (status != 0) {
        LOG_E("[upgrade] install script exit status %d.", status);
        return 6;
    }
    return 0;
}
