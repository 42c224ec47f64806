// Chained hash table keyed by int, long, owned C string or object.
//
// Keys and values are handed over as pointers: for the int and long kinds a
// pointer to the number (int32_t: the system's long is 32 bits), for the C
// string and object kinds the text or object itself. C string keys and values
// are copied and owned by the table; objects are neither retained nor
// released. Int and long keys are non-negative. When the table holds more than
// twice as many entries as buckets it is rebuilt with 2 x entries + 1 buckets.
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"

#include <cstdint>

namespace qv {

// One entry of a chain. It owns the rest of its chain: deleting a chain head
// deletes every node after it, and an owned key or value with it.
class QVHashValue : public QVObject {
public:
    using Word = intptr_t;

    static QVHashValue* newForKey(Word key, bool keyAlloc, Word value, bool valueAlloc);
    // Unlinks every node of the chain and appends each, in chain order, to list.
    static void breakChain(QVHashValue* head, QVList& list);

    static Word valueWithInt(int32_t v) { return v; }
    static Word valueWithLong(int32_t v) { return v; }
    static Word valueWithObject(const QVObject* o) { return reinterpret_cast<Word>(o); }
    // A newly allocated copy of the text (freed by the node that owns it).
    static Word valueWithCString(const char* text);

    ~QVHashValue() override;

    // Frees an owned old value, then stores the new one.
    void replaceValue(Word value);

    bool keyMatchesInt(int32_t k) const { return key_ == k; }
    bool keyMatchesLong(int32_t k) const { return key_ == k; }
    bool keyMatchesObject(const QVObject* o) const { return key_ == reinterpret_cast<Word>(o); }
    bool keyMatchesString(const char* text) const;

    int32_t intValue() const { return static_cast<int32_t>(data_); }
    int32_t longValue() const { return static_cast<int32_t>(data_); }
    const char* cstringValue() const { return reinterpret_cast<const char*>(data_); }
    QVObject* objectValue() const { return reinterpret_cast<QVObject*>(data_); }
    Word data() const { return data_; }
    Word keyValue() const { return key_; }
    QVHashValue* next() const { return next_; }
    void setNext(QVHashValue* n) { next_ = n; }

private:
    QVHashValue() = default;

    Word key_ = 0;
    Word data_ = 0;
    bool keyAllocated_ = false;
    bool valueAllocated_ = false;
    QVHashValue* next_ = nullptr;
};

class QVHash : public QVObject {
public:
    enum Kind : int { Unusable = 0, Int = 1, CString = 2, Long = 3, Object = 4 };

    // 23 buckets; the key kind from the first letter of keyDesc ("i" int,
    // "*" C string, "l" long, "@" object, anything else unusable: entries are
    // stored but never found); values are objects.
    explicit QVHash(const char* keyDesc);
    // Kinds from both descriptions; a bucket count of 0 means 23.
    QVHash(const char* keyDesc, const char* valueDesc, int capacity);
    ~QVHash() override;

    QVHash(const QVHash&) = delete;
    QVHash& operator=(const QVHash&) = delete;

    // The stored value: the number, the table's copy of the text or the
    // object, as a word; 0 when key is null or absent.
    void* valueForKey(const void* key) const;
    // Adds the key, or replaces the value of a present key (the stored key
    // stays); may rebuild the table.
    void insertKey(const void* key, const void* value);
    // Removes the key and frees what the table owned of it; nothing when absent.
    void removeKey(const void* key);

    long memberCount() const noexcept { return memberCount_; }
    int bucketCount() const noexcept { return bucketCount_; }

    // Sum of the text's bytes as unsigned values; 0 for the empty text.
    static int32_t addLetters(const char* text);

private:
    static Kind kindOf(const char* desc);
    QVHashValue::Word hashOf(QVHashValue::Word keyWord) const;
    int bucketFor(QVHashValue::Word hash, int buckets) const;
    QVHashValue::Word keyWordOf(const void* key) const;
    QVHashValue::Word prepare(const void* p, Kind kind) const;
    bool matches(const QVHashValue* node, QVHashValue::Word keyWord) const;
    QVHashValue* search(int bucket, QVHashValue::Word keyWord, bool remove);
    void rebuild(int buckets);

    Kind keyType_;
    Kind valueType_;
    bool keyAllocated_;
    bool valueAllocated_;
    long memberCount_ = 0;
    int bucketCount_;
    QVHashValue** buckets_;
};

} // namespace qv
