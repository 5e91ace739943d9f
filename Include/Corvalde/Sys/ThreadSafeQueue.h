// A double-ended queue behind a recursive mutex, so that one thread can push
// while another takes.
//
// Every operation holds the mutex for its whole length. The operations are
// virtual, in a fixed order, so that a derived queue may watch or change
// them. Elements are destroyed with the queue: a queue of RefPtr releases
// the reference of each; a queue of plain Job* releases nothing, because
// there a pushed pointer carries a reference that the taker takes over.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <deque>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Util {

// Holds a Thread::Mutex for a scope, but tries for a while before it
// blocks. The locks it is used for are held for a few instructions, so a
// short wait is far cheaper than sleeping in the kernel and having the
// holder wake us on unlock.
class SpinningLock {
public:
    explicit SpinningLock(Thread::Mutex& mutex) : mutex(mutex)
    {
        for (int i = 0; i < kTries; ++i) {
            if (pthread_mutex_trylock(mutex.native()) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex.Lock();
    }
    ~SpinningLock() { mutex.Unlock(); }
    SpinningLock(const SpinningLock&) = delete;
    SpinningLock& operator=(const SpinningLock&) = delete;

private:
    static constexpr int kTries = 200;
    Thread::Mutex& mutex;
};

template <class T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    virtual ~ThreadSafeQueue()
    {
        {
            SpinningLock lock(mutex);
            elements.clear();
        }
        mutex.Destroy();
    }

    // Appends a copy at the back.
    virtual void Push(const T& element)
    {
        SpinningLock lock(mutex);
        elements.push_back(element);
    }

    // The first element, or null when the queue is empty. The address stays
    // valid only until that element is removed.
    virtual T* Front()
    {
        SpinningLock lock(mutex);
        return elements.empty() ? nullptr : &elements.front();
    }

    // False (out unchanged) when empty; else assigns the first element to
    // out, then removes it.
    virtual bool TryPop(T& out)
    {
        SpinningLock lock(mutex);
        if (elements.empty()) return false;
        out = elements.front();
        elements.pop_front();
        return true;
    }

    // False when empty; else removes the first element.
    virtual bool Pop()
    {
        SpinningLock lock(mutex);
        if (elements.empty()) return false;
        elements.pop_front();
        return true;
    }

    // Removes (and so destroys) every element.
    void Clear()
    {
        SpinningLock lock(mutex);
        elements.clear();
    }

    std::size_t Size()
    {
        SpinningLock lock(mutex);
        return elements.size();
    }

    bool Empty()
    {
        SpinningLock lock(mutex);
        return elements.empty();
    }

private:
    Thread::Mutex mutex;
    std::deque<T, Memory::AllocSTL<T>> elements;
};

}  // namespace Corvalde::Util
