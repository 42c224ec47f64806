// The tar archive in which a database directory travels from one launcher to
// another (docs/formats/launcher.md): members "<name>.db" and everything
// below it, directories and regular files only, made and read with
// libarchive in memory.
#pragma once

#include "core/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The archive of "<databases>/<name>.db". Nothing when the directory is
// missing, holds anything but directories and regular files (a link, a
// device), or cannot be read whole.
std::optional<std::string> packDatabase(const std::string& databases, std::string_view name);
// The same archive in a block of its own, made without copying the files'
// data more than once (read straight into place), to be sent as it is.
std::optional<SharedBytes> packDatabaseShared(const std::string& databases, std::string_view name);

// Unpacks an archive of the database name into "<databases>/<name>.db".
// The whole archive is refused, and nothing is left behind, when a member is
// not a directory or regular file (links and hard links included), lies
// outside "<name>.db/" (absolute names, "..", another database's files),
// appears twice, or the archive is damaged or cut short. The members go to a
// temporary directory first, which is synced to the disk and renamed into
// place only once the archive has been read to its end and only when
// "<name>.db" does not exist yet (an existing database is never merged into
// or replaced). YES when the database is in place and on the disk, so the
// sender may remove its copy.
bool unpackDatabase(const std::string& databases, std::string_view name, std::string_view archive);

} // namespace qv
