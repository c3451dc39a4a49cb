#pragma once

#include <memory>

#include "shell/app.hpp"

namespace rururav::app {

// The four components the application registers, in this order: child-process launcher, URL
// opener (link interception on), self-updater, single-instance guard.
[[nodiscard]] std::unique_ptr<shell::Component> make_launcher_component();
[[nodiscard]] std::unique_ptr<shell::Component> make_opener_component(bool intercept_links);
[[nodiscard]] std::unique_ptr<shell::Component> make_updater_component();
[[nodiscard]] std::unique_ptr<shell::Component> make_single_instance_component();

}  // namespace rururav::app
