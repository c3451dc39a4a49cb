/*
 * Covers how a start page is resolved against the frontend location, and what the context built
 * into the program contains. The expected values of the second test mirror the application's
 * manifest, so a change to the window, the icon or the allowed commands there has to be repeated
 * here.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

namespace rururav::shell {
namespace {

TEST(StartPageTest, ApplicationPathsResolveAgainstTheFrontendLocation) {
    const std::string frontend = "http://localhost:9876/";
    // A leading slash does not double the one that ends the frontend location, query and fragment
    // pass through untouched, and a full URL is returned as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"index.html", "http://localhost:9876/"},
        {"settings.html", "http://localhost:9876/settings.html"},
        {"/api/auth/status", "http://localhost:9876/api/auth/status"},
        {"pages/a.html?x=1#top", "http://localhost:9876/pages/a.html?x=1#top"},
        {"https://example.com/page", "https://example.com/page"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(resolve_start_page(frontend, url), expected) << url;
    // index.html stands for the frontend location itself, unchanged, also when it has a path.
    EXPECT_EQ(resolve_start_page("http://localhost:9876/app/", "index.html"),
              "http://localhost:9876/app/");
    EXPECT_EQ(resolve_start_page("http://localhost:9876/app/", "x.html"),
              "http://localhost:9876/app/x.html");
}

TEST(ContextTest, CompiledInContextCarriesTheManifest) {
    auto context = create_context_on_thread();
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(context->product_name, "Rururav Bridge");
    EXPECT_EQ(context->identifier, "com.rururav.bridge");
    EXPECT_EQ(context->frontend_location, "http://localhost:9876/");
    // At four bytes per pixel, 4096 bytes are 1024 pixels.
    EXPECT_EQ(context->icon.rgba.size(), 4096u);
    // This has to stop the test on a mismatch, because the next line takes a reference to element
    // 0.
    ASSERT_EQ(context->windows.size(), 1u);
    const WindowConfig& main = context->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.center);
    EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1200, 800));
    EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(800, 600));
    EXPECT_EQ(context->allowed_commands.size(), 98u);
}

}  // namespace
}  // namespace rururav::shell
