// The result buffer and the query result stream: header, chunks of 500
// rows or of the client's byte limit, the client's answers, the cell bytes.
#include "EngineFixture.h"
#include "core/Bytes.h"
#include "core/ConvertTypes.h"
#include "core/Process.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

using namespace qvtest;

namespace {

// Drives the executor's row calls by hand instead of through a SELECT, so a test can choose the
// number of rows. Chunks land in the recording client, and the rest stays in the executor's buffer
// until it is read.
class Stream : public Engine {
protected:
    // Streams rows of one integer column the way a query does; 1 when the
    // stream finished, 0 when the client ended it.
    int32_t streamRows(int32_t rows) {
        // Running it on plain's connection also makes plain's byte limit the one that applies to
        // the rows written below.
        ex->execSQL("ROLLBACK LOCKS", plain.get());  // a statement ran: counters at 0
        ex->beginResult({{"t", "a", 'I'}}, rows);
        unsigned char v[4];
        for (int32_t i = 0; i < rows; ++i) {
            // Asked before a row is written, not after, so a full chunk leaves only when another
            // row follows it. 500 rows send no chunk; 501 send one of 500 and leave one row for
            // the final reply.
            if (!ex->rowAtHand()) return 0;
            ex->beginRow();
            // putStored reads the value in its stored form, which for an 'I' column is four
            // little-endian bytes.
            qv::putLE32s(v, i);
            ex->putStored('I', v);
        }
        ex->endResult();
        return 1;
    }
    // Each cell ends with one zero byte, so counting zero bytes counts cells. With a single column
    // that is also the number of rows.
    static int32_t cellsIn(const std::string& bytes) {
        return static_cast<int32_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    }
    // The length must come from getBuffer, because the bytes contain zeros between the cells. A
    // null pointer, which a freed buffer gives, becomes an empty string.
    std::string finalBytes() {
        int32_t n = 0;
        const char* p = ex->getBuffer(&n);
        return p ? std::string(p, static_cast<size_t>(n)) : std::string();
    }
};

TEST_F(Stream, HeaderSaysTablesTitlesTypesAndCount) {
    ex->beginResult({{"people", "name", 'C'}, {"derived", "a+1", 'C'}, {"people", "age", 'I'}}, 7);
    ASSERT_EQ(client.headers.size(), 1u);
    const qv::Dictionary& h = client.headers[0];
    EXPECT_EQ(h.textOr("tables"), "people|derived|people");
    EXPECT_EQ(h.textOr("titles"), "name|a+1|age");
    EXPECT_EQ(h.textOr("columnsReturned"), "3");
    EXPECT_EQ(h.textOr("columnTypes"), "CCI");
    EXPECT_EQ(h.textOr("count"), "7");
    EXPECT_EQ(h.textOr("action"), "more");
}

// How a number of rows is expected to split: the rows in full chunks plus finalRows give rows
// again, as 1200 = 2 * 500 + 200.
struct ChunkCase {
    int32_t rows;
    uint32_t limit;  // 0: never set
    size_t chunks;
    int32_t finalRows;
};

TEST_F(Stream, ChunksOfFiveHundredRowsOrOfTheByteLimit) {
    // In the last case a limit of one byte is passed by any row, so each row becomes a chunk as
    // soon as the next one is at hand: four rows make three chunks and leave one.
    const ChunkCase cases[] = {
        {0, 0, 0, 0}, {1, 0, 0, 1}, {500, 0, 0, 500}, {501, 0, 1, 1}, {1200, 0, 2, 200}, {4, 1, 3, 1},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.rows);
        // The client collects chunks across streams, so they must be emptied before each case is
        // counted.
        client.chunks.clear();
        plain->setMaxBufferSize(c.limit);
        ASSERT_EQ(streamRows(c.rows), 1);
        ASSERT_EQ(client.chunks.size(), c.chunks);
        for (const std::string& chunk : client.chunks) EXPECT_EQ(cellsIn(chunk), c.limit == 1 ? 1 : 500);
        EXPECT_EQ(cellsIn(finalBytes()), c.finalRows);
        // The count covers the whole stream, the rows already sent in chunks as well as those
        // still in the buffer.
        EXPECT_EQ(ex->rowsChanged(), c.rows);
    }
    // The first chunk holds rows 0 to 499 in order; the final reply the rest.
    client.chunks.clear();
    // The last case left the limit at 1; zero brings back the rule of 500 rows.
    plain->setMaxBufferSize(0);
    ASSERT_EQ(streamRows(501), 1);
    // The zeros are written as \000 because a shorter escape would take in the digit after it. The
    // explicit length 4 keeps the string from ending at its first zero byte.
    EXPECT_EQ(client.chunks[0].substr(0, 4), std::string("0\0001\000", 4));
    EXPECT_EQ(finalBytes(), std::string("500\0", 4));
}

