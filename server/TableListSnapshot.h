// Helpers shared by the catalogue files and the master dump (internal to
// server/).
#pragma once

#include "core/QVList.h"
#include "core/ServerObject.h"
#include "storage/StaticTable.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qv::server {

// Every stored table of the table list, in order. The list changes only at
// start-up, under the exclusive schema lock or while no statement runs, so
// the pointers stay valid for the caller of those phases.
inline std::vector<staticTable*> storedTables() {
    std::vector<staticTable*> out;
    QVList* list = qv::ServerObject::tableList();
    for (uint32_t i = 0; i < list->count(); ++i) {
        if (auto* t = dynamic_cast<staticTable*>(list->objectAt(i))) out.push_back(t);
    }
    return out;
}

// Reads one line without its newline, keeping at most limit characters of
// it (the rest of the line is skipped); false at the end of the stream.
inline bool readLine(FILE* f, std::string& line, size_t limit = std::string::npos) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < limit) line.push_back(static_cast<char>(c));
    }
    return any;
}

} // namespace qv::server
