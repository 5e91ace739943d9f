/*
 * Follows the reference count of an intrusively counted object through copies, moves, assignment,
 * adoption and threads, using a tracked type that records its own destruction. The count and the
 * destruction tally are checked together, so both a leaked reference and an early delete show up.
 */
#include "Corvalde/Sys/RefCounted.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Corvalde::Jobs::RefCounted;
using Corvalde::Jobs::RefPtr;

// Adds to an outside counter when destroyed and can note the destroying thread. The results live
// outside the object so that they can be read after it is gone.
struct Tracked : RefCounted<Tracked> {
    explicit Tracked(int* destroyed, std::thread::id* where = nullptr) : destroyed(destroyed), where(where) {}
    ~Tracked() override
    {
        ++*destroyed;
        if (where != nullptr) *where = std::this_thread::get_id();
    }
    int* destroyed;
    std::thread::id* where;
};

TEST(RefCounted, CountStartsAtZeroAndLastHolderDeletesOnce)
{
    int destroyed = 0;
    auto* object = new Tracked(&destroyed);
    EXPECT_EQ(object->GetReferenceCount(), 0);
    {
        RefPtr<Tracked> a(object);
        EXPECT_EQ(object->GetReferenceCount(), 1);
        RefPtr<Tracked> b = a;
        EXPECT_EQ(object->GetReferenceCount(), 2);
        // A move passes the reference on, so the count stays at 2 and b is left empty.
        RefPtr<Tracked> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(object->GetReferenceCount(), 2);
        a.Reset();
        EXPECT_EQ(object->GetReferenceCount(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, SelfAssignmentKeepsTheObject)
{
    int destroyed = 0;
    RefPtr<Tracked> p(new Tracked(&destroyed));
    // The pointer holds the only reference. Dropping it before taking the new one would delete the
    // object that is being assigned.
    p.Assign(p.Get());
    EXPECT_EQ(p->GetReferenceCount(), 1);
    // Assigning through a reference reaches the self-assignment paths without the compiler warning
    // about them.
    RefPtr<Tracked>& alias = p;
    p = alias;
    p = std::move(alias);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetReferenceCount(), 1);
    EXPECT_EQ(destroyed, 0);
}

TEST(RefCounted, AssignTakesTheNewReferenceBeforeDroppingTheOld)
{
    int destroyed = 0;
    auto* first = new Tracked(&destroyed);
    auto* second = new Tracked(&destroyed);
    RefPtr<Tracked> p(first);
    p.Assign(second);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(second->GetReferenceCount(), 1);
    p.Assign(nullptr);
    EXPECT_EQ(destroyed, 2);
}

TEST(RefCounted, ReleaseReturnsTheNewCount)
{
    int destroyed = 0;
    auto* object = new Tracked(&destroyed);
    object->AddReference();
    object->AddReference();
    EXPECT_EQ(RefPtr<Tracked>::Release(object), 1);
    EXPECT_EQ(RefPtr<Tracked>::Release(object), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(RefPtr<Tracked>::Release(nullptr), 0);
}

TEST(RefCounted, AdoptAndDetachHandOverWithoutCounting)
{
    int destroyed = 0;
    auto* object = new Tracked(&destroyed);
    object->AddReference();
    RefPtr<Tracked> p = RefPtr<Tracked>::Adopt(object);
    // Adopt takes over the reference added by hand above; counting it again would give 2 and the
    // object would never be deleted.
    EXPECT_EQ(object->GetReferenceCount(), 1);
    Tracked* raw = p.Detach();
    EXPECT_FALSE(p);
    EXPECT_EQ(raw->GetReferenceCount(), 1);
    RefPtr<Tracked>::Release(raw);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, LastReleaseOnAnotherThreadDestroysThere)
{
    int destroyed = 0;
    std::thread::id where;
    RefPtr<Tracked> p(new Tracked(&destroyed, &where));
    std::thread::id releaser;
    // The capture moves the only reference into the lambda, so the other thread must be the one to
    // destroy the object. It is mutable because Reset changes the captured pointer.
    std::thread other([&releaser, q = std::move(p)]() mutable {
        releaser = std::this_thread::get_id();
        q.Reset();
    });
    // The plain variables written by the other thread may be read only after the join.
    other.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(where, releaser);
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(RefCounted, ConcurrentCopiesBalance)
{
    int destroyed = 0;
    RefPtr<Tracked> p(new Tracked(&destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&p] {
            // p keeps one reference throughout, so 40000 paired increments and decrements must end
            // at exactly 1. A count that was not atomic could lose some.
            for (int i = 0; i < 10000; ++i) {
                RefPtr<Tracked> copy = p;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(p->GetReferenceCount(), 1);
    p.Reset();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
