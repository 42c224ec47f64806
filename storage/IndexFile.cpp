/*
 * Opens, frames and closes the text file that holds one column's index keys. A load runs
 * openIndexFileForLoad, the caller's own reading of the keys, then closeIndexFileAfterLoad; a
 * store asks indexKeysFitLines first, then creates the file, writes its lines and closes it. The
 * only state between the calls is the open FILE.
 */
#include "storage/IndexFile.h"

#include "core/Files.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/IndexKey.h"

#include <cstring>
#include <sys/stat.h>

namespace qv {

namespace {
constexpr int kLineSize = 512;
} // namespace

FILE* openIndexFileForLoad(const FieldDescriptor* column, int32_t* announced) {
    FILE* f = QV_fopen(indexFilePath(column).c_str(), "r+");
    if (!f) return nullptr;
    char line[kLineSize];
    // Every key takes at least four bytes (a key line and a record-key line),
    // so a count the file cannot hold is damage, not a reason to reserve
    // room for it.
    struct stat st;
    if (QV_fgets_nocr(line, sizeof line, f) && recordKeyLine(line, announced) && ::fstat(fileno(f), &st) == 0 &&
        *announced <= st.st_size / 4) {
        return f;
    }
    QV_fclose(f);
    return nullptr;
}

bool closeIndexFileAfterLoad(FILE* f) {
    char line[kLineSize];
    // A key line left unread gives false here, just as a missing end does.
    bool ended = QV_fgets_nocr(line, sizeof line, f) && std::strcmp(line, "end") == 0;
    QV_fclose(f);
    return ended;
}

bool indexKeysFitLines(const FieldDescriptor* column, const char* columnName, bool allFit) {
    if (allFit) return true;
    QV_removeFile(indexFilePath(column).c_str());
    char text[160];
    std::snprintf(text, sizeof text, "index of %s not stored: a key holds a line break", columnName);
    ServerObject::logMessage(text);
    return false;
}

FILE* createIndexFileForStore(const FieldDescriptor* column, int32_t count) {
    FILE* f = QV_fopen(indexFilePath(column).c_str(), "w+");
    if (f) std::fprintf(f, "%d\n", count);
    return f;
}

void writeIndexKeyLine(FILE* f, const char* key) {
    // The NULL key is itself a line break; written as it is, it would make two empty lines.
    if (std::strcmp(key, "\n") == 0) std::fprintf(f, "%c\n", kNullKeyByte);
    else std::fprintf(f, "%s\n", key);
}

bool closeIndexFileAfterStore(FILE* f) {
    std::fputs("end\n", f);
    // ferror must be asked before the close ends the stream; the close counts too, since buffered
    // text may reach the file only then.
    bool written = std::ferror(f) == 0;
    if (QV_fclose(f) != 0) written = false;
    return written;
}

} // namespace qv
