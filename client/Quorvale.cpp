#include "client/Quorvale.h"

#include "core/Message.h"
#include "core/Process.h"
#include "net/NetConnection.h"
#include "net/NetDelegate.h"
#include "net/WorkerPool.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qv {

namespace client {

// The rows of one chunk (or of the final reply) as they came: the bytes,
// and per cell where its text starts and how long it is, so that parsing a
// chunk costs no allocation per cell.
struct Chunk {
    static constexpr size_t kNull = ChunkCell::kNull;
    using Cell = ChunkCell;
    std::string bytes;
    std::vector<Cell> cells; // row after row, columns cells each
    size_t rows = 0;
    bool parsed = true;      // false: cells and rows are still to be found (parseCells)
};

// A chunk that arrived and is not yet taken by the caller. Its cells are
// found by whoever comes first: a network thread once the chunk's answer
// has gone out, or the caller when it takes the chunk; the stage (under
// the result state's lock) tells which, and the chunk's bytes and cells
// belong to the one that set it.
struct Arrived {
    enum class Stage { ToParse, Parsing, Parsed };
    Chunk chunk;
    Stage stage = Stage::Parsed;
};

// How far ahead of the caller chunks are answered "more": while it holds
// fewer chunks not used up than its window (and their bytes stay under
// kAheadBytes), an arriving chunk is answered at once. A chunk past that
// waits for its answer until the caller is down to half its window (or one
// chunk alone, itself, when the bytes are many), so the caller wakes its
// answerer once in several chunks, not for every one. The window is one
// chunk more than the caller has used up, up to kAhead: a caller that
// leaves a result after its first rows has had no more chunks answered
// than one (the server ends the query at the next), while one that reads
// on has the server run well ahead of it.
constexpr int kAhead = 8;
constexpr size_t kAheadBytes = size_t{4} << 20;

// The stream of one statement, shared by the caller's thread and the
// network thread that serves the header and chunk requests and hears the
// final reply.
//
// A chunk is answered "more" as soon as it has arrived while the caller is
// not too far behind (its window), so the server makes the next chunks while
// the caller reads this one; otherwise its answer waits until the caller has
// caught up (half the window). The client thus holds a bounded number of
// chunks whatever the size of the answer.
struct ResultState {
    std::mutex m;
    NetConnection::PendingRequest request;   // the caller's alone
    std::chrono::steady_clock::time_point deadline; // the request time-out
    // The caller waits on changed (a chunk, its cells, the reply), the
    // thread holding a chunk's answer on room (the caller caught up).
    std::condition_variable changed;
    std::condition_variable room;
    std::thread::id caller;          // the thread that ran the statement
    bool headerArrived = false;
    bool done = false;               // the final reply (or its absence) is here
    std::optional<Dictionary> reply; // the final reply
    bool finalRowsTaken = false;
    std::vector<std::string> titles, tables;
    std::string types;
    int columns = 0;
    int32_t found = 0;
    std::deque<std::shared_ptr<Arrived>> chunks; // arrived, not yet taken by the caller
    int held = 0;                    // chunks arrived and not used up by the caller
    int usedUp = 0;                  // chunks the caller has used up
    size_t heldBytes = 0;            // their bytes
    bool abandoned = false;          // the caller wants no more rows
    // The caller's alone: the chunk it reads rows from, and the next row.
    Chunk reading;
    size_t readingRow = 0;
    size_t readingBytes = 0;         // the bytes reading counts in heldBytes
    bool readingCounted = false;     // reading is a chunk counted in held
    // Chunks used up, their storage kept for the next ones to arrive (no
    // allocation, no fresh pages per chunk).
    std::vector<Chunk> spare;
    static constexpr size_t kSpare = 2;

    // Under m: a chunk for bytes, in spare storage when there is some.
    Chunk take() {
        Chunk chunk;
        if (!spare.empty()) {
            chunk = std::move(spare.back());
            spare.pop_back();
        }
        return chunk;
    }