// The empty answer makes the recording client return no reply at all, which must end the query
// just as "abort" does.
TEST_F(Stream, AbortOrNoAnswerEndsTheQueryAtTheFirstChunk) {
    for (const char* answer : {"abort", ""}) {
        SCOPED_TRACE(answer);
        client.chunks.clear();
        client.script = {answer};
        EXPECT_EQ(streamRows(1000), 0);
        EXPECT_EQ(client.chunks.size(), 1u);
        // The 500 rows of the refused chunk still count, although the buffer is empty afterwards.
        EXPECT_EQ(ex->rowsChanged(), 500);
        EXPECT_EQ(ex->resultLength(), 0);
        EXPECT_STREQ(ex->lastStatementError(), "[position 0, near '']  query aborted.");
    }
    // Any other answer goes on.
    client.chunks.clear();
    client.script = {"whatever"};
    EXPECT_EQ(streamRows(1000), 1);
    EXPECT_EQ(client.chunks.size(), 1u);
}

TEST_F(Stream, WithoutAConnectionTheFirstChunkEndsTheQuery) {
    // Without a channel 500 rows still succeed, since they fit the final reply. The 501st needs a
    // chunk sent, and that cannot be done.
    ex->setResultChannel(nullptr);
    EXPECT_EQ(streamRows(500), 1);
    EXPECT_EQ(streamRows(501), 0);
}

TEST_F(Stream, CellBytesOfEveryTypeAndNull) {
    unsigned char b4[4], b8[8];
    // Writes one value as a result of one row and one column and returns its bytes. beginResult
    // starts afresh, so nothing of the cell before is left in them.
    auto cell = [&](char type, const unsigned char* value) {
        ex->beginResult({{"t", "a", type}}, 1);
        ex->beginRow();
        EXPECT_TRUE(ex->putStored(type, value));
        ex->endResult();
        return finalBytes();
    };
    using namespace std::string_literals;
    // The s suffix keeps the zero byte in the string; as a plain literal it would end after the
    // first byte.
    const std::string null = "\xB6\0"s;
    for (char t : {'C', 'D', 'O', 'T'}) {
        EXPECT_EQ(cell(t, reinterpret_cast<const unsigned char*>("abc")), "abc\0"s);
        EXPECT_EQ(cell(t, reinterpret_cast<const unsigned char*>("")), "\0"s);
        // For the text types a leading newline marks NULL, whatever follows it. The empty text on
        // the line above is a value and gives an empty cell.
        EXPECT_EQ(cell(t, reinterpret_cast<const unsigned char*>("\nx")), null);
    }
    for (char t : {'I', 'L'}) {
        qv::putLE32s(b4, -42);
        EXPECT_EQ(cell(t, b4), "-42\0"s);
        // The smallest 32-bit integer is the stored NULL, so it can't appear as a number in these
        // columns.
        qv::putLE32(b4, 0x80000000u);
        EXPECT_EQ(cell(t, b4), null);
    }
    for (char t : {'M', 'Q'}) {
        qv::putLE64s(b8, 1234);
        EXPECT_EQ(cell(t, b8), "1234\0"s);
        // This number does not fit in 32 bits, so it shows that the wide types are read over all
        // eight bytes.
        qv::putLE64s(b8, -9000000000LL);
        EXPECT_EQ(cell(t, b8), "-9000000000\0"s);
        qv::putLE64(b8, 0x8000000000000000ull);
        EXPECT_EQ(cell(t, b8), null);
    }
    for (char t : {'F', '!'}) {
        qv::putLEDouble(b8, 0.5);
        EXPECT_EQ(cell(t, b8), "0.5000000000\0"s);
        // NULL is recognised here by one exact bit pattern, so it is stored through the integer
        // writer rather than as a decimal number.
        qv::putLE64(b8, 0x36A0000000000000ull);
        EXPECT_EQ(cell(t, b8), null);
    }
    EXPECT_EQ(cell('C', nullptr), null);  // an outer-join row without a partner
    ex->beginResult({{"t", "a", 'C'}}, 1);
    ex->beginRow();
    // Aggregates arrive as text. Here the empty string is NULL too, unlike in putStored, where
    // empty text gives an empty cell.
    ex->putAggregate("");
    ex->putAggregate("\n");
    ex->putAggregate("3");
    ex->endResult();
    EXPECT_EQ(finalBytes(), null + null + "3\0"s);
    ex->beginResult({{"t", "a", 'X'}}, 1);
    EXPECT_FALSE(ex->putStored('X', b8));
    // The expected text is 38 characters long, so comparing the last 38 skips the position in
    // front of it.
    EXPECT_STREQ(ex->lastStatementError() + std::strlen(ex->lastStatementError()) - 38,
                 " bad type in constructing return data.");
}

