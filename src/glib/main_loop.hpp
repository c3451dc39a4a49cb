#pragma once

#include <functional>

namespace rururav::glib {

// Queues fn onto the default main context (the UI thread's loop). Always queues, even when called
// on the main thread. The closure is freed by the source's destroy-notify, whether it ran or not.
void post(std::function<void()> fn);

}  // namespace rururav::glib