    // Under m: the chunks answered ahead of the caller.
    int window() const { return std::min(kAhead, 1 + usedUp); }
    // Under m: whether an arriving chunk is answered at once.
    bool answersAtOnce() const { return held == 0 || abandoned || (held < window() && heldBytes < kAheadBytes); }
    // Under m: whether a chunk counted in held and waiting for its answer
    // may have it now.
    bool caughtUp() const {
        return held <= 1 || abandoned || (held <= window() / 2 && heldBytes <= kAheadBytes / 2);
    }
};

// One statement sent by sendStatement: its reply, handed over by the network
// thread that read it.
struct Pipelined {
    std::mutex m;
    std::condition_variable changed;
    bool done = false;
    std::optional<Dictionary> reply;
    NetConnection::PendingRequest request; // the caller's alone
    std::chrono::steady_clock::time_point deadline;
};

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return parts;
}

// The zero bytes of word: the high bit of each byte that is zero, exactly
// (no carry runs from one byte into the next).
inline uint64_t zeroBytesOf(uint64_t word) {
    constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((word & kLows) + kLows) | word | kLows);
}

// Rows of a chunk or of the final reply: cells of NUL-terminated texts, the
// two bytes 0xB6 0x00 for NULL. A trailing partial row (which a server never
// sends) is dropped. The bytes are looked at eight at a time and each zero
// byte among them ends a cell: cells are short, so this costs less than a
// search call per cell.
void parseCells(Chunk& chunk, int columns) {
    chunk.parsed = true;
    chunk.cells.clear();
    chunk.rows = 0;
    if (columns <= 0) return;
    const char* data = chunk.bytes.data();
    const size_t size = chunk.bytes.size();
    // A chunk holds at most 500 rows (more only under a byte limit), and
    // a cell takes at least one byte.
    chunk.cells.reserve(std::min(size, size_t{500} * static_cast<size_t>(columns)));
    size_t begin = 0; // of the cell being read
    const auto endCell = [&](size_t end) {
        const bool null = end == begin + 1 && static_cast<unsigned char>(data[begin]) == 0xB6;
        chunk.cells.push_back({begin, null ? Chunk::kNull : end - begin});
        begin = end + 1;
    };
    size_t pos = 0;
    for (; pos + sizeof(uint64_t) <= size; pos += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, data + pos, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        for (uint64_t zeros = zeroBytesOf(word); zeros; zeros &= zeros - 1)
            endCell(pos + static_cast<size_t>(std::countr_zero(zeros)) / 8);
    }
    for (; pos < size; ++pos)
        if (data[pos] == '\0') endCell(pos);
    chunk.rows = chunk.cells.size() / static_cast<size_t>(columns);
    chunk.cells.resize(chunk.rows * static_cast<size_t>(columns));
}

Chunk parseRows(std::string bytes, int columns) {
    Chunk chunk;
    chunk.bytes = std::move(bytes);
    parseCells(chunk, columns);
    return chunk;
}

const std::string& dataOf(const Dictionary& d, std::string_view key) {
    static const std::string empty;
    if (const std::string* bytes = d.data(key)) return *bytes;
    if (const std::string* text = d.text(key)) return *text;
    return empty;
}

} // namespace
} // namespace client

using client::ResultState;

// Serves the requests a server sends on the statement connection: the
// result header and the row chunks of the running statement.
class ClientDelegate final : public NetDelegate {
public:
    void setState(std::shared_ptr<ResultState> state) {
        std::lock_guard guard(m_);
        state_ = std::move(state);
    }
    void setAnswerLimit(double seconds) {
        std::lock_guard guard(m_);
        limit_ = seconds;
    }