TEST_F(Stream, DoublesUseAPointWhateverTheLocale) {
    // The pointer setlocale returns may be overwritten by a later call, hence the copy in saved.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = previous ? previous : "C";
    // A comma-decimal locale: the system's, or one compiled here from the
    // locale sources (package locales) when the system has none built.
    qvtest::TempDir locales;
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") &&
        qv::XQ_runCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", locales.file("de_DE.UTF-8")}) >= 0) {
        ::setenv("LOCPATH", locales.path().c_str(), 1);
    }
    // Asked again because LOCPATH may have just been set to the directory with the compiled
    // locale. A failed setlocale changes nothing, so skipping here leaves the old locale in force.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale can be had";
    unsigned char b8[8];
    qv::putLEDouble(b8, 2.25);
    ex->beginResult({{"t", "a", 'F'}}, 1);
    ex->beginRow();
    ex->putStored('F', b8);
    ex->endResult();
    // The cell was formatted under the German locale; the old one is put back before the check so
    // that later tests don't inherit it.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(finalBytes(), std::string("2.2500000000\0", 13));
}

TEST_F(Stream, BufferGrowsBeforeALongCellAndKeepsItsSizeUntilReset) {
    ex->beginResult({{"t", "a", 'C'}}, 1);
    EXPECT_EQ(ex->buffSize(), 500000u);
    EXPECT_EQ(ex->buffMargin(), 1010u);
    // Longer than the whole starting buffer, so the buffer has to grow before the text is copied
    // in.
    std::string big(700000, 'z');
    ex->beginRow();
    ex->putText(big.c_str());
    ex->endResult();
    EXPECT_GE(ex->buffSize(), 1000000u);
    EXPECT_EQ(finalBytes(), big + std::string(1, '\0'));
    uint32_t grown = ex->buffSize();
    ex->beginResult({{"t", "a", 'C'}}, 0);
    // A new result keeps the grown buffer; the starting size comes back only with resetBuffer.
    EXPECT_EQ(ex->buffSize(), grown);
    ex->resetBuffer();
    EXPECT_EQ(ex->buffSize(), 500000u);
    ex->freeBuffer();
    // Starts at -1 so that the zero below proves getBuffer sets the length even when it returns
    // null.
    int32_t n = -1;
    EXPECT_EQ(ex->getBuffer(&n), nullptr);
    EXPECT_EQ(n, 0);
    // pIncr doubles the buffer once the position nears its end.
    ex->initBuffer(10000);
    EXPECT_EQ(ex->buffMargin(), 30u);
    uint32_t pos = 9960;
    // pIncr returns the old position and moves pos on. 9960 + 10 = 9970 is exactly 10000 less the
    // margin of 30, which is enough to double the buffer to 20000.
    EXPECT_EQ(ex->pIncr(pos, 10), 9960u);
    EXPECT_EQ(pos, 9970u);
    EXPECT_EQ(ex->buffSize(), 20000u);
    EXPECT_EQ(ex->buffMargin(), 1024u);
}


