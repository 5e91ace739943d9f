// The standard-library allocator over the core allocator, and the core
// string type built on it.
#pragma once

#include <cstddef>
#include <string>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/Memory.h"

namespace Corvalde::Memory {

// Every instance is interchangeable: blocks come from the one C-library heap.
template <class T>
class AllocSTL {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    template <class U>
    struct rebind {
        using other = AllocSTL<U>;
    };

    AllocSTL() noexcept = default;
    template <class U>
    AllocSTL(const AllocSTL<U>&) noexcept
    {
    }

    // n counts elements, not bytes: map and set nodes are far larger than a
    // byte. A count whose byte size does not fit is treated as exhaustion.
    T* allocate(std::size_t n)
    {
        std::size_t bytes = 0;
        if (__builtin_mul_overflow(n, sizeof(T), &bytes)) Debug::Halt("Out of memory");
        return static_cast<T*>(Allocate(bytes, 0, "Include/Corvalde/Sys/Allocator_STL.h", 71, ""));
    }

    void deallocate(T* pointer, std::size_t) noexcept { Free(pointer); }
};

template <class T, class U>
constexpr bool operator==(const AllocSTL<T>&, const AllocSTL<U>&) noexcept
{
    return true;
}

}  // namespace Corvalde::Memory

namespace Corvalde::STL {

// The core string type.
using String = std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>>;

}  // namespace Corvalde::STL
