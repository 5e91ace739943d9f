// Growable arrays with inline storage, and the core's overlap-safe copy.
//
// Buffer<N,T> is {size, data, N inline elements}: up to N elements live
// inside the object, more go to a heap block that the buffer owns. With
// N = 0 it is a plain heap array, null while empty. Elements are moved with
// byte copies, so T must be trivially copyable; the heap block comes from
// the core allocator and is never initialised.
//
// The size stays 32 bits wide; asking for more than 2^32 - 1 elements
// stops the process with "Out of memory" instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Corvalde::Memory {

// Copies count bytes and returns destination; overlapping ranges are moved.
void* Copy(void* destination, const void* source, std::size_t count);

}  // namespace Corvalde::Memory

namespace Corvalde::Util {

namespace BufferDetail {
// A heap array of count elements of elementSize bytes, through the core
// allocator; stops with "Out of memory" when count does not fit 32 bits.
void* AllocateArray(std::size_t count, std::size_t elementSize);
void FreeArray(void* data);
// The count as the buffer stores it; stops above 2^32 - 1.
uint32_t CheckedSize(std::size_t count);
}  // namespace BufferDetail

template <std::size_t N, typename T = unsigned char>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "Buffer moves its elements as bytes");

public:
    uint32_t size;
    T* data;
    T storage[N];

    // Size 1 over the inline storage.
    Buffer() : size(1), data(storage) {}
    ~Buffer() { Release(); }

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Sets the size to count and points data at the inline storage when it
    // fits, else at a new heap block. A held heap block is freed first;
    // the contents are not kept.
    void Allocate(std::size_t count)
    {
        uint32_t newSize = BufferDetail::CheckedSize(count);
        Release();
        data = count <= N ? storage : static_cast<T*>(BufferDetail::AllocateArray(count, sizeof(T)));
        size = newSize;
    }

    // Changes the size and keeps the first min(old, new) elements.
    void Resize(std::size_t count)
    {
        uint32_t newSize = BufferDetail::CheckedSize(count);
        if (count > N) {
            if (count != size || data == storage) {
                T* block = static_cast<T*>(BufferDetail::AllocateArray(count, sizeof(T)));
                CopyElements(block, data, Smaller(size, count));
                Release();
                data = block;
            }
        } else if (data != storage) {
            CopyElements(storage, data, Smaller(size, count));
            Release();
            data = storage;
        }
        size = newSize;
    }

    // Allocate(length + 1) and a copy of text with its NUL; null gives an
    // empty text.
    void AssignString(const char* text)
    {
        static_assert(sizeof(T) == 1, "AssignString needs a byte buffer");
        std::size_t length = text == nullptr ? 0 : std::strlen(text);
        Allocate(length + 1);
        if (length != 0) std::memcpy(data, text, length);
        data[length] = T{};
    }

    bool IsInline() const { return data == storage; }

private:
    static std::size_t Smaller(std::size_t a, std::size_t b) { return a < b ? a : b; }
    static void CopyElements(T* to, const T* from, std::size_t count)
    {
        if (count != 0) Memory::Copy(to, from, count * sizeof(T));
    }
    void Release()
    {
        if (data != storage && data != nullptr) BufferDetail::FreeArray(data);
        data = storage;
    }
};

// A plain heap array, {0, null} when default-constructed.
template <typename T>
class Buffer<0, T> {
    static_assert(std::is_trivially_copyable_v<T>, "Buffer moves its elements as bytes");

public:
    uint32_t size = 0;
    T* data = nullptr;

    Buffer() = default;
    ~Buffer() { Release(); }

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Sets the size to count with a new heap block (null for 0); a held
    // block is freed first and the contents are not kept.
    void Allocate(std::size_t count)
    {
        uint32_t newSize = BufferDetail::CheckedSize(count);
        Release();
        if (count != 0) data = static_cast<T*>(BufferDetail::AllocateArray(count, sizeof(T)));
        size = newSize;
    }

    // Changes the size and keeps the first min(old, new) elements; 0 frees
    // the block.
    void Resize(std::size_t count)
    {
        uint32_t newSize = BufferDetail::CheckedSize(count);
        if (count == 0) {
            Release();
        } else if (count != size || data == nullptr) {
            T* block = static_cast<T*>(BufferDetail::AllocateArray(count, sizeof(T)));
            std::size_t keep = size < count ? size : count;
            if (keep != 0 && data != nullptr) Memory::Copy(block, data, keep * sizeof(T));
            Release();
            data = block;
        }
        size = newSize;
    }

    void SetSize(std::size_t count) { Resize(count); }

private:
    void Release()
    {
        if (data != nullptr) BufferDetail::FreeArray(data);
        data = nullptr;
    }
};

}  // namespace Corvalde::Util
