/*
 * Keeps key and value pairs in chained buckets, holding both sides as pointer-sized words. A
 * caller's key pointer is turned into a word, hashed, reduced to a bucket and compared along that
 * bucket's chain; lookup, insertion and removal share this path. A node owns the nodes behind it,
 * so one that leaves its chain must have its next link cleared before it is released. Growth moves
 * the existing nodes into a larger bucket array without copying keys or values. Nothing here
 * locks.
 */
#include "core/QVHash.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qv {

namespace {
constexpr int kDefaultBuckets = 23;

// Uses malloc because the nodes give their text back with free; the size includes the terminating
// zero.
char* copyText(const char* text) {
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text, n);
    return copy;
}
} // namespace

// --- QVHashValue ---------------------------------------------------------

QVHashValue* QVHashValue::newForKey(Word key, bool keyAlloc, Word value, bool valueAlloc) {
    // The node starts with one reference, which the table gives back on removal or destruction. A
    // true flag hands the text behind that word to the node.
    auto* node = new QVHashValue;
    node->key_ = key;
    node->data_ = value;
    node->keyAllocated_ = keyAlloc;
    node->valueAllocated_ = valueAlloc;
    return node;
}

void QVHashValue::breakChain(QVHashValue* head, QVList& list) {
    while (head) {
        // The link is saved before it is cleared; clearing it keeps a later release of this node
        // from deleting its followers.
        QVHashValue* next = head->next_;
        head->next_ = nullptr;
        list.addObject(head);
        head = next;
    }
}

// Null text becomes an owned empty text, so a C string word made here can be read without a null
// check.
QVHashValue::Word QVHashValue::valueWithCString(const char* text) {
    return reinterpret_cast<Word>(copyText(text ? text : ""));
}

QVHashValue::~QVHashValue() {
    if (keyAllocated_) std::free(reinterpret_cast<void*>(key_));
    if (valueAllocated_ && data_) std::free(reinterpret_cast<void*>(data_));
    // Free the rest of the chain iteratively, so a long chain cannot exhaust
    // the stack through nested destructors.
    QVHashValue* rest = next_;
    while (rest) {
        QVHashValue* after = rest->next_;
        // With its link cleared, the released node's destructor finds no chain of its own and does
        // not recurse.
        rest->next_ = nullptr;
        rest->release();
        rest = after;
    }
}

// The old text is freed before the store, so value must not be that same text; insertKey passes a
// fresh copy.
void QVHashValue::replaceValue(Word value) {
    if (valueAllocated_ && data_) std::free(reinterpret_cast<void*>(data_));
    data_ = value;
}

bool QVHashValue::keyMatchesString(const char* text) const {
    return std::strcmp(reinterpret_cast<const char*>(key_), text) == 0;
}

// --- QVHash --------------------------------------------------------------

QVHash::Kind QVHash::kindOf(const char* desc) {
    switch (desc ? desc[0] : '\0') {
    case 'i': return Int;
    case '*': return CString;
    case 'l': return Long;
    case '@': return Object;
    default: return Unusable;
    }
}

QVHash::QVHash(const char* keyDesc) : QVHash(keyDesc, "@", kDefaultBuckets) {}

// The bucket count is settled before the array because members initialise in declaration order and
// the allocation reads it. A negative capacity also falls back to the default, and calloc makes
// the chains start out empty.
QVHash::QVHash(const char* keyDesc, const char* valueDesc, int capacity)
    : keyType_(kindOf(keyDesc)),
      valueType_(kindOf(valueDesc)),
      keyAllocated_(keyType_ == CString),
      valueAllocated_(valueType_ == CString),
      bucketCount_(capacity <= 0 ? kDefaultBuckets : capacity),
      buckets_(static_cast<QVHashValue**>(std::calloc(static_cast<size_t>(bucketCount_), sizeof(QVHashValue*)))) {
    if (!buckets_) throw std::bad_alloc();
}

QVHash::~QVHash() {
    for (int i = 0; i < bucketCount_; ++i) {
        // Releasing the head is enough, as its destructor releases the rest of the chain.
        if (buckets_[i]) buckets_[i]->release();
    }
    std::free(buckets_);
}

// Letter order does not count: "ab" and "ba" both give 97 + 98 = 195 and land in bucket 11 of 23,
// where matches tells them apart.
int32_t QVHash::addLetters(const char* text) {
    uint32_t sum = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) sum += *p;
    return static_cast<int32_t>(sum);
}

// For a C string this is still the caller's pointer, good for searching but not for storing.
QVHashValue::Word QVHash::keyWordOf(const void* key) const {
    switch (keyType_) {
    case Int:
    case Long: return *static_cast<const int32_t*>(key);
    default: return reinterpret_cast<QVHashValue::Word>(key);
    }
}

QVHashValue::Word QVHash::hashOf(QVHashValue::Word keyWord) const {
    switch (keyType_) {
    // Going through uint32_t keeps a sum with the top bit set from being sign-extended into a
    // negative word.
    case CString: return static_cast<uint32_t>(addLetters(reinterpret_cast<const char*>(keyWord)));
    case Object:
        // Identity: drop the low bits that allocation alignment keeps zero.
        return static_cast<QVHashValue::Word>(static_cast<uintptr_t>(keyWord) >> 4);
    default: return keyWord;
    }
}