    // The result header (and anything that is no chunk) is answered on the
    // thread that read it, before the statement's reply that may follow it
    // at once: the header is in the result state by the time the reply is.
    // The server does not wait for the header's answer, which goes out with
    // this side's next frame (a chunk's answer, the next statement).
    Service serviceOf(const Dictionary& request) override {
        if (request.has("columnsReturned")) return Service::AtOnceAnswerWithNext;
        if (request.textOr("action") != "more") return Service::AtOnce;
        // A chunk is answered at once when the caller holds no other (the
        // server sends a chunk only once the one before is answered, so
        // none is added meanwhile): it is then in the state when the thread
        // that read it is done, which may be the caller itself, waiting.
        std::shared_ptr<ResultState> state;
        {
            std::lock_guard guard(m_);
            state = state_;
        }
        if (!state) return Service::AtOnce;
        std::lock_guard lock(state->m);
        return state->answersAtOnce() ? Service::AtOnce : Service::Later;
    }

    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        std::shared_ptr<ResultState> state;
        double limit;
        {
            std::lock_guard guard(m_);
            state = state_;
            limit = limit_;
        }
        if (request.textOr("action") != "more") return Dictionary{};
        if (!state) return Dictionary{{"action", "abort"}};
        std::unique_lock lock(state->m);
        if (request.has("columnsReturned")) {
            state->titles = client::split(request.textOr("titles"), '|');
            state->tables = client::split(request.textOr("tables"), '|');
            state->types = request.textOr("columnTypes");
            state->columns = std::atoi(request.textOr("columnsReturned").c_str());
            state->found = std::atoi(request.textOr("count").c_str());
            // The caller is not woken for the header alone: it waits for
            // the first rows or the reply, which follow.
            state->headerArrived = true;
            return Dictionary{};
        }
        if (state->abandoned) return Dictionary{{"action", "abort"}};
        const int columns = state->columns;
        const std::string& data = client::dataOf(request, "data");
        if (state->answersAtOnce()) {
            // Answered at once: the answer goes out before the rows are
            // parsed, so the server sends the next chunk meanwhile. On a
            // network thread the cells are found right after the answer
            // went (on the same thread), while the caller reads the chunks
            // before; the caller finds them itself when it comes first, or
            // when it read this chunk itself, having nothing else to do.
            auto arrived = std::make_shared<client::Arrived>();
            arrived->chunk = state->take();
            arrived->chunk.bytes.assign(data);
            arrived->chunk.parsed = false;
            arrived->stage = client::Arrived::Stage::ToParse;
            state->chunks.push_back(arrived);
            ++state->held;
            state->heldBytes += data.size();
            state->changed.notify_all();
            if (std::this_thread::get_id() != state->caller)
                net::WorkerPool::shared().post([state, arrived, columns] { parseArrived(*state, *arrived, columns); },
                                               true);
            return Dictionary{{"action", "more"}};
        }
        // Parsed without the lock: the caller goes on reading meanwhile.
        auto arrived = std::make_shared<client::Arrived>();
        arrived->chunk = state->take();
        lock.unlock();
        arrived->chunk.bytes.assign(data);
        client::parseCells(arrived->chunk, columns);
        lock.lock();
        if (state->abandoned) return Dictionary{{"action", "abort"}};
        state->chunks.push_back(arrived);
        ++state->held;
        state->heldBytes += arrived->chunk.bytes.size();
        state->changed.notify_all();
        // Answered once the caller has caught up. The server's wait for
        // this answer is bounded by its own request time-out; past ours
        // the query is given up.
        bool more = state->room.wait_for(lock, std::chrono::duration<double>(limit),
                                         [&] { return state->caughtUp(); });
        more = more && !state->abandoned;
        if (!more) {
            state->abandoned = true;
            state->changed.notify_all();
        }
        return Dictionary{{"action", more ? "more" : "abort"}};
    }

private:
    // Finds the cells of a chunk answered at once, unless the caller took
    // it first.
    static void parseArrived(ResultState& state, client::Arrived& arrived, int columns) {
        {
            std::lock_guard lock(state.m);
            if (arrived.stage != client::Arrived::Stage::ToParse) return;
            arrived.stage = client::Arrived::Stage::Parsing;
        }
        client::parseCells(arrived.chunk, columns);
        std::lock_guard lock(state.m);
        arrived.stage = client::Arrived::Stage::Parsed;
        state.changed.notify_all();
    }

    std::mutex m_;
    std::shared_ptr<ResultState> state_;
    double limit_ = 60;
};

