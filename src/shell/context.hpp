#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace rururav::shell {

// An RGBA image, four bytes a pixel, rows from top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// One window declared in the manifest.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // an application path ("index.html") or an absolute URL
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool create = true;
    bool visible = true;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;
    bool skip_taskbar = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool javascript = true;
    bool incognito = false;
};

// One command the pages of matching windows may call (only local pages: see acl).
struct CommandGrant {
    std::string command;
    std::vector<std::string> window_patterns;
};

// A component-wide URL scope ("*" matches any run of characters).
struct UrlScope {
    std::string component;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// The compiled-in application context: built once per process from literals generated out of the
// manifest, then only read (from any thread).
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::string frontend_location;
    std::string troubleshooting_host;
    // Most bytes of an update package the updater accepts (a build setting).
    std::uint64_t update_package_limit = std::uint64_t{1} << 30;
    Image icon;
    std::vector<WindowConfig> windows;
    std::string updater_config_json;
    std::vector<CommandGrant> allowed_commands;
    std::vector<UrlScope> url_scopes;
};

// Generated at build time. Must not run on the main thread (large literal tables): see
// create_context_on_thread.
[[nodiscard]] Result<Context> generated_context();

// Runs generated_context() on a dedicated thread with an 8 MiB stack and waits for it. A failure to
// create the thread or the context is returned as an error naming what failed.
[[nodiscard]] Result<Context> create_context_on_thread();

// The start page of a window: "index.html" is the frontend location itself; any other application
// path is resolved against it; an absolute URL stays as it is.
[[nodiscard]] std::string resolve_start_page(const std::string& frontend_location,
                                             const std::string& url);

}  // namespace rururav::shell
