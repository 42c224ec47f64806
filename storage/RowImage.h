// The stored image of new rows of one column list (docs/formats/stored-
// record.md), for the bulk path of a table no statement sees yet: the
// column widths are taken once for every row, and each text is measured
// once. The bytes are exactly what staticRecord::addInformation lays out
// for the same values (a NULL "_version" becomes 1), without the time stamp
// a statement's insert writes.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// The h + s bytes of a new image zeroed and its header written: the two
// lengths and the offsets of columns 1 to n-1 (offsets[0..n-1]).
void writeRecordHeader(unsigned char* out, int32_t h, int32_t s, const int32_t* offsets, int32_t n);

class RowImageLayout {
public:
    // The layout of rows of the first n columns of types.
    RowImageLayout(const char* types, int32_t n);

    // The image of the row whose values are values[0..n-1] (nullptr: the
    // column's NULL sentinel), written to out, which has room for
    // DataPage::kLargestRecord bytes. Answers its size, or -1 with nothing
    // written when it is larger than a page holds.
    int32_t build(const unsigned char* const* values, unsigned char* out) const;
    // For rows of the same columns: the stored record at stored (its
    // lengths inside its page) copied to out as it is, when it is already
    // the image build would make of its values: the same header, every
    // value where that layout puts it, and zeros in every other byte (an
    // update in place can leave the old end of a shorter text behind, or a
    // NULL _version). Answers its size as build does, or -1 with nothing
    // written when it is not: then build makes the image.
    int32_t copyStored(const unsigned char* stored, unsigned char* out) const;

private:
    std::vector<char> types_;
    std::vector<int8_t> widths_;  // valueWidth of each column
    int32_t headerLength_;
    bool versioned_;  // column 5 is the hidden "_version"
    // A NULL "_version" as stored, compared in place (copyStored runs for
    // every row of a rebuild).
    unsigned char nullVersion_[4] = {};
};

} // namespace qv
