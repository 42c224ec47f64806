// Root class of the system's own objects, with an intrusive reference count.
//
// A new object starts with one reference, owned by whoever created it. That
// reference is handed on explicitly (to a Ref, or to a container that frees
// what it holds) and given back with release(); the object is deleted when the
// last reference goes. Containers such as QVList hold plain pointers and take
// no reference of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qv {

class QVObject {
public:
    QVObject() = default;
    QVObject(const QVObject&) = delete;
    QVObject& operator=(const QVObject&) = delete;

    // Adds one reference; answers the object for chaining.
    QVObject* retain() const noexcept;
    // Gives one reference back; the object is deleted when it was the last.
    // A release past zero is an internal fault: it is logged and, in debug
    // builds, asserted; the object is not touched again.
    void release() const noexcept;
    // The current number of references (for tests and diagnostics).
    int32_t retainCount() const noexcept { return refs_.load(std::memory_order_acquire); }

    // Public so that short-lived objects may live on the stack or in a
    // member; heap objects shared by reference go through release().
    virtual ~QVObject() = default;

private:
    mutable std::atomic<int32_t> refs_{1};
};

// A holder of one reference: retains on copy, releases on destruction.
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    // Takes over a reference the caller already owns (a new object's first).
    static Ref adopt(T* p) noexcept { Ref r; r.p_ = p; return r; }
    // Adds a reference of its own.
    static Ref retaining(T* p) noexcept { if (p) p->retain(); return adopt(p); }

    Ref(const Ref& o) noexcept : p_(o.p_) { if (p_) p_->retain(); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    Ref(const Ref<U>& o) noexcept : p_(o.get()) { if (p_) p_->retain(); }
    template <class U>
    Ref(Ref<U>&& o) noexcept : p_(o.detach()) {}
    ~Ref() { if (p_) p_->release(); }

    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to the caller (for a container that will free it).
    T* detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

private:
    T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> make(Args&&... args) {
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

template <class T, class U>
bool operator==(const Ref<T>& a, const Ref<U>& b) noexcept { return a.get() == b.get(); }
template <class T>
bool operator==(const Ref<T>& a, std::nullptr_t) noexcept { return a.get() == nullptr; }

} // namespace qv