// The callback object of a connection: server notifications, and the end of
// the server.
class ClientCallback final : public NetDelegate {
public:
    explicit ClientCallback(Quorvale* owner) : owner_(owner) {}
    void detach() {
        std::lock_guard guard(m_);
        owner_ = nullptr;
    }
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        if (request.textOr("action") == "notification") {
            if (Ref<QuorvaleNotifyDelegate> delegate = Quorvale::notifyDelegate()) {
                // One batch of items (docs/formats/message-batch.md).
                Message batch(client::dataOf(request, "data").c_str());
                std::string text;
                while (batch.nextString(text)) delegate->notification(text);
            }
            return Dictionary{{"result", "succeed"}};
        }
        return Dictionary{};
    }
    void endCommunication(NetConnection*) override {
        std::lock_guard guard(m_);
        if (!owner_) return;
        if (Ref<QuorvaleInvalidHandler> handler = Quorvale::invalidHandler()) {
            handler->removeViewsUsing(owner_);
            handler->reconnectToServer(owner_);
        }
    }

private:
    // Recursive: a handler that reconnects detaches this object again.
    std::recursive_mutex m_;
    Quorvale* owner_;
};

namespace {
std::mutex classLock;
Ref<QuorvaleNotifyDelegate> theNotifyDelegate;
Ref<QuorvaleInvalidHandler> theInvalidHandler;

int typeCode(char type) {
    switch (type) {
    case 'C': return 1;
    case 'I': return 2;
    case 'L': return 3;
    case 'M': return 4;
    case 'F': return 5;
    case 'D': return 6;
    case 'T': return 7;
    case 'O': return 8;
    case '!': return 9;
    case 'Q': return 10;
    default: return 0;
    }
}

int naturalWidth(int code) {
    switch (code) {
    case 2: case 3: return 11;
    case 4: case 5: return 14;
    case 6: return 10;
    case 7: return 8;
    case 8: return 10;
    case 9: return 19;
    case 10: return 20;
    default: return 20;
    }
}
} // namespace

Quorvale::Quorvale() = default;

Quorvale::~Quorvale() { closeConnection(); }

void Quorvale::setNotifyDelegate(Ref<QuorvaleNotifyDelegate> delegate) {
    std::lock_guard guard(classLock);
    theNotifyDelegate = std::move(delegate);
}

Ref<QuorvaleNotifyDelegate> Quorvale::notifyDelegate() {
    std::lock_guard guard(classLock);
    return theNotifyDelegate;
}

void Quorvale::notifyWhenInvalid(Ref<QuorvaleInvalidHandler> handler) {
    std::lock_guard guard(classLock);
    theInvalidHandler = std::move(handler);
}

Ref<QuorvaleInvalidHandler> Quorvale::invalidHandler() {
    std::lock_guard guard(classLock);
    return theInvalidHandler;
}

const char* Quorvale::connectErrorMessage(int code) {
    switch (code) {
    case 0: return "Connected.";
    case kNoServer: return "The database server could not be found.";
    case kNoAnswer: return "The database server did not answer.";
    case kWrongLogin: return "Login or password incorrect.";
    default: return "The login failed.";
    }
}

bool Quorvale::isConnected() { return connection_ && connection_->isConnected(); }

void Quorvale::closeConnection() {
    finishStatement();
    keepRow();
    if (callback_) callback_->detach();
    if (connection_) connection_->invalidate();
    connection_.reset();
    callback_.reset();
    results_.reset();
    result_.reset();
    notifying_ = false;
}