int QVHash::bucketFor(QVHashValue::Word hash, int buckets) const {
    if (hash == 0 || buckets == 0) return 0;
    // Unsigned division keeps the index within 0..buckets-1 whatever the sign of the word.
    return static_cast<int>(static_cast<uintptr_t>(hash) % static_cast<uintptr_t>(buckets));
}

bool QVHash::matches(const QVHashValue* node, QVHashValue::Word keyWord) const {
    switch (keyType_) {
    case CString: return node->keyMatchesString(reinterpret_cast<const char*>(keyWord));
    case Int:
    case Long:
    case Object: return node->keyValue() == keyWord;
    default: return false;  // an unusable kind never finds what it stores
    }
}

QVHashValue* QVHash::search(int bucket, QVHashValue::Word keyWord, bool remove) {
    QVHashValue* previous = nullptr;
    for (QVHashValue* node = buckets_[bucket]; node; previous = node, node = node->next()) {
        if (!matches(node, keyWord)) continue;
        if (remove) {
            if (previous) previous->setNext(node->next());
            else buckets_[bucket] = node->next();
            // Without this, releasing the removed node would also delete the entries after it,
            // which are still in the table.
            node->setNext(nullptr);
        }
        return node;
    }
    return nullptr;
}

// Makes the word to be stored: numbers are read out, text is copied, object pointers pass through
// unchanged. A null number pointer stores 0.
QVHashValue::Word QVHash::prepare(const void* p, Kind kind) const {
    switch (kind) {
    case Int:
    case Long: return p ? *static_cast<const int32_t*>(p) : 0;
    case CString: return QVHashValue::valueWithCString(static_cast<const char*>(p));
    default: return reinterpret_cast<QVHashValue::Word>(p);
    }
}

// A stored number 0 or null object gives the same null result as an absent key.
void* QVHash::valueForKey(const void* key) const {
    if (!key) return nullptr;
    QVHashValue::Word word = keyWordOf(key);
    int bucket = bucketFor(hashOf(word), bucketCount_);
    for (QVHashValue* node = buckets_[bucket]; node; node = node->next()) {
        if (matches(node, word)) return reinterpret_cast<void*>(node->data());
    }
    return nullptr;
}

void QVHash::insertKey(const void* key, const void* value) {
    if (!key) return;
    QVHashValue::Word word = keyWordOf(key);
    int bucket = bucketFor(hashOf(word), bucketCount_);
    if (QVHashValue* node = search(bucket, word, false)) {
        // The copy is made before the old value is freed, so a caller may pass the text it got
        // from valueForKey for this key.
        node->replaceValue(prepare(value, valueType_));
        return;
    }
    QVHashValue::Word valueWord = prepare(value, valueType_);
    // The key text is copied only now that a new node is needed; a replaced value keeps the key
    // already stored.
    QVHashValue::Word keyWord = keyType_ == CString ? prepare(key, CString) : word;
    QVHashValue* node = QVHashValue::newForKey(keyWord, keyAllocated_, valueWord, valueAllocated_);
    node->setNext(buckets_[bucket]);
    buckets_[bucket] = node;
    ++memberCount_;
    // With 23 buckets the 47th entry is the first above 46, and the table goes to 2 x 47 + 1 = 95
    // buckets.
    if (memberCount_ > 2L * bucketCount_) rebuild(static_cast<int>(2 * memberCount_ + 1));
}

void QVHash::removeKey(const void* key) {
    if (!key) return;
    QVHashValue::Word word = keyWordOf(key);
    if (QVHashValue* node = search(bucketFor(hashOf(word), bucketCount_), word, true)) {
        node->release();
        --memberCount_;
    }
}

void QVHash::rebuild(int buckets) {
    // Allocate everything first: a failure then leaves the table as it was.
    auto* fresh = static_cast<QVHashValue**>(std::calloc(static_cast<size_t>(buckets), sizeof(QVHashValue*)));
    if (!fresh) throw std::bad_alloc();
    QVList nodes(static_cast<uint32_t>(memberCount_));
    // The old array still points at the chain heads afterwards, but the list now carries the
    // nodes, so the array alone is freed.
    for (int i = 0; i < bucketCount_; ++i) QVHashValue::breakChain(buckets_[i], nodes);
    std::free(buckets_);
    buckets_ = fresh;
    bucketCount_ = buckets;
    for (uint32_t i = 0; i < nodes.count(); ++i) {
        auto* node = static_cast<QVHashValue*>(nodes.objectAt(i));
        // The bucket depends on the bucket count: a hash of 195 moves from bucket 11 of 23 to
        // bucket 5 of 95.
        int bucket = bucketFor(hashOf(node->keyValue()), bucketCount_);
        node->setNext(buckets_[bucket]);
        buckets_[bucket] = node;
    }
    // The temporary list goes without releasing its nodes.
}

} // namespace qv