// A SELECT in search order writes its rows while searching, before the
// header; the same SELECT ordered by the insertion order keeps a row list
// and writes row by row. Both must send the same header, chunks and final
// bytes under every chunk rule, TAIL, the byte limit and an abort.
class SelectStream : public Stream {
protected:
    void SetUp() override {
        Stream::SetUp();
        qv::ConvertTypes::initDefaults();
        ahead = makeTable("ahead", {{"a", 'I', 4}, {"name", 'C', 20}, {"m", 'M', 8}, {"f", 'F', 8}});
        other = makeTable("other", {{"a", 'I', 4}, {"b", 'C', 10}});
        // 1200 rows give two full chunks and a remainder of 200. Row i holds i, "n" with i, three
        // times i and i with .25, so an expected cell can be worked out from its row number.
        for (int i = 0; i < 1200; ++i) {
            const std::string a = std::to_string(i), name = "n" + a, m = std::to_string(i * 3),
                              f = a + ".25";
            // Every seventh row has NULL cells.
            const bool nulls = i % 7 == 0;
            insertRow(*ahead, {a.c_str(), nulls ? nullptr : name.c_str(), nulls ? nullptr : m.c_str(),
                               nulls ? nullptr : f.c_str()});
            // The rows 0, 3, 6 and so on have a partner: 400 rows, which a join returns without
            // filling a chunk.
            if (i % 3 == 0) insertRow(*other, {a.c_str(), ("b" + a).c_str()});
        }
    }
    void TearDown() override {
        dropFromTableList(ahead.get());
        dropFromTableList(other.get());
        Stream::TearDown();
    }
    // What one SELECT left behind, copied out because the next statement reuses both the client's
    // records and the executor's buffer.
    struct Outcome {
        int32_t done;
        std::string count;
        std::vector<std::string> chunks;
        std::string final;
        int32_t rows;
        std::string error;
    };
    Outcome select(const std::string& sql, uint32_t limit, const char* answer) {
        client.headers.clear();
        client.chunks.clear();
        client.script.clear();
        // A null answer leaves the script empty, so the client says "more"; an empty string is a
        // scripted refusal to answer.
        if (answer) client.script = {answer};
        admin->setMaxBufferSize(limit);
        Outcome o;
        o.done = ex->execSQL(sql.c_str(), admin.get());
        admin->setMaxBufferSize(0);
        o.count = client.headers.empty() ? "" : client.headers.back().textOr("count");
        o.chunks = client.chunks;
        o.final = finalBytes();
        o.rows = ex->rowsChanged();
        // The message without its position (ORDER BY moves the last token).
        const std::string error = ex->lastStatementError();
        o.error = o.done ? "" : error.substr(error.find(']') + 1);
        return o;
    }
    qv::Ref<qv::staticTable> ahead, other;
};

// The tail is kept apart from the statement because the ordered variant has to put its ORDER BY in
// front of TAIL.
struct SelectCase {
    const char* sql;  // with FROM and WHERE
    const char* tail;
    uint32_t limit;
    const char* answer;
    int32_t columns;
    size_t chunks;
    int32_t finalRows;
};

