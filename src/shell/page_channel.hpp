#pragma once

// The page channel: the command channel of one window's web view. It takes the calls of the page
// shown (checked against the document's token and the grant check) to the command table, keeps
// the page's event listeners and resource table, and unpacks the channel's web-process extension.
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/page_resources.hpp"

namespace rururav::shell {

struct AppCore;
struct WindowState;

// The channel's web-process extension, loaded by the web engine into its web processes. It
// travels inside the executable file in this section; the instance writes it, under this name,
// into a private directory (the engine loads every module of a directory).
inline constexpr const char* kChannelExtensionSection = ".rururav_web_channel";
inline constexpr const char* kChannelExtensionModule = "rururav-web-channel.so";
// Prefix of the private directory's name, followed by the process id.
inline constexpr const char* kChannelExtensionDirectoryPrefix = "rururav-bridge-channel-";

// Unpacks the channel's extension from the executable this process was started from, points the
// web engine at it and gives it the frontend location. Called once before the first web view is
// made; later calls do nothing. Without the extension no page gets the entry point (a line on
// standard error says so).
void prepare_channel_extension(const std::string& frontend_location);

// Removes the unpacked extension's directory; called when the application ends.
void remove_channel_extension() noexcept;

// Attaches the channel to the window's web view, before its first page loads. The channel lives
// as long as the window object and keeps only a weak reference to the application.
void attach_channel(std::weak_ptr<AppCore> core, WindowState& state);

// Listeners of the page now shown in the window; forgotten when another page is committed.
// add_listener returns the listener's id; handler is the page's callback id.
[[nodiscard]] Result<std::uint64_t> add_listener(WindowState& state, const std::string& event,
                                                 std::int64_t handler);
// Whether a listener with that id and event existed.
bool remove_listener(WindowState& state, std::string_view event, std::uint64_t id);
// Calls the page's callbacks listening for event with {event, id, payload}.
void deliver_event(WindowState& state, const std::string& event, const nlohmann::json& payload);

// "dark" or "light", from the toolkit's settings.
[[nodiscard]] std::string current_theme();

// Adds a resource and returns its id (never 0). Fails when the window has no channel or the page
// holds too many.
[[nodiscard]] Result<std::uint32_t> add_resource(WindowState& state,
                                                 std::shared_ptr<Resource> resource);
// The resource with that id, or null.
[[nodiscard]] std::shared_ptr<Resource> find_resource(WindowState& state, std::uint32_t id);
// Every resource the page holds, by id.
[[nodiscard]] std::vector<std::pair<std::uint32_t, std::shared_ptr<Resource>>> page_resources(
    WindowState& state);
// Whether a resource with that id existed; it is released.
bool close_resource(WindowState& state, std::uint32_t id);

}  // namespace rururav::shell
