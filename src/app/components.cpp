#include "app/components.hpp"

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "components/launcher/commands.hpp"
#include "components/single_instance/guard.hpp"
#include "components/updater/commands.hpp"
#include "components/updater/config.hpp"

namespace rururav::app {

namespace {

// The child-process launcher, named after the commands it answers (plugin:shell|...). Pages may
// start no program; its commands say so.
class LauncherComponent final : public shell::Component {
public:
    std::string_view name() const override { return "shell"; }
    Status setup(shell::AppHandle& app) override {
        // plugin:shell|open opens what the opener's scope allows.
        app.add_commands(launcher::command_handlers(
            [scope = opener_scope(app.context())](const std::string& path) {
                return opener::open_in_scope(path, scope ? &*scope : nullptr);
            }));
        return {};
    }
};

// The URL opener: its commands open what its URL scope allows.
class OpenerComponent final : public shell::Component {
public:
    std::string_view name() const override { return "opener"; }
    Status setup(shell::AppHandle& app) override {
        app.add_commands(opener::command_handlers(opener_scope(app.context())));
        return {};
    }
};

// The self-updater: its configuration is read while the application is built, so a configuration
// that is refused (an endpoint that is not https) stops the start. It is kept for the update
// commands and the update task.
class UpdaterComponent final : public shell::Component {
public:
    explicit UpdaterComponent(std::shared_ptr<KeptUpdaterConfig> kept) : m_kept(std::move(kept)) {}
    std::string_view name() const override { return "updater"; }
    Status setup(shell::AppHandle& app) override {
        const auto json = nlohmann::json::parse(app.context().updater_config_json, nullptr, false);
        if (json.is_discarded()) return fail("the updater configuration is not valid JSON");
        auto config = RURURAV_TRY(updater::parse_updater_config(json));
        config.max_package_bytes = app.context().update_package_limit;
        m_kept->config = std::make_shared<const updater::UpdaterConfig>(std::move(config));
        app.add_commands(updater::command_handlers(m_kept->config, app.context().version));
        return {};
    }

private:
    std::shared_ptr<KeptUpdaterConfig> m_kept;
};

// The second-instance callback: runs on the guard's bus worker, so it only asks the main thread
// (through the window's thread-safe requests) to show and focus the main window.
void on_second_instance(const shell::AppHandle& app) {
    auto window = app.get_window(kMainWindow);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

class SingleInstanceComponent final : public shell::Component {
public:
    std::string_view name() const override { return "single-instance"; }

    Status setup(shell::AppHandle& app) override {
        const std::string identifier = app.context().identifier;
        auto claim = single_instance::Guard::claim(
            identifier, [app](std::vector<std::string>, std::string) { on_second_instance(app); });
        switch (claim.outcome) {
            case single_instance::Outcome::Claimed:
                m_guard = std::move(claim.guard);
                break;
            case single_instance::Outcome::AlreadyOwned:
                // Nothing of this launch exists yet but the toolkit: hand over and end with 0.
                // Back here only when the bus went away during the call: run unguarded.
                claim.hand_over_and_exit([] {});
                break;
            case single_instance::Outcome::Unguarded:
                break;
        }
        return {};
    }

    void on_run_event(shell::AppHandle&, const shell::RunEvent& event) override {
        // Give the name up before the shell's clean-up, so an instance started by a restart can
        // claim it instead of handing over to this one.
        if (event.kind() == shell::RunEventKind::Exit && m_guard) m_guard->release();
    }

private:
    std::unique_ptr<single_instance::Guard> m_guard;
};

}  // namespace

std::unique_ptr<shell::Component> make_launcher_component() {
    return std::make_unique<LauncherComponent>();
}

std::unique_ptr<shell::Component> make_opener_component() {
    return std::make_unique<OpenerComponent>();
}

std::unique_ptr<shell::Component> make_updater_component(std::shared_ptr<KeptUpdaterConfig> kept) {
    return std::make_unique<UpdaterComponent>(std::move(kept));
}

std::unique_ptr<shell::Component> make_single_instance_component() {
    return std::make_unique<SingleInstanceComponent>();
}

std::optional<opener::Scope> opener_scope(const shell::Context& context) {
    for (const auto& scope : context.url_scopes)
        if (scope.component == "opener") return opener::Scope{scope.allow, scope.deny};
    return std::nullopt;
}

}  // namespace rururav::app
