#pragma once

#include <memory>
#include <optional>

#include "components/opener/commands.hpp"
#include "components/updater/config.hpp"
#include "shell/app.hpp"

namespace rururav::app {

// The updater's configuration, parsed once from the compiled-in manifest when the updater
// component is set up (null before). Written on the main thread before the setup action runs;
// only read afterwards, from any thread.
struct KeptUpdaterConfig {
    std::shared_ptr<const updater::UpdaterConfig> config;
};

// The four components the application registers, in this order: child-process launcher, URL
// opener, self-updater, single-instance guard. The first three add their commands to the shell's
// command table when they are set up.
[[nodiscard]] std::unique_ptr<shell::Component> make_launcher_component();
[[nodiscard]] std::unique_ptr<shell::Component> make_opener_component();
[[nodiscard]] std::unique_ptr<shell::Component> make_updater_component(
    std::shared_ptr<KeptUpdaterConfig> kept);
[[nodiscard]] std::unique_ptr<shell::Component> make_single_instance_component();

// The opener's URL scope in the context, if it has one.
[[nodiscard]] std::optional<opener::Scope> opener_scope(const shell::Context& context);

}  // namespace rururav::app
