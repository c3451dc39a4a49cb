#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

#include "glib/error.hpp"
#include "glib/main_loop.hpp"
#include "glib/object_ptr.hpp"
#include "glib/signal_connection.hpp"
#include "glib/source_id.hpp"
#include "main_loop_fixture.hpp"

namespace rururav::glib {
namespace {

using OwnersTest = rururav::testing::MainLoopTest;

// A callback whose closure tells whether it ran and whether it has been freed.
struct Probe {
    std::shared_ptr<int> runs = std::make_shared<int>(0);
    std::function<bool()> callback(bool again) const {
        return [runs = runs, again] {
            ++*runs;
            return again;
        };
    }
    [[nodiscard]] bool closure_freed() const { return runs.use_count() == 1; }
};

TEST_F(OwnersTest, SourceRemovedWithItsOwnerNeverRuns) {
    Probe idle, timeout;
    {
        SourceId a = add_idle(idle.callback(true));
        SourceId b = add_timeout(0, timeout.callback(true));
        EXPECT_TRUE(a);
        EXPECT_TRUE(b);
    }
    post([this] { quit(); }, G_PRIORITY_LOW);
    run();
    EXPECT_EQ(*idle.runs, 0);
    EXPECT_EQ(*timeout.runs, 0);
    EXPECT_TRUE(idle.closure_freed());
    EXPECT_TRUE(timeout.closure_freed());
}

TEST_F(OwnersTest, SourceThatEndedOnItsOwnIsLetGo) {
    Probe probe;
    SourceId source = add_idle(probe.callback(false));
    post([this] { quit(); }, G_PRIORITY_LOW);
    run();
    EXPECT_EQ(*probe.runs, 1);
    EXPECT_FALSE(source);
    EXPECT_TRUE(probe.closure_freed());
    source.reset();  // no critical: the source is not removed twice
}

TEST_F(OwnersTest, SourceOwnerCanEndItsSourceFromTheCallback) {
    int runs = 0;
    SourceId source;
    source = add_idle([&] {
        ++runs;
        source.reset();
        return true;  // asks to run again, but its owner has removed it
    });
    post([this] { quit(); }, G_PRIORITY_LOW);
    run();
    EXPECT_EQ(runs, 1);
}

TEST_F(OwnersTest, MovedSourceStaysWithItsNewOwner) {
    auto runs = std::make_shared<int>(0);
    SourceId first = add_idle([this, runs] {
        ++*runs;
        quit();
        return true;
    });
    SourceId second = std::move(first);
    first.reset();
    EXPECT_TRUE(second);
    run();
    EXPECT_GE(*runs, 1);
    second.reset();
    EXPECT_EQ(runs.use_count(), 1);
}

TEST_F(OwnersTest, AdoptedIdTakesTheSourceOfTheDefaultContext) {
    int runs = 0;
    {
        auto owner = SourceId::adopt(g_idle_add(
            +[](gpointer data) noexcept -> gboolean {
                ++*static_cast<int*>(data);
                return G_SOURCE_CONTINUE;
            },
            &runs));
        EXPECT_TRUE(owner);
    }
    drain();
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(SourceId::adopt(0));
}

void count_activation(GSimpleAction*, GVariant*, gpointer data) noexcept {
    ++*static_cast<int*>(data);
}

TEST_F(OwnersTest, SignalHandlerNeverRunsAfterItsConnectionIsGone) {
    auto action = ObjectPtr<GSimpleAction>::adopt(g_simple_action_new("probe", nullptr));
    int kept = 0, dropped = 0;
    auto keep =
        SignalConnection::connect(action.get(), "activate", G_CALLBACK(count_activation), &kept);
    {
        auto drop = SignalConnection::connect(action.get(), "activate",
                                              G_CALLBACK(count_activation), &dropped);
        g_action_activate(G_ACTION(action.get()), nullptr);
    }
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(dropped, 1);

    // Moved: the new owner disconnects, the old one no more.
    auto moved = std::move(keep);
    keep.disconnect();
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(kept, 3);
    moved.disconnect();
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(kept, 3);
}

TEST_F(OwnersTest, ConnectionOutlivingItsInstanceLetsGo) {
    int runs = 0;
    auto action = ObjectPtr<GSimpleAction>::adopt(g_simple_action_new("probe", nullptr));
    auto connection =
        SignalConnection::connect(action.get(), "activate", G_CALLBACK(count_activation), &runs);
    action.reset();           // the instance goes first, with its handlers
    connection.disconnect();  // no critical about an unknown instance
    EXPECT_EQ(runs, 0);
}

TEST(GErrorConversion, KeepsTheTextOrFallsBack) {
    GError* raw = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file");
    ErrorPtr error(raw);
    struct Case {
        Error got;
        const char* expected;
    };
    const Case cases[] = {
        {to_error(error.get()), "No such file"},
        {to_error(nullptr), "unknown error"},
        {to_error(nullptr, "the call got no answer"), "the call got no answer"},
        {to_error("cannot write the tray icon", error.get()),
         "cannot write the tray icon: No such file"},
        {to_error("cannot write the tray icon", nullptr),
         "cannot write the tray icon: unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.message, c.expected);
}

TEST(GErrorConversion, ErrorOutFreesAnEarlierError) {
    ErrorOut error;
    EXPECT_FALSE(error);
    g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "first");
    EXPECT_STREQ(error.get()->message, "first");
    g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "second");
    EXPECT_STREQ(error.get()->message, "second");
}

}  // namespace
}  // namespace rururav::glib
