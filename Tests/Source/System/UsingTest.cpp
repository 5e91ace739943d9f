/*
 * Checks the module registry, which keeps one record per name hash with a use count, a shutdown
 * function and a list of dependencies. Acquire and AddDependency add uses, Release takes them
 * away, and the last release shuts the module down and then releases what it depends on. The tests
 * follow this through g_events, where the observer logs the module's name before its shutdown
 * function logs its own entry. Most tests use a fresh registry, while the GlobalUse test borrows
 * the process-wide one and puts its observer back.
 */
#include "Corvalde/Sys/Using.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Using = Corvalde::Using;

namespace {

// Shutdown functions take no argument, so the log is process-wide.
std::vector<std::string> g_events;

// Also reports modules that have only the default shutdown, which would otherwise leave no trace
// in the log.
void RecordShutdown(const Using::Module& module)
{
    g_events.push_back(module.name);
}

void ShutdownA()
{
    g_events.push_back("ran A");
}

class UsingRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        // The log outlives each test, so entries from the previous one must go before the new
        // registry reports anything.
        g_events.clear();
        registry = std::make_unique<Using::Registry>();
        registry->SetShutdownObserver(RecordShutdown);
    }
    std::unique_ptr<Using::Registry> registry;
};

}  // namespace

TEST_F(UsingRegistry, HashStartsFromTheFnvPrimeAndNeverGivesZero)
{
    EXPECT_EQ(Using::Registry::Hash(""), 16777619u);
    // Each step xors the byte in and then multiplies, modulo 2^32: (16777619 ^ 0x61) * 16777619
    // gives 0x85030ff6. A null name hashes like an empty one.
    EXPECT_EQ(Using::Registry::Hash("a"), 0x85030ff6u);
    EXPECT_EQ(Using::Registry::Hash(nullptr), 16777619u);
}

TEST_F(UsingRegistry, FirstMentionMakesARecordInOrder)
{
    Using::Module* a = registry->FindModule("A");
    Using::Module* b = registry->FindModule("B");
    EXPECT_EQ(a->id, 0);
    EXPECT_EQ(b->id, 1);
    EXPECT_STREQ(a->name, "A");
    // Looking a module up creates its record but does not count as a use; Acquire does that.
    EXPECT_EQ(a->useCount, 0);
    EXPECT_EQ(a->shutdown, Using::NoShutdown);
    EXPECT_EQ(registry->FindModule("A"), a);
    EXPECT_EQ(registry->GetModuleCount(), 2);
    EXPECT_EQ(registry->GetModule(1), b);
    // An index past the last record gives null instead of stopping the process.
    EXPECT_EQ(registry->GetModule(2), nullptr);
}

TEST_F(UsingRegistry, CollidingNamesShareOneRecord)
{
    // The rest of the test means nothing unless these two names really collide, so a changed hash
    // stops it here.
    ASSERT_EQ(Using::Registry::Hash("Module479599"), Using::Registry::Hash("Module662382"));
    Using::Module* first = registry->Acquire("Module479599");
    EXPECT_EQ(registry->Acquire("Module662382"), first);
    EXPECT_EQ(first->useCount, 2);
    // Records are told apart by hash alone, and the name that came first stays.
    EXPECT_STREQ(first->name, "Module479599");
}

TEST_F(UsingRegistry, DependencyDeclaredTwiceCountsOnce)
{
    registry->AddDependency("A", "B");
    registry->AddDependency("A", "B");
    EXPECT_EQ(registry->FindModule("A")->dependencyCount, 1);
    // The second declaration must not add a use, because A releases B only once and B would then
    // never shut down.
    EXPECT_EQ(registry->FindModule("B")->useCount, 1);
}

TEST_F(UsingRegistry, ADependencyShutsDownAfterItsDependent)
{
    registry->Acquire("A");
    registry->SetShutdown("A", ShutdownA);
    registry->Acquire("B");
    registry->AddDependency("A", "B");

    // B has two uses, its own Acquire and A's dependency, so this release leaves one.
    registry->Release("B");
    EXPECT_TRUE(g_events.empty()) << "A's dependency still holds B";
    registry->Release("A");
    // A's last release logs A, runs its function and only then drops B to zero, so B is still
    // usable while A shuts down.
    EXPECT_EQ(g_events, (std::vector<std::string>{"A", "ran A", "B"}));
    // A null function marks a module whose shutdown has run, unlike NoShutdown on a fresh record.
    EXPECT_EQ(registry->FindModule("A")->shutdown, nullptr);
    EXPECT_EQ(registry->FindModule("A")->dependencies, nullptr);
    EXPECT_EQ(registry->FindModule("A")->dependencyCount, 0);
}

