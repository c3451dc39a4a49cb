#pragma once

// An object that the page shown in a window holds by a numeric id. No JSON and no toolkit, so
// that models of such objects (the shell's menus) need nothing else.

namespace rururav::command {

// An object that the calling page holds by a numeric id (an update found by a check, an image, a
// menu or menu item, a tray icon) until it closes it or another page is shown in its window.
struct PageObject {
    virtual ~PageObject() = default;
};

}  // namespace rururav::command
