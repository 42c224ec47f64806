#include "launcher/DatabaseArchive.h"

#include "core/Files.h"
#include "launcher/DatabaseName.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace qv {

namespace {

struct ArchiveFree {
    void operator()(archive* a) const {
        if (a) {
            archive_read_free(a);
        }
    }
};
struct WriteFree {
    void operator()(archive* a) const {
        if (a) archive_write_free(a);
    }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The archive being made: libarchive's output goes to the block.
struct PackOut {
    std::shared_ptr<ByteBlock> block;
    // Bytes libarchive handed on from where they already lay, at the
    // block's end (file data read there in place).
    uint64_t inPlace = 0;
};

la_ssize_t appendTo(archive*, void* out, const void* bytes, size_t n) {
    PackOut& o = *static_cast<PackOut*>(out);
    if (bytes == o.block->data() + o.block->size()) {
        o.inPlace += n;
    } else if (!o.block->reserve(n)) {
        return -1;
    }
    o.block->append(bytes, n);
    return static_cast<la_ssize_t>(n);
}

// File data is read straight into the archive: this much at a time.
constexpr size_t kReadPiece = 8u << 20;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; false when the close reported an error.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool addMember(archive* a, PackOut& out, const fs::path& full, const std::string& member, const struct stat& st) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), member.c_str());
    archive_entry_set_perm(entry.get(), st.st_mode & 07777 & ~06000);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode)) {
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        return archive_write_header(a, entry.get()) == ARCHIVE_OK;
    }
    FileDescriptor in(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return false;
    struct stat opened;
    if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), opened.st_size);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return false;
    int64_t left = opened.st_size;
    while (left > 0) {
        // The data is read to the archive's end and handed to libarchive
        // from there: written unblocked, it passes it straight back to
        // appendTo, which only counts it. Anything else it wrote there
        // instead would show as bytes not counted in place.
        const size_t piece = static_cast<size_t>(std::min<int64_t>(left, kReadPiece));
        if (!out.block->reserve(piece)) return false;
        char* at = out.block->data() + out.block->size();
        ssize_t n = ::read(in.get(), at, piece);
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank while it was read would leave the member short.
        if (n <= 0) return false;
        const uint64_t before = out.inPlace;
        if (archive_write_data(a, at, static_cast<size_t>(n)) != n) return false;
        if (out.inPlace - before != static_cast<uint64_t>(n)) return false;
        left -= n;
    }
    return true;
}

// The member's path below "<name>.db", or nothing when the member does not
// belong there. "" stands for the root directory itself.
std::optional<std::string> memberPath(const char* pathname, const std::string& root) {
    if (!pathname) return std::nullopt;
    std::string p(pathname);
    if (p.compare(0, root.size(), root) != 0) return std::nullopt;
    std::string rest = p.substr(root.size());
    if (rest.empty() || rest == "/") return std::string();
    if (rest[0] != '/') return std::nullopt; // "<name>.dbx/..."
    rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Every component must be a plain name.
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        start = end + 1;
    }
    return rest;
}

bool makeParents(const fs::path& dir, const fs::path& top) {
    if (dir == top) return true;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!makeParents(dir.parent_path(), top)) return false;
    return ::mkdir(dir.c_str(), 0700) == 0;
}

bool syncDirectory(const fs::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Syncs every file and directory of the tree (it holds nothing else), so
// the database is on the disk, names and contents.
bool syncTree(const fs::path& top) {
    std::error_code ec;
    if (!syncDirectory(top)) return false;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        FileDescriptor fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) return false;
    }
    return !ec;
}

