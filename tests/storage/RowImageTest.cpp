// A stored row that already is its image is copied whole; the copy answers
// exactly what a build from the row's values makes, a NULL "_version"
// (column 5) made 1 as the build makes it, any other version kept; a row
// that is not its image (text left behind its terminator) is refused.
#include "core/Bytes.h"
#include "storage/DataPage.h"
#include "storage/Record.h"
#include "storage/RowImage.h"
#include "storage/StoredValue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qv {
namespace {

TEST(RowImage, AStoredRowCopiedWholeIsTheImageItsValuesBuild) {
    // Six hidden columns (the fifth the version), then an int and a text.
    const char types[] = "QQIIILIC";
    const int32_t n = 8;
    const RowImageLayout layout(types, n);
    struct Case {
        const char* what;
        bool nullVersion;   // the stored version is NULL
        bool textLeftOver;  // a byte behind the text's terminator
        int32_t version;    // the version the copy then holds
    };
    for (const Case c : {Case{"a version", false, false, 7}, Case{"a NULL version", true, false, 1},
                         Case{"a text's old end left behind", false, true, -1}}) {
        SCOPED_TRACE(c.what);
        unsigned char q[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        unsigned char i4[4] = {9, 0, 0, 0};
        unsigned char version[4];
        putLE32s(version, 7);
        const unsigned char* text = reinterpret_cast<const unsigned char*>("abcde");
        const unsigned char* values[n] = {q, q, i4, i4, i4, version, i4, text};
        std::vector<unsigned char> stored(static_cast<size_t>(DataPage::kLargestRecord), 0xEE);
        const int32_t size = layout.build(values, stored.data());
        ASSERT_GT(size, 0);
        const int32_t h = recordWord(stored.data());
        unsigned char* versionAt = stored.data() + h + recordWord(stored.data() + 4 + 2 * 4);
        ASSERT_EQ(getLE32s(versionAt), 7);
        if (c.nullVersion) writeNullValue('L', versionAt);
        unsigned char* textAt = stored.data() + h + recordWord(stored.data() + 4 + 2 * 6);
        // "abcde\0" fills the area to a multiple of 4 with zeros after it.
        if (c.textLeftOver) textAt[3] = 0, textAt[4] = 'e';

        std::vector<unsigned char> copy(static_cast<size_t>(DataPage::kLargestRecord), 0xCC);
        const int32_t copied = layout.copyStored(stored.data(), copy.data());
        if (c.version < 0) {
            EXPECT_EQ(copied, -1);
            EXPECT_EQ(copy[0], 0xCC);  // nothing written
            continue;
        }
        ASSERT_EQ(copied, size);
        putLE32s(version, c.version);
        std::vector<unsigned char> built(static_cast<size_t>(DataPage::kLargestRecord), 0xDD);
        ASSERT_EQ(layout.build(values, built.data()), size);
        EXPECT_EQ(std::memcmp(copy.data(), built.data(), static_cast<size_t>(size)), 0);
        EXPECT_EQ(getLE32s(copy.data() + (versionAt - stored.data())), c.version);
        EXPECT_EQ(copy[static_cast<size_t>(size)], 0xCC);  // nothing past the image
    }
}

} // namespace
} // namespace qv
