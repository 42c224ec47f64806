/*
 * Turns the database list and the autostart names into encoded dictionaries and back. Each list
 * lies under one key shared by its encoder and decoder. Decoding gives nothing when the bytes do
 * not decode or the list is absent, but an empty list gives an empty vector, so callers can tell
 * the two apart.
 */
#include "launcher/LauncherLists.h"

#include "core/Dictionary.h"

namespace qv {

namespace {
// These keys are part of the encoded bytes: changing one makes bytes encoded earlier undecodable.
constexpr const char* kListKey = "databaseListForHost";
constexpr const char* kAutoStartKey = "autostartArray";
} // namespace

std::string encodeDatabaseList(const std::vector<DatabaseEntry>& entries) {
    Array list;
    list.reserve(entries.size());
    for (const DatabaseEntry& e : entries) {
        list.emplace_back(Dictionary{{"key", e.key}, {"hostName", e.hostName}, {"databaseName", e.databaseName}});
    }
    return encode(Dictionary{{kListKey, Value(std::move(list))}});
}

std::optional<std::vector<DatabaseEntry>> decodeDatabaseList(const std::string& bytes) {
    std::optional<Dictionary> d = decode(bytes);
    const Array* list = d ? d->array(kListKey) : nullptr;
    if (!list) return std::nullopt;
    std::vector<DatabaseEntry> entries;
    for (const Value& v : *list) {
        const Dictionary* e = v.asDictionary();
        // One element that is not a dictionary refuses the whole list, including entries already
        // read.
        if (!e) return std::nullopt;
        entries.push_back({e->textOr("key"), e->textOr("hostName"), e->textOr("databaseName")});
    }
    return entries;
}

std::string encodeAutoStart(const std::vector<std::string>& names) {
    Array list(names.begin(), names.end());
    return encode(Dictionary{{kAutoStartKey, Value(std::move(list))}});
}

std::optional<std::vector<std::string>> decodeAutoStart(const std::string& bytes) {
    std::optional<Dictionary> d = decode(bytes);
    const Array* list = d ? d->array(kAutoStartKey) : nullptr;
    if (!list) return std::nullopt;
    std::vector<std::string> names;
    for (const Value& v : *list) {
        // Likewise, "a" followed by a number gives nothing, not a list of just "a".
        if (!v.isText()) return std::nullopt;
        names.push_back(v.str());
    }
    return names;
}

} // namespace qv
