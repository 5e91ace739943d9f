// A double-ended queue behind a recursive mutex, so that one thread can push
// while another takes.
//
// Every operation holds the mutex for its whole length. The operations are
// virtual, in a fixed order, so that a derived queue may watch or change
// them. Elements are destroyed with the queue: a queue of RefPtr releases
// the reference of each; a queue of plain Job* releases nothing, because
// there a pushed pointer carries a reference that the taker takes over.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Util {

template <class T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    virtual ~ThreadSafeQueue()
    {
        {
            std::lock_guard<Thread::Mutex> lock(mutex);
            elements.clear();
        }
        mutex.Destroy();
    }

    // Appends a copy at the back.
    virtual void Push(const T& element)
    {
        std::lock_guard<Thread::Mutex> lock(mutex);
        elements.push_back(element);
    }

    // The first element, or null when the queue is empty. The address stays
    // valid only until that element is removed.
    virtual T* Front()
    {
        std::lock_guard<Thread::Mutex> lock(mutex);
        return elements.empty() ? nullptr : &elements.front();
    }

    // False (out unchanged) when empty; else assigns the first element to
    // out, then removes it.
    virtual bool TryPop(T& out)
    {
        std::lock_guard<Thread::Mutex> lock(mutex);
        if (elements.empty()) return false;
        out = elements.front();
        elements.pop_front();
        return true;
    }

    // False when empty; else removes the first element.
    virtual bool Pop()
    {
        std::lock_guard<Thread::Mutex> lock(mutex);
        if (elements.empty()) return false;
        elements.pop_front();
        return true;
    }

    // Removes (and so destroys) every element.
    void Clear()
    {
        std::lock_guard<Thread::Mutex> lock(mutex);
        elements.clear();
    }

    std::size_t Size()
    {
        std::lock_guard<Thread::Mutex> lock(mutex);
        return elements.size();
    }

    bool Empty()
    {
        std::lock_guard<Thread::Mutex> lock(mutex);
        return elements.empty();
    }

private:
    Thread::Mutex mutex;
    std::deque<T, Memory::AllocSTL<T>> elements;
};

}  // namespace Corvalde::Util