TEST_F(SelectStream, RowsWrittenWhileSearchingMatchTheKeptList) {
    const SelectCase cases[] = {
        {"SELECT a, name, m, f FROM ahead", "", 0, nullptr, 4, 2, 200},
        {"SELECT a FROM ahead WHERE a < 500", "", 0, nullptr, 1, 0, 500},
        {"SELECT a FROM ahead WHERE a < 501", "", 0, nullptr, 1, 1, 1},
        // TAIL asks the chunk rule once more for the first row cut off.
        {"SELECT a, name FROM ahead", " TAIL 500", 0, nullptr, 2, 1, 0},
        {"SELECT a, name FROM ahead", " TAIL 3", 0, nullptr, 2, 0, 3},
        {"SELECT a, name FROM ahead WHERE a < 4", "", 1, nullptr, 2, 3, 1},
        {"SELECT a, name FROM ahead WHERE a > 5000", "", 0, nullptr, 2, 0, 0},
        {"SELECT ahead.a, other.b, ahead.f FROM ahead, other WHERE ahead.a = other.a", "", 0, nullptr, 3, 0, 400},
        {"SELECT a, name, m, f FROM ahead", "", 0, "abort", 4, 1, 0},
        {"SELECT a, name, m, f FROM ahead", "", 0, "", 4, 1, 0},
    };
    for (const SelectCase& c : cases) {
        const std::string sql = std::string(c.sql) + c.tail;
        // Column a rises with the insertion order, so this sort changes no positions and the two
        // results can be compared byte for byte.
        const std::string ordered = std::string(c.sql) + " ORDER BY ahead.a" + c.tail;
        SCOPED_TRACE(sql + " / limit " + std::to_string(c.limit));
        const Outcome ours = select(sql, c.limit, c.answer);
        const Outcome kept = select(ordered, c.limit, c.answer);
        EXPECT_EQ(ours.done, kept.done);
        EXPECT_EQ(ours.done, c.answer ? 0 : 1);
        EXPECT_EQ(ours.count, kept.count);
        EXPECT_EQ(ours.chunks, kept.chunks);
        EXPECT_EQ(ours.final, kept.final);
        EXPECT_EQ(ours.rows, kept.rows);
        EXPECT_EQ(ours.error, kept.error);
        // The checks above only show that both ways agree; this one and the next hold them to the
        // expected split.
        EXPECT_EQ(ours.chunks.size(), c.chunks);
        EXPECT_EQ(cellsIn(ours.final), c.finalRows * c.columns);
    }
}

TEST_F(SelectStream, CellsOfTheRowsWrittenWhileSearching) {
    using namespace std::string_literals;
    // Row 0 is a seventh row and has three NULLs; row 1 has 1 * 3 = 3 and 1.25.
    const Outcome o = select("SELECT a, name, m, f FROM ahead WHERE a < 2", 0, nullptr);
    EXPECT_EQ(o.count, "2");
    // The literal is broken up after some of the zero bytes because \0 followed by the digits of
    // the next cell would be read as one longer octal escape.
    EXPECT_EQ(o.final, "0\0\xB6\0\xB6\0\xB6\0"s "1\0n1\0" "300\0" "1.2500000000\0"s);
}

// An ended query's final reply carries the error alone: the rows of the
// chunk the client refused are not sent again.
TEST_F(SelectStream, AnAbortedQuerySendsNoRowsWithItsError) {
    // The first statement writes its rows while searching, the second from a sorted row list; the
    // rows of the refused chunk must be gone in both.
    for (const char* sql : {"SELECT a FROM ahead", "SELECT a FROM ahead ORDER BY a"}) {
        SCOPED_TRACE(sql);
        const Outcome o = select(sql, 0, "abort");
        EXPECT_EQ(o.done, 0);
        EXPECT_EQ(ex->resultLength(), 0);
        EXPECT_EQ(o.rows, 500);
        // The last 15 characters are the message without its position, which differs between the
        // two statements.
        EXPECT_STREQ(ex->lastStatementError() + std::strlen(ex->lastStatementError()) - 15, " query aborted.");
    }
}

} // namespace
