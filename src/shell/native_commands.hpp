#pragma once

// The commands on native objects that pages create, one file per kind of object: images
// (image_commands.cpp), menus and menu items (menu_commands.cpp), tray icons (tray_commands.cpp).
// Every object lives in the resource table of the page that made it and goes with that page.
// What they share is here (native_commands.cpp). Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "shell/image.hpp"
#include "shell/menu_model.hpp"

namespace rururav::shell {

struct WindowState;

[[nodiscard]] std::vector<command::NamedHandler> image_command_handlers();
[[nodiscard]] std::vector<command::NamedHandler> menu_command_handlers();
[[nodiscard]] std::vector<command::NamedHandler> tray_command_handlers();

// --- shared by the three ---------------------------------------------------------------------

// The calling window, whose page holds the objects.
[[nodiscard]] Result<WindowState*> caller_window(const command::Call& c);

// The calling page's object with id rid as a T; fails with "no <what> with id <rid>".
template <typename T>
[[nodiscard]] Result<std::shared_ptr<T>> resource_as(const command::Call& c, std::uint32_t rid,
                                                     const char* what) {
    RURURAV_TRY(caller_window(c));
    auto found = std::dynamic_pointer_cast<T>(c.host->find(rid));
    if (!found) return fail(std::string("no ") + what + " with id " + std::to_string(rid));
    return found;
}

// A text of at most 4096 bytes.
[[nodiscard]] Result<std::string> text_value(const command::Json& value, const char* name);
// An optional text argument: absent or null gives the fallback.
[[nodiscard]] Result<std::string> optional_text(const command::Json& args, const char* name,
                                                std::string fallback = {});
// The call's "options" object, or an empty one.
[[nodiscard]] const command::Json& options_of(const command::Json& args);
// A new id for a menu, item or tray icon that the page did not name.
[[nodiscard]] std::string new_menu_id();

// An image given to a command: the id of an image the page holds, the path of an image file,
// the bytes of an encoded image, or {rgba, width, height} (image_commands.cpp).
[[nodiscard]] Result<Image> image_value(const command::Call& c, const command::Json& value,
                                        const char* name);
// A menu or item given as its id, or as [id, kind] (menu_commands.cpp).
[[nodiscard]] Result<std::shared_ptr<MenuNode>> node_value(const command::Call& c,
                                                           const command::Json& value,
                                                           const char* name);

}  // namespace rururav::shell
