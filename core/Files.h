// Streams and page files.
//
// Opening and closing go through systemLock; reads and writes do not (their
// callers hold the lock of the object that owns the file). Every descriptor
// and stream is opened close-on-exec, so child processes inherit none.
// Failures are answered (NULL, -1, false), never printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv {

// Every file the system creates is readable and writable by its owner only,
// and every directory its owner's alone, whatever the umask: data files hold
// the password digests, and "QvDefaults" decides where the SQL log goes.
inline constexpr unsigned kOwnerFileMode = 0600;
inline constexpr unsigned kOwnerDirectoryMode = 0700;

// Streams ----------------------------------------------------------------

// Opens a stream with a C library mode of at most 11 characters ("r", "w" or
// "a", then any of "+", "b", "x", "e"); a file it creates has mode 0600. NULL
// when the mode is longer or not such a mode, or the file cannot be opened.
// The path is taken whole.
FILE* QV_fopen(const char* path, const char* mode);
// Closes the stream (NULL is ignored); 0 or EOF as fclose.
int QV_fclose(FILE* stream);
// One line of at most size-1 bytes, newline kept; NULL at end of file.
char* QV_fgets(char* buffer, int size, FILE* stream);
// As QV_fgets, then the text is cut at its first newline. At end of file the
// buffer is not written and NULL is answered.
char* QV_fgets_nocr(char* buffer, int size, FILE* stream);
// The next byte as 0..255; -1 at end of file or on a read error.
int QV_fgetc(FILE* stream);
// Reads up to n bytes; the number read.
size_t QV_read(FILE* stream, void* buffer, size_t n);

// Page files --------------------------------------------------------------
//
// Page I/O is positional (pread/pwrite): no shared file offset, so a read on
// one thread can never be moved by a seek on another.

// Opens for reading and writing, creating the file (mode 0600) when missing
// and never truncating it; the descriptor or -1.
int QV_ropen(const char* path);
// Moves the descriptor's own offset (for the sequential forms below).
bool QV_rseek(int fd, int64_t offset);
// Writes go straight to the descriptor, so there is nothing to flush.
bool QV_rflush(int fd);
// Reads up to n bytes at offset. A short read at end of file succeeds; the
// bytes past what the file held are zero-filled. *got, when given, receives
// the number of bytes the file held. false only when a read fails.
bool QV_rread(int fd, void* buffer, size_t n, int64_t offset, size_t* got = nullptr);
// Writes all n bytes at offset; true only when all n were written.
bool QV_rwrite(int fd, const void* buffer, size_t n, int64_t offset);
// Sequential forms at the descriptor's offset (which they advance).
bool QV_rread(int fd, void* buffer, size_t n);
bool QV_rwrite(int fd, const void* buffer, size_t n);
// Closes it; -1 is ignored.
void QV_rclose(int fd);
// Opens path with open(2)'s flags (close-on-exec added) and, when O_CREAT
// makes it, mode, under the process-wide lock of every open and close; the
// descriptor or -1. Close it with QV_rclose.
int QV_open(const char* path, int flags, unsigned mode = 0);
// Makes what was written through the descriptor durable (fdatasync): true
// only when the bytes and the file's length are on the device. A file whose
// description must never run ahead of its pages is synced before that
// description is written.
bool QV_rsync(int fd);

} // namespace qv