bool Quorvale::connectToDatabase(const char* database, const char* host, const char* login, const char* password,
                                 int* code) {
    closeConnection();
    int dummy = 0;
    int& rc = code ? *code : dummy;
    database_ = database ? database : "";
    std::string target = host && *host ? host : (targetHost_.empty() ? "*" : targetHost_);
    auto results = make<ClientDelegate>();
    auto callback = make<ClientCallback>(this);
    auto connection = make<NetConnection>();
    if (!connection->connectToServer(database_, target, callback, nullptr, nullptr)) {
        callback->detach();
        rc = kNoServer;
        return false;
    }
    connection->setDelegate(results);
    results->setAnswerLimit(connection->requestTimeout());
    const char* user = std::getenv("USER");
    Dictionary registration{{"action", "call_register"},
                            {"dblogin", login ? login : ""},
                            {"dbpassword", password ? password : ""},
                            {"userlogin", user ? user : ""},
                            {"hostName", QV_hostName()},
                            {"databaseName", database_},
                            {"processId", std::to_string(::getpid())}};
    std::optional<Dictionary> reply = connection->sendDictionary(registration);
    if (!reply) {
        connection->invalidate();
        callback->detach();
        rc = kNoAnswer;
        return false;
    }
    if (reply->textOr("result") != "succeed") {
        connection->invalidate();
        callback->detach();
        int failure = std::atoi(reply->textOr("error").c_str());
        rc = failure > 0 ? failure : kWrongLogin;
        return false;
    }
    connection_ = connection;
    results_ = results;
    callback_ = callback;
    login_ = login && *login ? login : "admin";
    if (std::optional<Dictionary> h = request({{"action", "call_hostName"}})) hostName_ = h->textOr("result");
    if (notifyDelegate()) {
        std::optional<Dictionary> n = request({{"action", "call_notificationPort"}});
        notifying_ = n && n->textOr("result") == "succeed";
    }
    rc = 0;
    return true;
}

std::optional<Dictionary> Quorvale::request(const Dictionary& dictionary) {
    if (!connection_) return std::nullopt;
    return connection_->sendDictionary(dictionary);
}

void Quorvale::makeCommand(const char* text) {
    if (text) command_ += text;
}

template <class Ready>
void Quorvale::awaitResult(std::unique_lock<std::mutex>& lock, Ready ready) {
    ResultState& s = *result_;
    while (!ready()) {
        // When nobody else reads the connection, the caller reads what it
        // waits for itself rather than have a network thread hand it over
        // (one wake-up less per statement). The mark is taken before the
        // look, so that what was handed over in between is not waited for.
        // The state stays unlocked while the transport is asked: a network
        // thread takes the transport's lock, then the state's.
        lock.unlock();
        const uint64_t mark = s.request.mark();
        lock.lock();
        if (ready()) return;
        lock.unlock();
        const bool handled = s.request.readWhileWaiting(mark, s.deadline);
        lock.lock();
        if (handled) continue;
        if (ready()) return;
        if (s.changed.wait_until(lock, s.deadline) != std::cv_status::timeout) continue;
        if (ready()) return;
        // No final reply within the request time-out: the statement has no
        // answer. Cancelling tells the state so, under its lock.
        lock.unlock();
        s.request.cancel();
        lock.lock();
    }
}

void Quorvale::finishStatement() {
    if (!streaming_) return;
    streaming_ = false;
    ResultState& s = *result_;
    {
        std::unique_lock lock(s.m);
        s.abandoned = true;
        s.changed.notify_all();
        s.room.notify_all();
        // The chunk at hand is answered "abort"; the final reply follows.
        awaitResult(lock, [&] { return s.done; });
    }
    s.request.cancel(); // nothing is pending any more; lets go of the transport
    if (s.reply && s.reply->has("error")) message_ = s.reply->textOr("error");
}

void Quorvale::clearResult() {
    finishStatement();
    keepRow();
    result_.reset();
}

void Quorvale::keepRow() {
    if (!haveRow_ || rowBytes_ == keptBytes_.data() || cells_.empty()) return;
    // A row's cells lie one after the other in its chunk's bytes.
    const size_t columns = cells_.size();
    const size_t begin = rowCells_[0].begin;
    const client::ChunkCell& last = rowCells_[columns - 1];
    const size_t end = last.begin + (last.size == client::ChunkCell::kNull ? 1 : last.size);
    keptBytes_.assign(rowBytes_ + begin, end - begin);
    keptCells_.assign(rowCells_, rowCells_ + columns);
    for (client::ChunkCell& cell : keptCells_) cell.begin -= begin;
    rowBytes_ = keptBytes_.data();
    rowCells_ = keptCells_.data();
}

