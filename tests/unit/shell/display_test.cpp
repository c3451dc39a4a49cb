#include <gtest/gtest.h>

#include "shell/display.hpp"

namespace rururav::shell {
namespace {

TEST(ShellDisplay, TheMissingDisplayIsNamedInPlainWords) {
    struct Case {
        const char* x;
        const char* wayland;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr,
         "neither DISPLAY nor WAYLAND_DISPLAY is set; Rururav Bridge needs a graphical desktop "
         "session"},
        {"", "", "neither DISPLAY nor WAYLAND_DISPLAY is set; Rururav Bridge needs a graphical "
                 "desktop session"},
        {":7", nullptr, "the X display \":7\" could not be opened"},
        {nullptr, "wayland-1", "the Wayland display \"wayland-1\" could not be opened"},
        {":7", "wayland-1",
         "the Wayland display \"wayland-1\" and the X display \":7\" could not be opened"},
    };
    for (const auto& k : cases) EXPECT_EQ(no_display_reason(k.x, k.wayland), k.expected);
}

TEST(ShellDisplay, AWindowLargerThanTheWorkAreaIsCutToItAndCentred) {
    using Point = WindowPlacement::Point;
    struct Case {
        std::string name;
        Rect area;
        WindowPlacement expected;
    };
    // The main window: 1200 x 800, at least 800 x 600.
    const std::vector<Case> cases = {
        {"fits", {0, 0, 1920, 1080}, {1200, 800, 800, 600, std::nullopt}},
        {"fits exactly", {0, 0, 1200, 800}, {1200, 800, 800, 600, std::nullopt}},
        {"1366 x 768: too low", {0, 0, 1366, 768}, {1200, 768, 800, 600, Point{83, 0}}},
        {"a panel on top and one on the left", {48, 27, 1318, 741},
         {1200, 741, 800, 600, Point{107, 27}}},
        {"too narrow", {0, 0, 1024, 900}, {1024, 800, 800, 600, Point{0, 50}}},
        {"below the minimum", {0, 0, 1024, 560}, {1024, 560, 800, 560, Point{0, 0}}},
        {"second monitor, below the minimum both ways", {1920, 0, 640, 480},
         {640, 480, 640, 480, Point{1920, 0}}},
        {"no work area known", {0, 0, 0, 0}, {1200, 800, 800, 600, std::nullopt}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(fit_to_work_area(1200, 800, 800, 600, k.area), k.expected);
    }
}

}  // namespace
}  // namespace rururav::shell
