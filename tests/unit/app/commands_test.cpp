#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "app/components.hpp"
#include "components/opener/commands.hpp"
#include "shell/app_core.hpp"
#include "shell/context.hpp"

// The command table as the application fills it: the shell's own commands and those the
// components add when they are set up.

namespace rururav {
namespace {

using opener::url_in_scope;

const shell::Context& compiled_context() {
    static const shell::Context context = [] {
        auto made = shell::create_context_on_thread();
        if (!made) throw std::runtime_error(made.error().message);
        return std::move(*made);
    }();
    return context;
}

// The table of an application whose launcher, opener and updater components are set up.
const command::Table& application_table() {
    static const auto core = [] {
        auto made = std::make_shared<shell::AppCore>();
        made->context = compiled_context();
        shell::AppHandle app(made);
        auto kept = std::make_shared<app::KeptUpdaterConfig>();
        for (const auto& component : {app::make_launcher_component(), app::make_opener_component(),
                                      app::make_updater_component(kept)}) {
            if (auto set_up = component->setup(app); !set_up)
                throw std::runtime_error(set_up.error().message);
        }
        return made;
    }();
    return core->commands;
}

bool has_command_handler(std::string_view command) {
    return application_table().contains(command);
}

TEST(CommandTableTest, EveryGrantHasAHandler) {
    for (const auto& grant : compiled_context().allowed_commands)
        EXPECT_TRUE(has_command_handler(grant.command)) << grant.command;
    // Nothing outside the table has a handler that could be reached by a wider grant later.
    for (const char* command : {"plugin:shell|kill", "plugin:opener|open_path",
                                "plugin:window|close", "plugin:window|show", "plugin:window|hide",
                                "plugin:webview|create_webview_window", "plugin:window|create"})
        EXPECT_FALSE(has_command_handler(command)) << command;
}

TEST(OpenerScopeTest, OnlyWellFormedUrlsOfTheDefaultSchemes) {
    const auto found = app::opener_scope(compiled_context());
    const opener::Scope* scope = found ? &*found : nullptr;
    ASSERT_NE(scope, nullptr);
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/docs?a=1#x", true},
        {"http://localhost:9876/", true},
        {"mailto:support@example.com", true},
        {"tel:+15551234", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com/", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com/", false},  // the patterns are exact about the scheme's case
        {"https://exa mple.com/", false},
        {"https://example.com/\n--help", false},
        {"https://example.com/\t", false},
        {"https://example.com/\x01", false},
        {"https://example.com/\x7f", false},
        {"https://example.com/a%20b", true},
        {"https://example.com/%zz", false},  // not a well-formed URI
        {"", false},
        {"https:", false},
        {"/etc/passwd", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(url_in_scope(url, scope), allowed) << url;
    EXPECT_FALSE(url_in_scope("https://example.com/", nullptr));
}

}  // namespace
}  // namespace rururav
