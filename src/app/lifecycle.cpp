#include "app/lifecycle.hpp"

namespace rururav::app {

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::CloseRequested) return;
    event.prevent_close();
    (void)window.hide();
}

void on_run_event(ServerSlot& slot, shell::RunEvent& event) {
    switch (event.kind()) {
        case shell::RunEventKind::ExitRequested:
            event.prevent_exit();
            break;
        case shell::RunEventKind::Exit:
            slot.take_and_kill();
            break;
        case shell::RunEventKind::Ready:
            break;
    }
}

}  // namespace rururav::app