bool Quorvale::executeCommand() {
    std::string sql = std::move(command_);
    command_.clear();
    clearResult();
    // Bindings belong to one statement's result: a buffer bound for the last
    // one may be gone by now.
    stringBindings_.clear();
    intBindings_.clear();
    message_.clear();
    rowsAffected_ = 0;
    if (!connection_) {
        message_ = "Not connected.";
        return false;
    }
    auto state = std::make_shared<ResultState>();
    state->caller = std::this_thread::get_id();
    if (results_) results_->setState(state);
    result_ = state;
    state->deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(connection_->requestTimeout()));
    // The caller waits for the header or the final reply, whichever comes
    // first; the network thread that reads the connection hands both over.
    state->request = connection_->sendAsync({{"action", "call_executeSQL"}, {"SQLCommand", sql}},
                                            [weak = std::weak_ptr<ResultState>(state)](std::optional<Dictionary> reply) {
                                                std::shared_ptr<ResultState> s = weak.lock();
                                                if (!s) return;
                                                std::lock_guard guard(s->m);
                                                s->reply = std::move(reply);
                                                s->done = true;
                                                s->changed.notify_all();
                                            });
    // A query's header comes first, then its first chunk or its reply; the
    // caller waits for those (one wake-up), not for the header alone.
    std::unique_lock lock(state->m);
    awaitResult(lock, [&] {
        return state->done || (state->headerArrived && !state->chunks.empty());
    });
    if (state->headerArrived) {
        streaming_ = true;
        rowsAffected_ = state->found;
        return true;
    }
    lock.unlock();
    state->request.cancel();
    return takeReply(state->reply);
}

bool Quorvale::takeReply(const std::optional<Dictionary>& reply) {
    if (!reply) {
        message_ = "No answer from the server.";
        return false;
    }
    rowsAffected_ = std::atoi(reply->textOr("parameter").c_str());
    if (reply->has("error")) {
        message_ = reply->textOr("error");
        return false;
    }
    return true;
}

int32_t Quorvale::rowsAffected() { return rowsAffected_; }

int Quorvale::resultColumnCount() { return result_ && result_->headerArrived ? result_->columns : 0; }

const char* Quorvale::resultColumnName(int column) {
    if (!result_ || column < 0 || column >= static_cast<int>(result_->titles.size())) return "";
    return result_->titles[column].c_str();
}

int Quorvale::resultColumnType(int column) {
    if (!result_ || column < 0 || column >= static_cast<int>(result_->types.size())) return 0;
    return typeCode(result_->types[column]);
}

const char* Quorvale::resultTableName(int n) {
    if (!result_) return "";
    std::vector<const std::string*> distinct;
    for (const std::string& t : result_->tables) {
        if (t == "derived") continue;
        if (std::none_of(distinct.begin(), distinct.end(), [&](const std::string* d) { return *d == t; }))
            distinct.push_back(&t);
    }
    if (n < 1 || n > static_cast<int>(distinct.size())) return "";
    return distinct[n - 1]->c_str();
}

void Quorvale::bindString(char* buffer, int column) {
    if (buffer) stringBindings_.emplace_back(buffer, column);
}

void Quorvale::bindInt(int* target, int column) {
    if (target) intBindings_.emplace_back(target, column);
}

