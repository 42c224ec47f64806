// The result buffer and the query result stream
// (docs/formats/query-result-stream.md).
#include "core/Bytes.h"
#include "core/ClientConn.h"
#include "core/Numbers.h"
#include "executor/executor.h"
#include "net/NetConnection.h"
#include "storage/StoredValue.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace qv {

// Turns result rows into zero-terminated texts in one growing buffer and passes that buffer to a
// result channel in chunks. A header dictionary describing the columns goes out first, then the
// put functions append values at writePos_. Before a further row, rowAtHand sends what has
// gathered once the chunk is full, and the client's answer decides whether the query goes on. Rows
// written ahead of their checks take the other path, where sendRowsAhead cuts the finished bytes
// into chunks by the same test. Growth moves the buffer, so positions are kept as offsets and not
// as pointers.
void NetResultChannel::sendHeader(const Dictionary& header) {
    if (connection_) connection_->sendDictionary(header);
}

std::optional<Dictionary> NetResultChannel::sendChunk(const void* bytes, size_t length) {
    // The network layer answers nothing after its request time-out, so a
    // stalled client ends the query instead of holding its tables' read
    // permissions.
    if (!connection_) return std::nullopt;
    return connection_->sendData(bytes, length, "more");
}

// A buffer that is already large enough is kept with its contents, margin and resultLength_.
// Otherwise the old bytes are dropped, not copied.
executor* executor::initBuffer(uint32_t size) {
    if (resultdata_ && buffSize_ >= size) return this;
    resultdata_.reset();
    buffSize_ = size;
    // The margin is the free space that must remain behind the write position: 50,000 bytes give
    // 110.
    buffMargin_ = size / 500 + 10;
    // Not zeroed: only bytes below the write position are ever read, and a
    // large result would otherwise pay for clearing every page it grows to.
    resultdata_ = std::make_unique_for_overwrite<char[]>(size);
    resultLength_ = 0;
    return this;
}

namespace {
void grow(std::unique_ptr<char[]>& data, uint32_t oldSize, uint32_t newSize) {
    auto bigger = std::make_unique_for_overwrite<char[]>(newSize);
    if (data) std::memcpy(bigger.get(), data.get(), oldSize);
    data = std::move(bigger);
}
} // namespace

// Returns the position before the advance. Growth follows the advance, so the n bytes must already
// have had room. With size 1000 and margin 12, moving from 980 to 990 passes 988; the size becomes
// 2000 with margin 1024, and as 990 also passes 976 it doubles again to 4000.
uint32_t executor::pIncr(uint32_t& position, uint32_t n) {
    uint32_t before = position;
    position += n;
    while (position >= buffSize_ - buffMargin_) {
        uint32_t newSize = buffSize_ * 2;
        grow(resultdata_, buffSize_, newSize);
        buffSize_ = newSize;
        buffMargin_ = 1024;
    }
    return before;
}

// Call this before writing, and take the write address afterwards, since growth replaces the
// buffer. The sum is made in 64 bits so that it cannot wrap.
void executor::ensureRoom(uint32_t position, uint32_t n) {
    if (!resultdata_) initBuffer(kStandingBuffer);
    uint64_t need = static_cast<uint64_t>(position) + n + buffMargin_;
    if (need < buffSize_) return;
    uint32_t newSize = buffSize_;
    while (newSize <= need) newSize *= 2;
    grow(resultdata_, buffSize_, newSize);
    buffSize_ = newSize;
    buffMargin_ = 1024;
}

// buffSize_ keeps its old value, but initBuffer tests the pointer first and so allocates anew.
executor* executor::freeBuffer() {
    resultdata_.reset();
    resultLength_ = 0;
    return this;
}

// Gives back the memory of an unusually large result, while a buffer of the standing size is kept
// for the next one.
executor* executor::resetBuffer() {
    if (buffSize_ > kStandingBuffer) resultdata_.reset();
    return initBuffer(kStandingBuffer);
}

