// The operations every node of an expression tree answers: literals and field
// references (Variable.h), formulas and functions (CalcFormula.h), value
// lists, sub-queries (SubSelect.h) and the parsed expression itself
// (CalcColumn.h).
//
// A node's value has a column type code: "!" date-time (double seconds since
// 2001-01-01 GMT), "C" text, "D" date ("@yyyy-mm-dd"), "T" time ("#hh:mm"),
// "F" double, "I" and "L" 32-bit integers, "M" money (64-bit hundredths),
// "Q" 64-bit integer, "O" blob key (held like a text). forceToType is the one
// way to read a value, in any type; it answers a reference into the node.
//
// Nodes belong to the statement's arena (StatementArena.h) and are used by
// the one thread that runs the statement.
#pragma once

#include "core/QVObject.h"

#include <cstdint>
#include <cstring>

namespace qv {

// A reference to a value in its stored form: a NUL-terminated text for C, D,
// T and O, a double for ! and F, an int32_t for I and L, an int64_t for M and
// Q. Empty ("none") when the value does not exist in the type asked. It stays
// valid until the node that answered it changes (is set, loaded or
// evaluated again).
class ValueRef {
public:
    ValueRef() noexcept = default;
    explicit ValueRef(const void* at) noexcept : at_(at) {}

    explicit operator bool() const noexcept { return at_ != nullptr; }
    const void* data() const noexcept { return at_; }

    // The value read in the form asked; the zero of the form when none.
    const char* text() const noexcept { return at_ ? static_cast<const char*>(at_) : ""; }
    double real() const noexcept { return at_ ? *static_cast<const double*>(at_) : 0.0; }
    int32_t int32() const noexcept { return at_ ? *static_cast<const int32_t*>(at_) : 0; }
    int64_t int64() const noexcept { return at_ ? *static_cast<const int64_t*>(at_) : 0; }

private:
    const void* at_ = nullptr;
};

class CalcNode : public QVObject {
public:
    // Works out the node's type code from its children (leaves answer at
    // once); run once before the first evaluation. Answers the node.
    virtual CalcNode* setupTypes() { return this; }
    virtual char naturalType() const noexcept = 0;
    virtual void setType(char type) = 0;
    // Computes the node's value (leaves have theirs already). Answers the node.
    virtual CalcNode* evaluate() { return this; }
    // The value in the type asked (evaluating first where the node computes).
    virtual ValueRef forceToType(char type) = 0;
    virtual bool isNull() { return false; }
    // Takes another node's value converted to this node's type; nil when
    // this node keeps no value of its own or other is nil.
    virtual CalcNode* setValue(CalcNode* other) { (void)other; return nullptr; }
    // The element at index of a value list or a sub-query's result; nil past
    // the end and for every other node.
    virtual CalcNode* objectAt(uint32_t index) { (void)index; return nullptr; }
    // EXISTS: whether the list or sub-query on the right of it holds a row.
    // A value list holds one when it has an element.
    virtual bool performSearchNoResult() { return objectAt(0) != nullptr; }
    // IN: 1 when value (read in type) equals a non-NULL element, 0 when it
    // equals none, -1 when the node does not answer membership itself (the
    // caller then walks objectAt). A sub-query answers from a set of its
    // values, so IN costs one look-up per enclosing row.
    virtual int memberOf(const ValueRef& value, char type) { (void)value; (void)type; return -1; }
    // Lets go of result values held for a list (sub-queries); nothing else.
    virtual void freeObjects() {}
};

// The search engine's joined row (tempRecord.h) as expressions read it: the
// stored value of a column of the row in a table slot, or nil for an empty
// slot (an outer join without partner). Values are in their stored form
// (storage/Record.h); the caller keeps the slot's record pinned while it
// reads.
class JoinedRow {
public:
    virtual ~JoinedRow() = default;
    virtual const unsigned char* getField(int32_t slot, int32_t field) = 0;
};

} // namespace qv