int Quorvale::getRow() {
    if (!result_) return 1;
    ResultState& s = *result_;
    for (;;) {
        if (s.readingRow < s.reading.rows) {
            // The row's cells stay in the chunk's bytes; a text of a cell is
            // made only when asked for (currentValue).
            const size_t columns = s.reading.cells.size() / s.reading.rows;
            rowBytes_ = s.reading.bytes.data();
            rowCells_ = &s.reading.cells[s.readingRow * columns];
            cells_.resize(columns);
            madeCells_.assign(columns, false);
            haveRow_ = true;
            if (++s.readingRow == s.reading.rows) releaseChunk();
            fillBindings();
            return 0;
        }
        std::unique_lock lock(s.m);
        if (!s.chunks.empty()) {
            client::Arrived& next = *s.chunks.front();
            if (next.stage == client::Arrived::Stage::Parsing) {
                // A network thread is finding its cells: a short wait.
                s.changed.wait(lock, [&] { return next.stage != client::Arrived::Stage::Parsing; });
                continue;
            }
            // Taken: a network thread that comes later leaves it alone.
            next.stage = client::Arrived::Stage::Parsed;
            // The chunk read before is used up (its last row was read
            // before this getRow): its storage serves a chunk to come.
            if (s.reading.bytes.capacity() > 0 && s.spare.size() < ResultState::kSpare)
                s.spare.push_back(std::move(s.reading));
            s.reading = std::move(next.chunk);
            s.chunks.pop_front();
            s.readingRow = 0;
            s.readingBytes = s.reading.bytes.size();
            s.readingCounted = true;
            if (!s.reading.parsed) {
                // The bytes are the caller's now; found without the lock.
                const int columns = s.columns;
                lock.unlock();
                client::parseCells(s.reading, columns);
                lock.lock();
            }
            if (s.reading.rows == 0) {
                lock.unlock();
                releaseChunk();
            }
            continue;
        }
        if (s.done) {
            if (!s.finalRowsTaken && s.reply) {
                s.finalRowsTaken = true;
                lock.unlock();
                // The reply no longer changes once it is here.
                s.reading = client::parseRows(client::dataOf(*s.reply, "data"), s.columns);
                s.readingRow = 0;
                s.readingCounted = false;
                continue;
            }
            haveRow_ = false;
            if (s.reply) {
                if (s.reply->has("error")) message_ = s.reply->textOr("error");
                else rowsAffected_ = std::atoi(s.reply->textOr("parameter").c_str());
            } else if (!s.abandoned) {
                message_ = "No answer from the server.";
            }
            return 1;
        }
        awaitResult(lock, [&] { return s.done || !s.chunks.empty(); });
    }
}

void Quorvale::releaseChunk() {
    ResultState& s = *result_;
    if (!s.readingCounted) return;
    s.readingCounted = false;
    // Used up: a chunk waiting for its answer may have it now.
    std::lock_guard lock(s.m);
    --s.held;
    ++s.usedUp;
    s.heldBytes -= s.readingBytes;
    if (s.caughtUp()) s.room.notify_all();
}

void Quorvale::fillBindings() {
    for (auto& [buffer, column] : stringBindings_) {
        std::string text = cellText(column);
        size_t n = std::min<size_t>(text.size(), 255);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    for (auto& [target, column] : intBindings_) {
        const std::string* value = currentValue(column);
        *target = value ? std::atoi(value->c_str()) : 0;
    }
}

const std::string* Quorvale::currentValue(int column) {
    std::optional<std::string_view> view = currentView(column);
    if (!view) return nullptr;
    if (!madeCells_[column]) {
        // Storage kept from row to row: no allocation once it is large enough.
        cells_[column].assign(*view);
        madeCells_[column] = true;
    }
    return &cells_[column];
}

std::string Quorvale::cellText(int column) {
    const std::string* value = currentValue(column);
    if (!value) return "";
    if (!displayObjectsAsPointers_ && resultColumnType(column) == 8 && !value->empty()) {
        // Rows are read on this thread while the statement's request waits
        // on its own, so a blob request here is an ordinary second request.
        if (std::optional<std::string> bytes = getBinaryWithId(value->c_str())) return *bytes;
    }
    return *value;
}

const char* Quorvale::resultTableNameOf(int column) {
    if (!result_ || column < 0 || column >= static_cast<int>(result_->tables.size())) return "";
    return result_->tables[column].c_str();
}

bool Quorvale::isColumnNULL(int column) {
    return haveRow_ && column >= 0 && column < static_cast<int>(cells_.size()) &&
           rowCells_[column].size == client::Chunk::kNull;
}

Ref<QVStorage> Quorvale::calculateColumnWidths() {
    int columns = resultColumnCount();
    auto widths = make<QVStorage>(static_cast<uint32_t>(columns), static_cast<uint32_t>(sizeof(int)), "int");
    for (int c = 0; c < columns; ++c) {
        int width = std::max<int>(static_cast<int>(std::strlen(resultColumnName(c))), naturalWidth(resultColumnType(c)));
        widths->addElement(&width);
    }
    return widths;
}

std::optional<std::string> Quorvale::getBinaryWithId(const char* reference) {
    if (!reference) return std::nullopt;
    std::optional<Dictionary> reply = request({{"action", "call_getFile"}, {"fileKey", reference}});
    if (!reply || reply->textOr("result") == "failed") return std::nullopt;
    if (const std::string* bytes = reply->data("data")) return *bytes;
    return std::nullopt;
}

std::string Quorvale::getNameForId(const char* reference) {
    if (!reference) return "";
    auto it = objectNames_.find(reference);
    return it != objectNames_.end() ? it->second : std::string(reference);
}

std::optional<std::string> Quorvale::insertBinary(const void* bytes, size_t size, const char* name) {
    if (!bytes && size) return std::nullopt;
    std::string data(static_cast<const char*>(bytes), size);
    std::optional<Dictionary> reply =
        request({{"action", "call_insertFile"}, {"parameter", "object"}, {"data", Value::bytes(std::move(data))}});
    if (!reply) return std::nullopt;
    std::string key = reply->textOr("result");
    if (key.empty() || key == "failed") return std::nullopt;
    if (name) objectNames_[key] = name;
    return key;
}

void Quorvale::sendStatement(const std::string& sql) {
    clearResult();
    auto entry = std::make_shared<client::Pipelined>();
    pipelined_.push_back(entry);
    if (!connection_) {
        entry->done = true;
        return;
    }
    // Nothing of a stream is read: a query's header is answered "abort".
    if (results_) results_->setState(nullptr);
    entry->deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(connection_->requestTimeout()));
    entry->request = connection_->sendAsync({{"action", "call_executeSQL"}, {"SQLCommand", sql}},
                                            [weak = std::weak_ptr<client::Pipelined>(entry)](std::optional<Dictionary> reply) {
                                                std::shared_ptr<client::Pipelined> e = weak.lock();
                                                if (!e) return;
                                                std::lock_guard guard(e->m);
                                                e->reply = std::move(reply);
                                                e->done = true;
                                                e->changed.notify_all();
                                            });
}