bool extractAll(archive* a, const fs::path& target, const std::string& root) {
    archive_entry* entry = nullptr;
    bool sawRoot = false;
    for (;;) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return false;
        std::optional<std::string> rel = memberPath(archive_entry_pathname(entry), root);
        if (!rel) return false;
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return false;
        if (archive_entry_sparse_count(entry) > 0) return false;
        const fs::path dest = rel->empty() ? target : target / *rel;
        const mode_t perm = archive_entry_perm(entry) & 0777;
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            if (!makeParents(dest.parent_path(), target.parent_path())) return false;
            struct stat st;
            if (::lstat(dest.c_str(), &st) == 0) {
                // A directory made before as some member's parent may be
                // named again; anything else there is a second member.
                if (!S_ISDIR(st.st_mode)) return false;
            } else if (::mkdir(dest.c_str(), 0700) != 0) {
                return false;
            }
            ::chmod(dest.c_str(), perm | 0700);
            if (rel->empty()) sawRoot = true;
            break;
        }
        case AE_IFREG: {
            if (rel->empty()) return false;
            if (!makeParents(dest.parent_path(), target.parent_path())) return false;
            FileDescriptor out(
                ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (perm | 0600) & 0777));
            if (out.get() < 0) return false;
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0, written = 0;
            for (;;) {
                int d = archive_read_data_block(a, &block, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK || offset != written) return false;
                if (!QV_rwrite(out.get(), block, size)) return false;
                written += static_cast<la_int64_t>(size);
            }
            if (archive_entry_size_is_set(entry) && written != archive_entry_size(entry)) return false;
            // The disk starts writing now, while the rest is unpacked;
            // syncTree waits for it before the source may remove its copy.
            ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            if (!out.close()) return false;
            sawRoot = true;
            break;
        }
        default:
            return false;
        }
    }
    return sawRoot && ::access(target.c_str(), F_OK) == 0;
}

} // namespace

std::optional<SharedBytes> packDatabaseShared(const std::string& databases, std::string_view name) {
    const std::string root = databaseDirectoryName(name);
    const fs::path top = fs::path(databases) / root;
    struct stat st;
    if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;

    std::error_code ec;
    std::vector<std::pair<fs::path, std::string>> members{{top, root}};
    uintmax_t total = 0;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        members.emplace_back(it->path(), root + "/" + fs::relative(it->path(), top, ec).generic_string());
        if (it->is_regular_file(ec)) total += it->file_size(ec);
    }
    if (ec) return std::nullopt;
    // Room for the usual archive (headers, padding, the end mark); a longer
    // one (long names take extended headers) grows the block.
    PackOut out;
    out.block = ByteBlock::make(static_cast<size_t>(total + members.size() * 1536 + 10240));
    if (!out.block) return std::nullopt;

    std::unique_ptr<archive, WriteFree> a(archive_write_new());
    if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
        // Unblocked: each header and data piece goes straight to the block
        // instead of through a block buffer of libarchive's.
        archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK)
        return std::nullopt;
    for (const auto& [path, member] : members) {
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
        if (!addMember(a.get(), out, path, member, st)) return std::nullopt;
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) return std::nullopt;
    return SharedBytes(out.block);
}

std::optional<std::string> packDatabase(const std::string& databases, std::string_view name) {
    std::optional<SharedBytes> bytes = packDatabaseShared(databases, name);
    if (!bytes) return std::nullopt;
    return std::string(bytes->view());
}

namespace {
// The archive ends with the end-of-archive mark (two zero blocks) after
// whole blocks. libarchive also takes an archive that simply stops between
// two members, which is how a cut-off archive looks.
bool endsWithEndMark(std::string_view bytes) {
    constexpr size_t kBlock = 512;
    if (bytes.size() < 2 * kBlock || bytes.size() % kBlock != 0) return false;
    std::string_view mark = bytes.substr(bytes.size() - 2 * kBlock);
    return mark.find_first_not_of('\0') == std::string_view::npos;
}
} // namespace

bool unpackDatabase(const std::string& databases, std::string_view name, std::string_view bytes) {
    if (!isValidDatabaseName(name) || !endsWithEndMark(bytes)) return false;
    const std::string root = databaseDirectoryName(name);
    const fs::path final = fs::path(databases) / root;
    struct stat st;
    if (::lstat(final.c_str(), &st) == 0) return false;

    // The temporary directory's name does not end in ".db", so a list of the
    // Databases directory never shows it.
    std::string scratch = databases + "/.receive.XXXXXX";
    if (!::mkdtemp(scratch.data())) return false;
    const fs::path target = fs::path(scratch) / root;
    bool ok = false;
    {
        std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
        ok = a && archive_read_support_format_tar(a.get()) == ARCHIVE_OK &&
             archive_read_open_memory(a.get(), bytes.data(), bytes.size()) == ARCHIVE_OK &&
             extractAll(a.get(), target, root);
    }
    ok = ok && syncTree(target);
    // RENAME_NOREPLACE: a database that appeared meanwhile stays as it is.
    ok = ok && ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0;
    ok = ok && syncDirectory(databases);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return ok;
}

} // namespace qv
