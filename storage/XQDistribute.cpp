#include "storage/XQDistribute.h"

#include "core/Bytes.h"
#include "core/ConvertTypes.h"
#include "core/Locks.h"
#include "core/Numbers.h"
#include "core/ServerObject.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"
#include "storage/ValueList.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace qv {

namespace {

// Bytes of a blob on one line of an "OBJECT" record.
constexpr size_t kHexBytesPerLine = 42;

struct Journal {
    std::mutex distributedLock;  // one record's write
    std::atomic<bool> isDistributed{false};
    std::string filename;
    int fd = -1;
    off_t size = 0;  // what the file holds: whole records only
};

Journal& journal() {
    // Never destroyed: hooks of other threads may still write while the
    // process exits.
    static Journal* j = new Journal;
    return *j;
}

// Appends the record whole. A write that fails part way is cut back off, so
// the next record starts where this one would have.
void writeRecord(const std::string& text) {
    Journal& j = journal();
    std::lock_guard guard(j.distributedLock);
    if (j.fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(j.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (::ftruncate(j.fd, j.size) != 0) {
                // Nothing more can be done for this record; the next write
                // tries again from where the file really ends.
            }
            ServerObject::logMessage(("distribution journal " + j.filename + ": a record could not be written").c_str());
            return;
        }
        done += static_cast<size_t>(n);
    }
    j.size += static_cast<off_t>(text.size());
}

std::string header(const char* kind, staticRecord* record, Table* table, bool* ok) {
    char id[kLongLongTextSize];
    *ok = XQDistribute::rowIdText(record, table, id);
    if (!*ok) return {};
    return std::string(kind) + "\n" + table->getTableName() + "\n'" + id + "'\n";
}

// The name and value lines of every given column but column 0; whether any.
bool appendValues(std::string& out, ValueList* values, Table* table) {
    bool any = false;
    for (int32_t i = 1; values && i < table->numFields(); ++i) {
        const unsigned char* v = values->getAdjField(i);
        if (!v) continue;
        any = true;
        out += table->getFldName(i);
        out += '\n';
        out += XQDistribute::storeValue(v, table->getType(i));
        out += '\n';
    }
    return any;
}

} // namespace

bool XQDistribute::setFileName(const char* path) {
    Journal& j = journal();
    std::lock_guard guard(j.distributedLock);
    j.isDistributed = false;
    if (j.fd >= 0) {
        std::lock_guard files(systemLock());
        ::close(j.fd);
        j.fd = -1;
    }
    if (!path) return false;
    {
        std::lock_guard files(systemLock());
        j.fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    }
    if (j.fd < 0) return false;
    j.filename = path;
    j.size = 0;
    j.isDistributed = true;
    return true;
}

bool XQDistribute::isDistributed() { return journal().isDistributed.load(); }

bool XQDistribute::rowIdText(staticRecord* record, Table* table, char (&out)[kLongLongTextSize]) {
    if (!record || !table || table->numFields() < 1 || table->getType(0) != 'Q') return false;
    const unsigned char* v = record->getField(0);
    if (!v || isNullValue('Q', v)) return false;
    lltoa(getLE64s(v), out);
    return true;
}

void XQDistribute::insertUsing(ValueList* values, staticRecord* record, Table* table) {
    if (!isDistributed() || !ServerObject::isNormalOperation()) return;
    bool ok;
    std::string text = header("INSERT", record, table, &ok);
    if (!ok) return;
    appendValues(text, values, table);
    writeRecord(text + ".end.\n");
}

void XQDistribute::updateUsing(ValueList* values, staticRecord* record, Table* table) {
    if (!isDistributed() || !ServerObject::isNormalOperation()) return;
    bool ok;
    std::string text = header("UPDATE", record, table, &ok);
    if (!ok || !appendValues(text, values, table)) return;
    writeRecord(text + ".end.\n");
}

void XQDistribute::deleteUsingRecord(staticRecord* record, Table* table) {
    if (!isDistributed() || !ServerObject::isNormalOperation()) return;
    bool ok;
    std::string text = header("DELETE", record, table, &ok);
    if (!ok) return;
    writeRecord(text + ".end.\n");
}

std::string XQDistribute::storeValue(const unsigned char* value, char type) {
    if (!value || isNullValue(type, value)) return "NULL";
    char text[64];
    switch (type) {
    case 'C':
    case 'D':
    case 'O':
    case 'T': return fixString(reinterpret_cast<const char*>(value));
    case 'I':
    case 'L': std::snprintf(text, sizeof text, "%d", getLE32s(value)); break;
    // Date-times are seconds as doubles and are written as doubles, so that
    // every name line has its value line.
    case 'F':
    case '!': std::snprintf(text, sizeof text, "%.10f", getLEDouble(value)); break;
    case 'M': return fixMoney(getLE64s(value));
    // Exactly, as an integer: a double would round values past 2^53.
    case 'Q': std::snprintf(text, sizeof text, "%" PRId64, getLE64s(value)); break;
    default: return "NULL";  // a column of no known type holds no value
    }
    return text;
}

std::string XQDistribute::fixString(const char* text) {
    if (!text || std::strcmp(text, "\n") == 0) return "NULL";
    std::string out = "'";
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default: out += *p;
        }
    }
    return out + "'";
}

std::string XQDistribute::fixMoney(int64_t hundredths) {
    unsigned char bytes[8];
    putLE64s(bytes, hundredths);
    if (isNullValue('M', bytes)) return "NULL";
    char text[100];
    ConvertTypes::LongLongToMoney(hundredths, text, sizeof text);
    return text;
}

void XQDistribute::storeBlob(const void* bytes, const char* name, size_t length, const char* identifier) {
    if (!isDistributed()) return;
    std::string text = std::string("OBJECT\n") + (identifier ? identifier : "") + "\n" + (name ? name : "") + "\n";
    const auto* b = static_cast<const unsigned char*>(bytes);
    char hex[4];
    for (size_t i = 0; b && i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%2X", b[i]);
        text += hex;
        if ((i + 1) % kHexBytesPerLine == 0) text += '\n';
    }
    if (length % kHexBytesPerLine != 0) text += '\n';
    writeRecord(text + ".end.\n");
}

void XQDistribute::removeBlob(const char* key) {
    if (!isDistributed()) return;
    writeRecord(std::string("DELOBJECT\n") + (key ? key : "") + "\n.end.\n");
}

} // namespace qv
