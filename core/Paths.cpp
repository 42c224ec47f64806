/*
 * Builds the installation paths and wraps the file system calls that work on them. Most operations
 * pass their path through cutAtBlank first and then report success as a bool; the two removals
 * also compare the result with what was given and refuse when they differ. The installation
 * directory is read from the environment once, so a later change of the variable has no effect.
 */
#include "core/Paths.h"
#include "core/Files.h"
#include "core/Environment.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qv {

namespace {

std::string turnSlashes(std::string path) {
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// The Unix form: the path up to its first blank.
std::string cutAtBlank(const char* path) {
    std::string p(path ? path : "");
    size_t blank = p.find(' ');
    if (blank != std::string::npos) p.resize(blank);
    return p;
}

// lstat does not follow links, so a link whose target is gone still counts as something at the
// path.
bool exists(const std::string& p) {
    struct stat st;
    return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

} // namespace

const char* QV_databasePath() {
    // Never destroyed: threads that outlive main (a registration renewer,
    // the message sender) may still build paths while the process exits.
    static const std::string* root = new std::string(env::text(env::kRootVar, env::kDefaultRoot));
    return root->c_str();
}

const char* QV_applicationPath() { return "/LocalApps"; }

const char* QV_hostSettingsPath() { return QV_databasePath(); }

std::string QV_windowsInstallationPath(const std::string& nextRoot) {
    return turnSlashes(nextRoot + "\\Quorvale");
}

std::string QV_windowsApplicationPath(const std::string& nextRoot) {
    return turnSlashes(nextRoot + "\\Quorvale\\Apps");
}

std::string QV_preparePath(const std::string& path, bool windowsHost) {
    return windowsHost ? turnSlashes(path) : cutAtBlank(path.c_str());
}

bool QV_removeFile(const char* path) {
    std::string p = cutAtBlank(path);
    // "/data/old copy" is cut to "/data/old" and refused, so a different file is never removed.
    // The NULL test must come before the comparison, which would read through the pointer.
    if (!path || p != path || p.empty()) return false;
    return ::unlink(p.c_str()) == 0;
}

bool QV_removeDirectory(const char* path) {
    std::string p = cutAtBlank(path);
    if (!path || p != path || p.empty()) return false;
    std::error_code ec;
    // The error is not looked at, because the check below decides: a directory that was never
    // there counts as removed. A link is removed itself, not what it points to.
    fs::remove_all(p, ec);
    return !exists(p);
}

bool QV_createDirectory(const char* path) {
    std::string p = cutAtBlank(path);
    return !p.empty() && ::mkdir(p.c_str(), kOwnerDirectoryMode) == 0;
}

// The working directory belongs to the process, so this moves relative paths in all threads.
bool QV_changeDirectory(const char* path) {
    std::string p = cutAtBlank(path);
    return !p.empty() && ::chdir(p.c_str()) == 0;
}

bool QV_copyDirectory(const char* source, const char* destination) {
    std::string from = cutAtBlank(source);
    std::string to = cutAtBlank(destination);
    std::error_code ec;
    // Without the test of the destination, the copy would merge into a directory already there. A
    // copy that fails halfway leaves its part behind, and a second try is then refused until that
    // is removed.
    if (from.empty() || to.empty() || !fs::is_directory(from, ec) || exists(to)) return false;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    return !ec;
}

bool QV_copyFile(const char* source, const char* destination) {
    if (!source || !destination) return false;
    std::error_code ec;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

// A plain file or a link at the path also gives true.
bool QV_directoryExists(const char* path) { return exists(cutAtBlank(path)); }

namespace {
// A real directory (not a link) of this user that nobody else may enter.
bool privateDirectory(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // Any bit for group or others fails the test: 0700 passes, while 0750 leaves 050 under the
    // mask and does not.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}
} // namespace

std::optional<std::string> QV_handOverDirectory(bool create) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && privateDirectory(runtime)) {
        return std::string(runtime);
    }
    std::string dir = "/tmp/quorvale-" + std::to_string(::geteuid());
    // The result is not needed: a directory that already exists makes mkdir fail, and the check
    // that follows judges old and new ones alike.
    if (create) ::mkdir(dir.c_str(), 0700);
    if (!privateDirectory(dir)) return std::nullopt;
    return dir;
}

} // namespace qv
