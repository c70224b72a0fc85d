/*
 * Pins down how util::Allocator makes, hands out and reuses shared elements. The pool keeps one
 * reference to each element and counts an element as free once its users have dropped theirs. When
 * no element is free it calls the factory for five more, up to 100 in total. The tests number the
 * elements in the order of their making, which reveals whether a call reused an element or grew
 * the pool.
 */
#include "util/allocator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Elements remember the order in which the factory made them.
struct Element {
    int index = -1;
    int payload = 0;
};

class AllocatorTest : public ::testing::Test {
protected:
    // The initial count must stay 0 in this fixture: `made` is declared after `pool` and
    // initialized after it, so the factory may not run during the pool's construction.
    util::Allocator<Element> pool{[this] {
                                      auto element = std::make_unique<Element>();
                                      element->index = made++;
                                      return element;
                                  },
        "test pool", 0};
    int made = 0;
};

TEST_F(AllocatorTest, FirstNextGrowsToFiveAndHandsOutIndexOne) {
    auto element = pool.next();
    EXPECT_EQ(made, 5);
    EXPECT_EQ(element->index, 1);
    // One reference belongs to the pool and one to the caller.
    EXPECT_EQ(element.use_count(), 2);
}

TEST_F(AllocatorTest, ReleasedElementsAreHandedOutInTurn) {
    std::vector<int> order;
    // Each element is released at the end of its statement, yet the search moves on from the last
    // one handed out. Starting at index 1 it runs to 4, wraps to 0 and comes back to 1 without
    // growing.
    for (int i = 0; i < 6; ++i) order.push_back(pool.next()->index);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 0, 1}));
    EXPECT_EQ(made, 5);
}

TEST(AllocatorOrderTest, FirstFreeKeepsHandingOutTheEarliestFreeElements) {
    int made = 0;
    util::Allocator<Element> pool(
        [&made] {
            auto element = std::make_unique<Element>();
            element->index = made++;
            return element;
        },
        "test pool", 0, util::Allocator<Element>::Order::FIRST_FREE);
    auto first = pool.next();
    auto second = pool.next();
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(second->index, 1);
    first.reset();
    // Taken and dropped one at a time, the same element comes back; the rest
    // of the growth step is never handed out.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pool.next()->index, 0);
    EXPECT_EQ(pool.tryNext()->index, 0);
    std::vector<std::shared_ptr<Element>> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool.next());
    // `second` still holds index 1, so the four calls take 0, 2, 3 and 4. All five are then in
    // use, and the next call grows the pool to ten and returns index 5.
    EXPECT_EQ(held.back()->index, 4);
    EXPECT_EQ(pool.next()->index, 5);
    EXPECT_EQ(made, 10);
}

TEST_F(AllocatorTest, HoldingAllElementsGrowsAndReturnsANewOne) {
    std::vector<std::shared_ptr<Element>> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.next());
    auto extra = pool.next();
    EXPECT_EQ(made, 10);
    EXPECT_GE(extra->index, 5);
    for (const auto &element : held) EXPECT_NE(element.get(), extra.get());
}

TEST_F(AllocatorTest, ElementKeepsThePreviousHoldersData) {
    pool.next()->payload = 42;
    std::shared_ptr<Element> again;
    // The pool starts at index 1, so the next calls give 2, 3, 4, 0 and then 1 again; five tries
    // are just enough. The payload survives because elements are not reset between users.
    for (int i = 0; i < 5 && !again; ++i) {
        auto element = pool.next();
        if (element->index == 1) again = element;
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, 42);
}

TEST_F(AllocatorTest, ElementOutlivesThePool) {
    std::shared_ptr<Element> kept;
    {
        util::Allocator<Element> local([] { return std::make_unique<Element>(); }, "local", 2);
        kept = local.next();
        kept->payload = 7;
    }
    // The pool's own reference went with the pool, which leaves the caller as the sole owner.
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(kept->payload, 7);
}

TEST(AllocatorDeathTest, HoldingOneHundredAndAskingOneMoreIsFatal) {
    auto run = [] {
        util::Allocator<Element> pool([] { return std::make_unique<Element>(); }, "n", 0);
        std::vector<std::shared_ptr<Element>> held;
        for (int i = 0; i < 100; ++i) held.push_back(pool.next());
        pool.next();
    };
    // The hundredth element can still be held; it is the request for one more, with nothing free,
    // that ends the process.
    EXPECT_DEATH(run(), "^Vexolan ERROR: Allocator `n` reached max capacity: 100\\.\n");
}

TEST(AllocatorCapacityTest, HundredHeldElementsAreAllowed) {
    util::Allocator<Element> pool([] { return std::make_unique<Element>(); }, "n", 0);
    std::vector<std::shared_ptr<Element>> held;
    for (int i = 0; i < 100; ++i) held.push_back(pool.next());
    EXPECT_EQ(held.back().use_count(), 2);
}

TEST(AllocatorDeathTest, EmptyFactoryAborts) {
    // The missing factory is refused at construction, even though an initial count of 0 would not
    // call it yet.
    EXPECT_DEATH(util::Allocator<Element>(nullptr, "empty", 0), "");
}

TEST(AllocatorCapacityTest, InitialElementsAreMadeAtConstruction) {
    int made = 0;
    util::Allocator<Element> pool(
        [&made] {
            made++;
            return std::make_unique<Element>();
        },
        "initial", 3);
    EXPECT_EQ(made, 3);
    pool.next();
    // One of the three initial elements is free, so the call must not trigger a growth step.
    EXPECT_EQ(made, 3);
}

} // namespace

namespace {

TEST(AllocatorCapacityTest, TryNextGivesNullOnlyWhenEveryElementUpToTheCapacityIsHeld) {
    util::Allocator<Element> pool([] { return std::make_unique<Element>(); }, "n", 0);
    std::vector<std::shared_ptr<Element>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(pool.tryNext());
        ASSERT_NE(held.back(), nullptr) << i;
    }
    EXPECT_EQ(pool.tryNext(), nullptr);
    // A released element is handed out again.
    Element *released = held[42].get();
    // With all 100 elements held, this is the only one that becomes free, so tryNext has to return
    // exactly this address.
    held[42].reset();
    EXPECT_EQ(pool.tryNext().get(), released);
}

} // namespace
