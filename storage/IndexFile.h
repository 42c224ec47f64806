// Reading and writing the index file of a column (docs/formats/index-file.md):
// the frame that both index kinds share — the announced key count first, the
// key lines, "end" last. What stands between key and key differs by kind.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qv {

class FieldDescriptor;

// Opens the column's index file for loading and reads its announced key
// count; nullptr (and nothing open) when there is no file or no count.
FILE* openIndexFileForLoad(const FieldDescriptor* column, int32_t* announced);
// Reads the last line and closes the file: true when it is "end".
bool closeIndexFileAfterLoad(FILE* f);

// Whether every key can stand on a line. When one cannot, the column's file
// is removed and the message log says why, so that the next start builds the
// index from the rows; the caller then stores nothing.
bool indexKeysFitLines(const FieldDescriptor* column, const char* columnName, bool allFit);

// Creates (or empties) the column's index file and writes the key count.
FILE* createIndexFileForStore(const FieldDescriptor* column, int32_t count);
// One key line: the NULL key as the NULL byte, any other key as it is.
void writeIndexKeyLine(FILE* f, const char* key);
// Writes "end" and closes the file: true when everything was written.
bool closeIndexFileAfterStore(FILE* f);

} // namespace qv
