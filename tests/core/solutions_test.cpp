/*
 * Checks the table that finds solutions by id. It holds them through weak references, so the tests
 * keep a shared pointer alive for as long as a lookup should succeed and drop it to see the entry
 * die. The table is shared by the tests in the process, and the fixture empties it after each one.
 */
#include "qx/solutions.h"

#include <gtest/gtest.h>

#include "stub_interfaces.h"

namespace tavrin::qx {
namespace {

using test::StubSolution;

class SolutionsTest : public ::testing::Test {
protected:
    void TearDown() override { api::solutions::clear(); }
};

TEST_F(SolutionsTest, FindsAnAddedSolutionById) {
    auto solution = std::make_shared<StubSolution>("s1");
    ASSERT_TRUE(api::solutions::addSolution(solution));

    auto found = api::solutions::getSolutionById("s1");

    ASSERT_TRUE(found);
    EXPECT_EQ(*found, solution);
    EXPECT_EQ(api::solutions::getSolutionById("s2").error(), QXErrc::SolutionNotFound);
}

TEST_F(SolutionsTest, HoldsSolutionsWeakly) {
    auto solution = std::make_shared<StubSolution>("s1");
    std::weak_ptr<StubSolution> watch = solution;
    ASSERT_TRUE(api::solutions::addSolution(solution));
    solution.reset();

    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(api::solutions::getSolutionById("s1").error(), QXErrc::SolutionNotFound);
}

TEST_F(SolutionsTest, AddRefusesNullAndAnIdOfAnotherLiveSolution) {
    auto first = std::make_shared<StubSolution>("s1");
    ASSERT_TRUE(api::solutions::addSolution(first));

    EXPECT_EQ(api::solutions::addSolution(nullptr).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(api::solutions::addSolution(std::make_shared<StubSolution>("s1")).error(),
              QXErrc::AlreadyExists);
    // Adding the same object twice is no conflict: it is a different live solution with the id s1
    // that is refused.
    EXPECT_TRUE(api::solutions::addSolution(first));
    EXPECT_EQ(*api::solutions::getSolutionById("s1"), first);
}

TEST_F(SolutionsTest, AddReplacesADeadEntry) {
    // The temporary is the sole owner, so the solution is dead by the end of this statement and
    // its id is free to be taken by second.
    ASSERT_TRUE(api::solutions::addSolution(std::make_shared<StubSolution>("s1")));
    auto second = std::make_shared<StubSolution>("s1");

    ASSERT_TRUE(api::solutions::addSolution(second));
    EXPECT_EQ(*api::solutions::getSolutionById("s1"), second);
}

TEST_F(SolutionsTest, RemoveForgetsTheSolution) {
    auto solution = std::make_shared<StubSolution>("s1");
    ASSERT_TRUE(api::solutions::addSolution(solution));

    EXPECT_TRUE(api::solutions::removeSolution("s1"));
    EXPECT_EQ(api::solutions::getSolutionById("s1").error(), QXErrc::SolutionNotFound);
    EXPECT_EQ(api::solutions::removeSolution("s1").error(), QXErrc::SolutionNotFound);
}

// The id is the solution's own code: it runs outside the table's lock.
TEST_F(SolutionsTest, ASolutionMayUseTheTableWhileItsIdIsRead) {
    class LookingSolution : public StubSolution {
    public:
        LookingSolution() : StubSolution("s1") {}
        // Looks itself up from inside the id call that addSolution makes, so a table that held a
        // non-recursive lock around that call would hang here.
        const std::string& getId() override {
            (void)api::solutions::getSolutionById("s1");
            return StubSolution::getId();
        }
    };

    EXPECT_TRUE(api::solutions::addSolution(std::make_shared<LookingSolution>()));
}

}  // namespace
}  // namespace tavrin::qx