// The length reported is resultLength_, not writePos_. The executor still owns the bytes until
// cutBuffer is called.
const char* executor::getBuffer(int32_t* length) const noexcept {
    if (length) *length = resultLength_;
    return resultdata_.get();
}

// Fetch the pointer with getBuffer first: after the release it is no longer known here, and the
// new holder must free it as a char array.
executor* executor::cutBuffer() {
    // The holder that took the bytes over owns them now.
    (void)resultdata_.release();
    resultLength_ = 0;
    return this;
}

// An override wins over the network. The network channel is bound again on each call, so it
// follows a change of client. Null means that there is nobody to send to.
ResultChannel* executor::resultChannel() {
    if (channelOverride_) return channelOverride_;
    NetConnection* net = clientConnectionObject_ ? clientConnectionObject_->netConnection() : nullptr;
    if (!net) return nullptr;
    if (!netChannel_) netChannel_ = std::make_unique<NetResultChannel>(net);
    else *netChannel_ = NetResultChannel(net);
    return netChannel_.get();
}

void executor::beginResult(const std::vector<ResultColumn>& columns, int32_t count) {
    initBuffer(kStandingBuffer);
    std::string tables, titles, types;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) {
            tables += '|';
            titles += '|';
        }
        tables += columns[i].table;
        titles += columns[i].title;
        types += columns[i].type;
    }
    Dictionary header;
    header["tables"] = tables;
    header["titles"] = titles;
    header["columnsReturned"] = std::to_string(columns.size());
    header["columnTypes"] = types;
    header["count"] = std::to_string(count);
    header["action"] = "more";
    if (ResultChannel* channel = resultChannel()) channel->sendHeader(header);
    writePos_ = 0;
    rowsChanged_ = 0;
    chunkRowCount_ = 0;
}

bool executor::rowAtHand() {
    uint32_t limit = clientConnectionObject_ ? clientConnectionObject_->maxBufferSize() : ClientConn::kUnlimitedBuffer;
    // The size is tested before a row and not during it, so a chunk may exceed the limit by its
    // last row.
    if (chunkRowCount_ <= kChunkRows - 1 && writePos_ <= limit) return true;
    ResultChannel* channel = resultChannel();
    std::optional<Dictionary> answer;
    if (channel) answer = channel->sendChunk(resultdata_.get(), writePos_);
    // A missing channel leaves the answer empty and therefore ends the query just as an explicit
    // abort does.
    if (!answer || answer->textOr("action") == "abort") {
        resultLength_ = 0;
        statementError(" query aborted.");
        return false;
    }
    writePos_ = 0;
    chunkRowCount_ = 0;
    return true;
}

void executor::beginRowsAhead() {
    initBuffer(kStandingBuffer);
    writePos_ = 0;
}

// rowEnds[i] is the offset just behind row i, and checks may be at most one more than the number
// of rows. With ends 40, 90, 150, limit 80 and three checks, the third check finds 90 bytes
// waiting and sends two rows; the last 60 bytes move to position 0 as one pending row, and
// rowsChanged_ is 3.
bool executor::sendRowsAhead(const std::vector<uint32_t>& rowEnds, size_t checks) {
    uint32_t limit = clientConnectionObject_ ? clientConnectionObject_->maxBufferSize() : ClientConn::kUnlimitedBuffer;
    uint32_t chunkStart = 0;  // the first byte not yet sent
    size_t chunkFirst = 0;    // the first row not yet sent
    rowsChanged_ = 0;
    // Leaves the unsent rows before row `upTo` at position 0, as the
    // row-at-a-time writer holds them.
    const auto keepPending = [&](size_t upTo) {
        uint32_t end = upTo == 0 ? 0 : rowEnds[upTo - 1];
        // The two ranges can overlap, which memmove allows and memcpy does not.
        if (chunkStart > 0 && end > chunkStart) std::memmove(resultdata_.get(), resultdata_.get() + chunkStart, end - chunkStart);
        writePos_ = end - chunkStart;
        chunkRowCount_ = static_cast<int32_t>(upTo - chunkFirst);
        rowsChanged_ = static_cast<int32_t>(upTo);
    };
    for (size_t i = 0; i < checks; ++i) {
        uint32_t rowStart = i == 0 ? 0 : rowEnds[i - 1];
        uint32_t waiting = rowStart - chunkStart;
        if (i - chunkFirst <= static_cast<size_t>(kChunkRows - 1) && waiting <= limit) continue;
        ResultChannel* channel = resultChannel();
        std::optional<Dictionary> answer;
        if (channel) answer = channel->sendChunk(resultdata_.get() + chunkStart, waiting);
        if (!answer || answer->textOr("action") == "abort") {
            keepPending(i);
            resultLength_ = 0;
            statementError(" query aborted.");
            return false;
        }
        chunkStart = rowStart;
        chunkFirst = i;
    }
    keepPending(rowEnds.size());
    return true;
}

