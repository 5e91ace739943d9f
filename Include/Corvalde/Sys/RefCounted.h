// Atomic reference counting for jobs, job data and other shared objects.
//
// An object starts with a count of 0; the first holder takes it to 1, and
// the release that brings it back to 0 deletes the object through its
// virtual destructor, on whichever thread that release happens. Objects
// are made with new, so running out of memory stops the process as the
// core allocator does.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Jobs {

template <class T>
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    // Both return the new count.
    int32_t AddReference() { return Thread::AtomicIncrement(&references); }
    int32_t DropReference()
    {
        const int32_t count = Thread::AtomicDecrement(&references);
        if (count == 0) delete this;
        return count;
    }
    // For tests and diagnostics: the count may change right after.
    int32_t GetReferenceCount() const { return __atomic_load_n(&references, __ATOMIC_SEQ_CST); }

private:
    int32_t references = 0;
};

// Holds one counted reference to a T (a RefCounted<T>), or nothing.
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    // Takes a reference of its own.
    RefPtr(T* object) { Assign(object); }  // NOLINT: implicit, as a plain pointer converts
    RefPtr(const RefPtr& other) { Assign(other.object); }
    RefPtr(RefPtr&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    // From a holder of a derived class.
    template <class U>
        requires std::is_convertible_v<U*, T*>
    RefPtr(const RefPtr<U>& other)  // NOLINT: implicit, as the pointers convert
    {
        Assign(other.Get());
    }
    ~RefPtr() { Release(std::exchange(object, nullptr)); }

    RefPtr& operator=(const RefPtr& other)
    {
        Assign(other.object);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(object, std::exchange(other.object, nullptr));
            Release(old);
        }
        return *this;
    }
    RefPtr& operator=(T* other)
    {
        Assign(other);
        return *this;
    }

    // Drops one reference of object (null is ignored); the last deletes it.
    // Returns the new count (0 for null).
    static int32_t Release(T* object) { return object != nullptr ? object->DropReference() : 0; }

    // Wraps a pointer whose reference the caller hands over (no new
    // reference is taken): the form in which jobs leave a finished queue.
    static RefPtr Adopt(T* object)
    {
        RefPtr holder;
        holder.object = object;
        return holder;
    }

    // The new object's reference is taken before the old one is dropped, so
    // assigning the object the slot already holds keeps it alive.
    void Assign(T* other)
    {
        if (other != nullptr) other->AddReference();
        T* old = object;
        object = other;
        Release(old);
    }

    // Drops the held reference, if any.
    void Reset() { Release(std::exchange(object, nullptr)); }
    // Gives up the held reference without dropping it; the caller owns it.
    T* Detach() { return std::exchange(object, nullptr); }

    T* Get() const { return object; }
    T* operator->() const { return object; }
    T& operator*() const { return *object; }
    explicit operator bool() const { return object != nullptr; }
    bool operator==(const RefPtr& other) const { return object == other.object; }
    bool operator==(const T* other) const { return object == other; }

private:
    T* object = nullptr;
};

}  // namespace Corvalde::Jobs