TEST_F(UsingRegistry, ChainsShutDownInDependencyOrderWhateverTheSlots)
{
    // Each module depends on the one after it; names spread over the slots.
    const char* names[] = {"Corvalde::Using::GlobalUse", "Corvalde::File", "Corvalde::ThreadLocalStorage",
                           "Corvalde::Thread", "Corvalde::Memory"};
    for (const char* name : names) registry->Acquire(name);
    for (std::size_t i = 0; i + 1 < std::size(names); ++i) registry->AddDependency(names[i], names[i + 1]);
    // Releasing from the end leaves every later module at one use, held by its dependent. Only the
    // release of names[0] reaches zero, and the rest follow in a cascade down the chain.
    for (std::size_t i = std::size(names); i-- > 0;) registry->Release(names[i]);
    EXPECT_EQ(g_events, std::vector<std::string>(std::begin(names), std::end(names)));
}

TEST_F(UsingRegistry, DefaultShutdownRunsOnceAndReleasesDependencies)
{
    registry->Acquire("A");
    registry->Acquire("B");
    registry->AddDependency("A", "B");
    registry->Release("B");
    registry->Release("A");
    EXPECT_EQ(g_events, (std::vector<std::string>{"A", "B"}));

    // Mentioned again after its shutdown: the same record, no second run.
    Using::Module* again = registry->Acquire("A");
    EXPECT_EQ(again->id, 0);
    // The count falls to zero a second time here, but the shutdown has already been used up, so
    // neither this nor the pending run logs anything.
    registry->Release("A");
    registry->RunPendingShutdowns();
    EXPECT_EQ(g_events.size(), 2u);
}

TEST_F(UsingRegistry, GlobalUseHoldsTheModuleForItsLifetime)
{
    // GlobalUse works on the process-wide registry; a name of its own keeps
    // the core's modules untouched.
    Using::Registry& process = Using::GetRegistry();
    const Using::ShutdownObserver previous = process.SetShutdownObserver(RecordShutdown);
    {
        Using::GlobalUse use("Test::GlobalUseModule", ShutdownA);
        // A use without a function must leave ShutdownA in place. It is destroyed first, taking
        // the count from 2 to 1, and the destruction of the other one triggers the shutdown.
        Using::GlobalUse plain("Test::GlobalUseModule");
        EXPECT_EQ(Using::FindModule("Test::GlobalUseModule")->useCount, 2);
        EXPECT_EQ(Using::FindModule("Test::GlobalUseModule")->shutdown, ShutdownA);
    }
    // The observer is restored only after the inner scope, since the shutdown happens in the
    // destructors there.
    process.SetShutdownObserver(previous);
    EXPECT_EQ(g_events, (std::vector<std::string>{"Test::GlobalUseModule", "ran A"}));
    EXPECT_EQ(Using::FindModule("Test::GlobalUseModule")->useCount, 0);
}

TEST(UsingDeathTest, FullTablesStopTheProcess)
{
    // EXPECT_DEATH runs its block in a child process, so the stop does not end the test run. Here
    // the 33rd name is one too many.
    EXPECT_DEATH(
        {
            Using::Registry registry;
            for (int i = 0; i < 33; ++i) registry.FindModule(("Module" + std::to_string(i)).c_str());
        },
        "Module registry full: more than 32 modules");
    // Each name takes 201 characters plus a NUL. Five fill 1010 bytes and the sixth does not fit,
    // well before the module limit.
    EXPECT_DEATH(
        {
            Using::Registry registry;
            const std::string padding(200, 'x');
            for (int i = 0; i < 6; ++i) registry.FindModule((padding + std::to_string(i)).c_str());
        },
        "Module registry full: module names exceed 1024 bytes");
    // Ten modules give 90 distinct ordered pairs, so the 65th dependency overflows while the other
    // two tables have room.
    EXPECT_DEATH(
        {
            Using::Registry registry;
            for (int i = 0; i < 10; ++i)
                for (int j = 0; j < 10; ++j)
                    if (i != j)
                        registry.AddDependency(("M" + std::to_string(i)).c_str(),
                                               ("M" + std::to_string(j)).c_str());
        },
        "Module registry full: more than 64 dependencies");
}

TEST(UsingFullTables, ThirtyTwoModulesAndExactlyFullPoolStillFit)
{
    Using::Registry registry;
    for (int i = 0; i < 32; ++i) registry.FindModule(("Module" + std::to_string(i)).c_str());
    EXPECT_EQ(registry.GetModuleCount(), 32);
    // Finding a known name must still work in a full table, as it needs no new record.
    EXPECT_EQ(registry.FindModule("Module31")->id, 31);

    Using::Registry pool;
    // Four names of 255 characters plus their NULs fill 1024 bytes exactly.
    for (char c : {'a', 'b', 'c', 'd'}) pool.FindModule(std::string(255, c).c_str());
    EXPECT_EQ(pool.GetModuleCount(), 4);
}
