// Reads and writes "database.defaults": see docs/formats/database.defaults.md.
#include "core/XQDefaults.h"
#include "core/Files.h"
#include "core/Paths.h"
#include "core/ReplaceFile.h"
#include "core/ServerObject.h"
#include "core/Text.h"

#include <cstdio>
#include <cstring>

namespace qv {

namespace {

// One whole line, newline removed; false at end of file. A line longer than
// the slot it goes to is read to its end and cut, so the next line is still
// the next line of the file.
bool readLine(FILE* in, std::string& line, size_t max) {
    line.clear();
    int c = QV_fgetc(in);
    // End of file counts only before the first byte, so an empty line is an empty text and a last
    // line without a newline is still read.
    if (c < 0) return false;
    for (; c >= 0 && c != '\n'; c = QV_fgetc(in)) {
        if (line.size() < max) line.push_back(static_cast<char>(c));
    }
    return true;
}

bool fitsLine(const char* text, size_t max) {
    return std::strlen(text) <= max && !std::strchr(text, '\n');
}

} // namespace

XQDefaults::XQDefaults()
    : fileName_(std::string(QV_databasePath()) + "/Databases/" + ServerObject::databaseName() +
                ".db/database.defaults") {}

XQDefaults::XQDefaults(const std::string& fileName) : fileName_(fileName) {}

void XQDefaults::append(const std::string& key, const std::string& value) {
    char keySlot[kKeySlot] = {};
    char valueSlot[kValueSlot] = {};
    // The zeroed slots give both lists full-size elements whatever the length of the text. Adding
    // to both keeps index i of the titles and index i of the values one pair.
    copyLimited(keySlot, sizeof keySlot, key);
    copyLimited(valueSlot, sizeof valueSlot, value);
    defaultTitles_->addElement(keySlot);
    defaultValues_->addElement(valueSlot);
}

void XQDefaults::readDefaults() {
    // Both lists exist before the file is opened, so after a failed open the store counts as read
    // and empty, and readIfNeeded does not try again.
    defaultTitles_ = make<QVStorage>(10, kKeySlot, "database defaults keys");
    defaultValues_ = make<QVStorage>(10, kValueSlot, "database defaults values");
    isDirty_ = false;
    FILE* in = QV_fopen(fileName_.c_str(), "r");
    if (!in) return;
    std::string key, value;
    // A key without its value line (a file of an odd number of lines) is
    // dropped.
    while (readLine(in, key, kMaxKey) && readLine(in, value, kMaxValue)) append(key, value);
    QV_fclose(in);
}

const char* XQDefaults::getDefault(const char* key) {
    readIfNeeded();
    if (!key) return nullptr;
    for (uint32_t i = 0; i < defaultTitles_->count(); ++i) {
        if (std::strcmp(static_cast<const char*>(defaultTitles_->elementAt(i)), key) == 0)
            return static_cast<const char*>(defaultValues_->elementAt(i));
    }
    return nullptr;
}

bool XQDefaults::setDefault(const char* key, const char* value) {
    // Checked before the file is read and before the dirty mark is set, so a refusal touches
    // nothing. Lengths are in bytes: a key of 148 passes, one of 149 is refused.
    if (!key || !value || !fitsLine(key, kMaxKey) || !fitsLine(value, kMaxValue)) return false;
    readIfNeeded();
    isDirty_ = true;
    for (uint32_t i = 0; i < defaultTitles_->count(); ++i) {
        if (std::strcmp(static_cast<const char*>(defaultTitles_->elementAt(i)), key) == 0) {
            char valueSlot[kValueSlot] = {};
            copyLimited(valueSlot, sizeof valueSlot, value);
            defaultValues_->replaceElementAt(i, valueSlot);
            return true;
        }
    }
    append(key, value);
    return true;
}

bool XQDefaults::writeDefaults() {
    // Never read means nothing was changed: writing an empty store would
    // wipe the file's pairs.
    readIfNeeded();
    // The whole text is built in memory first. The pair "a.x" and "5" becomes the two lines a.x
    // and 5, the form readDefaults takes back.
    std::string text;
    for (uint32_t i = 0; i < count(); ++i) {
        text += static_cast<const char*>(defaultTitles_->elementAt(i));
        text += '\n';
        text += static_cast<const char*>(defaultValues_->elementAt(i));
        text += '\n';
    }
    if (!QV_replaceFile(fileName_.c_str(), text)) return false;
    isDirty_ = false;
    return true;
}

uint32_t XQDefaults::movePrefix(const char* prefix, const char* newPrefix) {
    // An empty prefix would match every key, since strncmp over 0 bytes answers equal.
    if (!prefix || !*prefix) return 0;
    readIfNeeded();
    size_t n = std::strlen(prefix);
    uint32_t changed = 0;
    for (uint32_t i = 0; i < defaultTitles_->count();) {
        const char* key = static_cast<const char*>(defaultTitles_->elementAt(i));
        if (std::strncmp(key, prefix, n) != 0) {
            ++i;
            continue;
        }
        ++changed;
        // With prefix "old." and newPrefix "new.", n is 4 and the key "old.size" becomes
        // "new.size". The new key is built in its own string before the slot is replaced.
        std::string moved = newPrefix ? std::string(newPrefix) + (key + n) : std::string();
        if (newPrefix && fitsLine(moved.c_str(), kMaxKey)) {
            char keySlot[kKeySlot] = {};
            copyLimited(keySlot, sizeof keySlot, moved);
            defaultTitles_->replaceElementAt(i, keySlot);
            ++i;
        } else {
            // i stays where it is, because the next pair moves down into this index. Title and
            // value go together so the two lists keep step.
            defaultTitles_->removeElementAt(i);
            defaultValues_->removeElementAt(i);
        }
    }
    if (changed) isDirty_ = true;
    return changed;
}

void XQDefaults::freeDefaults() {
    // readIfNeeded tests defaultTitles_ alone, so this reset is what brings on the next read.
    // Changes not yet written are lost.
    defaultTitles_.reset();
    defaultValues_.reset();
}

} // namespace qv