// The text must not lie in the result buffer itself, because growing frees the old bytes before
// the copy.
void executor::putText(const char* text, size_t length) {
    auto n = static_cast<uint32_t>(length);
    if (resultdata_ && static_cast<uint64_t>(writePos_) + n + 1 + buffMargin_ < buffSize_) {
        // Room without growing: what ensureRoom and pIncr would do, at once.
        char* at = resultdata_.get() + writePos_;
        std::memcpy(at, text, length);
        at[n] = 0;
        writePos_ += n + 1;
        return;
    }
    ensureRoom(writePos_, n + 1);
    std::memcpy(resultdata_.get() + writePos_, text, length);
    resultdata_[writePos_ + n] = 0;
    pIncr(writePos_, n + 1);
}

void executor::putText(const char* text) { putText(text, std::strlen(text)); }

// The marker byte keeps a null apart from an empty text, which is a lone zero byte.
void executor::putNull() {
    static const char marker[] = "\xB6";
    putText(marker, 1);
}

bool executor::putStored(char type, const unsigned char* value) {
    if (!value) {
        putNull();
        return true;
    }
    char text[32];
    switch (type) {
    case 'C':
    case 'D':
    case 'O':
    case 'T':
        // A stored text that begins with a newline is a null; an empty one stays an empty text.
        if (value[0] == '\n')
            putNull();
        else
            putText(reinterpret_cast<const char*>(value));
        return true;
    case 'I':
    case 'L':
    case 'M':
    case 'Q': {
        const bool wide = type == 'M' || type == 'Q';
        if (isNullValue(type, value)) {
            putNull();
            return true;
        }
        int64_t v = wide ? getLE64s(value) : getLE32s(value);
        // A 64-bit number needs at most 20 characters with its sign, so the conversion cannot run
        // out of room.
        auto r = std::to_chars(text, text + sizeof text, v);
        putText(text, static_cast<size_t>(r.ptr - text));
        return true;
    }
    case 'F':
    case '!': {
        uint64_t bits = getLE64(value);
        // The null is one exact bit pattern, so it is compared as bits before the value is treated
        // as a number.
        if (bits == 0x36A0000000000000ull) {
            putNull();
            return true;
        }
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Ten decimals with a point whatever the locale; a huge value is
        // cut to 256 characters as the client expects.
        char wide[400];
        // 1.5 becomes "1.5000000000". The largest double needs 309 digits, a sign, a point and ten
        // decimals, 321 characters, which fits.
        auto r = std::to_chars(wide, wide + sizeof wide, d, std::chars_format::fixed, 10);
        size_t n = r.ec == std::errc() ? static_cast<size_t>(r.ptr - wide) : 0;
        if (n > 256) n = 256;
        putText(wide, n);
        return true;
    }
    default:
        // Nothing is written for this column, so the caller must not go on with the row after
        // false.
        statementError(" bad type in constructing return data.");
        return false;
    }
}

// Unlike putStored, this turns an empty text into a null as well.
void executor::putAggregate(const char* text) {
    if (!text || !text[0] || text[0] == '\n')
        putNull();
    else
        putText(text);
}

} // namespace qv
