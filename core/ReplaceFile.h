// Whole-file replacement that a crash cannot tear.
//
// The new contents go to a temporary file beside the target, are flushed to
// the disk, and the temporary file is then renamed over the target, so a
// reader (or a restart after a crash) finds either the old file or the new
// one, never part of one. Every settings file is written this way.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Replaces the file at path with bytes. The new file keeps the owner's
// permission bits of the one it replaces, and no others (0600 for a new
// file, whatever the umask). false,
// with the old file untouched and no temporary file left, when any step
// fails. The path is taken whole.
bool QV_replaceFile(const char* path, std::string_view bytes);

namespace testhooks {
// Called with the temporary file's path once it is complete on disk and
// before it is renamed into place; tests use it to stop the process there.
// nullptr (the default) calls nothing.
using ReplaceFileHook = void (*)(const char* temporaryPath);
void setReplaceFileHook(ReplaceFileHook hook);
} // namespace testhooks

} // namespace qv