bool Quorvale::takeAnswer() {
    message_.clear();
    rowsAffected_ = 0;
    if (pipelined_.empty()) return false;
    std::shared_ptr<client::Pipelined> entry = std::move(pipelined_.front());
    pipelined_.pop_front();
    {
        std::unique_lock lock(entry->m);
        if (!entry->changed.wait_until(lock, entry->deadline, [&] { return entry->done; })) {
            // No reply within the request time-out: given up, it has none.
            lock.unlock();
            entry->request.cancel();
            lock.lock();
        }
    }
    entry->request.cancel();
    if (!connection_) {
        message_ = "Not connected.";
        return false;
    }
    std::lock_guard lock(entry->m);
    return takeReply(entry->reply);
}

// --- QuorvaleAdvancedConnection

int QuorvaleAdvancedConnection::getResult() { return resultColumnCount() > 0 ? 0 : 1; }

std::string QuorvaleAdvancedConnection::uniqueRowIdForTable(const char* table) {
    // The name goes into the statement text outside quotes: only a plain
    // label (letter or "_" first, then letters, digits, "_") is accepted.
    if (!table || !(std::isalpha(static_cast<unsigned char>(*table)) || *table == '_')) return "";
    for (const char* p = table; *p; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return "";
    }
    clearCommands();
    makeCommand("NEWID FOR ");
    makeCommand(table);
    if (!executeCommand() || getRow() != 0) return "";
    const std::string* value = currentValue(0);
    std::string id = value ? *value : "";
    clearResult();
    return id;
}

std::vector<Dictionary> QuorvaleAdvancedConnection::fetchResults() {
    std::vector<Dictionary> rows;
    int columns = resultColumnCount();
    while (getRow() == 0) {
        Dictionary row;
        for (int c = 0; c < columns; ++c) {
            std::string key = std::string(resultTableNameOf(c)) + "." + resultColumnName(c);
            const std::string* value = currentValue(c);
            row[key] = value ? Value(*value) : Value();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

bool QuorvaleAdvancedConnection::setMaxBufferSize(uint32_t bytes) {
    std::optional<Dictionary> reply = request({{"action", "setMaxBufferSize"}, {"size", std::to_string(bytes)}});
    return reply && reply->textOr("result") == "succeed";
}

} // namespace qv
