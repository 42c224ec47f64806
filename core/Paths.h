// The installation directory and path operations.
//
// Every path operation prepares its paths first: on a Windows NT host each
// "/" becomes "\"; on a Unix host a path ends at its first blank (callers may
// end a path with a blank, and no path holds one). QV_copyFile takes its
// paths whole. A remove whose path the blank rule changed removes nothing and
// fails: a name that starts with a blank must never become the removal of its
// parent directory.
#pragma once

#include <optional>
#include <string>

namespace qv {

// The installation directory: $QV_ROOT when set, else "/usr/quorvale";
// worked out on first use and kept.
const char* QV_databasePath();
// The applications directory, "/LocalApps".
const char* QV_applicationPath();
// The directory of the host-wide files: the installation directory.
const char* QV_hostSettingsPath();

// The installation directory of a Windows NT host whose NEXT_ROOT is
// nextRoot: "%s\Quorvale" with every "/" turned into "\".
std::string QV_windowsInstallationPath(const std::string& nextRoot);
// The applications directory of such a host: "%s\Quorvale\Apps", turned alike.
std::string QV_windowsApplicationPath(const std::string& nextRoot);
// The path as the path operations use it on the given kind of host.
std::string QV_preparePath(const std::string& path, bool windowsHost);

bool QV_removeFile(const char* path);
// Removes the directory and everything below it. YES unless the blank rule
// changed the path or something is still there afterwards.
bool QV_removeDirectory(const char* path);
// Creates one directory (the parent must exist).
bool QV_createDirectory(const char* path);
bool QV_changeDirectory(const char* path);
// Copies a directory tree to a path where nothing is yet.
bool QV_copyDirectory(const char* source, const char* destination);
// Copies one file, replacing the destination; both paths are taken whole.
bool QV_copyFile(const char* source, const char* destination);
// YES when anything exists at the path.
bool QV_directoryExists(const char* path);

// The private directory of this user where the administration application
// leaves the console's hand-over file (docs/formats/isql-handover.md):
// $XDG_RUNTIME_DIR when it is a real directory of the user closed to group
// and others, else /tmp/quorvale-<uid> under the same check (made 0700 when
// create is set and it is missing). Nothing when neither passes.
std::optional<std::string> QV_handOverDirectory(bool create);

} // namespace qv
