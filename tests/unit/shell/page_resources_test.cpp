/*
 * Checks the table that holds a page's resources by id: ids stay unique for the life of the table,
 * the count is capped, and an entry is gone from the table before its resource is destroyed. Probe
 * makes the last point visible by running a callback from its destructor.
 */
#include "shell/page_resources.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace rururav::shell {
namespace {

// A resource that, as it goes, looks itself up in the table that held it.
struct Probe : Resource {
    std::function<void()> on_release;
    ~Probe() override {
        if (on_release) on_release();
    }
};

TEST(ResourceTableTest, IdsAreNeverZeroNorReusedAcrossCloseAndClear) {
    ResourceTable table;
    const auto first = table.add(std::make_shared<Probe>());
    ASSERT_TRUE(first);
    EXPECT_NE(*first, 0u);
    EXPECT_TRUE(table.close(*first));
    EXPECT_FALSE(table.close(*first));
    EXPECT_EQ(table.find(*first), nullptr);
    table.clear();
    const auto second = table.add(std::make_shared<Probe>());
    ASSERT_TRUE(second);
    // A greater id after clear shows that clear empties the table without restarting the
    // numbering, so an old id cannot reach a newer resource.
    EXPECT_GT(*second, *first);
    EXPECT_EQ(table.all().size(), 1u);
}

TEST(ResourceTableTest, RefusesMoreThanThePageMayHold) {
    ResourceTable table;
    for (std::size_t i = 0; i < kMaxPageResources; ++i)
        ASSERT_TRUE(table.add(std::make_shared<Probe>()));
    const auto refused = table.add(std::make_shared<Probe>());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "too many native objects held by the page");
    EXPECT_EQ(table.size(), kMaxPageResources);
}

TEST(ResourceTableTest, AReleasedResourceNoLongerFindsItselfInTheTable) {
    for (const bool by_clear : {false, true}) {
        ResourceTable table;
        auto probe = std::make_shared<Probe>();
        // The raw pointer reaches the probe without owning it; a second shared_ptr kept here would
        // delay the destructor beyond close or clear.
        Probe* raw = probe.get();
        const auto id = table.add(std::move(probe));
        ASSERT_TRUE(id);
        // Starts true so that a callback that never runs fails this check as well.
        bool found_itself = true;
        bool released = false;
        raw->on_release = [&] {
            released = true;
            found_itself = table.find(*id) != nullptr || table.size() != 0;
        };
        if (by_clear)
            table.clear();
        else
            EXPECT_TRUE(table.close(*id));
        EXPECT_TRUE(released) << by_clear;
        EXPECT_FALSE(found_itself) << by_clear;
    }
}

}  // namespace
}  // namespace rururav::shell
