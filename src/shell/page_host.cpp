/*
 * Ties a command handler to the window whose page called it, holding just a weak application
 * reference and a window label. Requests on the page's resource table look the window up again
 * through window(), so a closed one yields a failure, null or false. Slow work leaves through
 * on_worker, comes back by glib::post and ends in the reply.
 */
#include "shell/page_host.hpp"

#include <exception>
#include <stdexcept>

#include "base/task_runtime.hpp"
#include "glib/main_loop.hpp"
#include "shell/app_core.hpp"
#include "shell/page_channel.hpp"

namespace rururav::shell {

using command::Json;

Result<std::uint32_t> PageHost::hold(std::shared_ptr<command::PageObject> object) {
    WindowState* state = RURURAV_TRY(window());
    return add_resource(*state, std::move(object));
}

std::shared_ptr<command::PageObject> PageHost::find(std::uint32_t id) {
    const auto state = window();
    return state ? find_resource(**state, id) : nullptr;
}

bool PageHost::release(std::uint32_t id) {
    const auto state = window();
    return state && close_resource(**state, id);
}

// work runs off the main thread, so it must not touch the window or its widgets. finish is posted
// back and also receives a failure of work, including a caught exception, so it can still shape
// the answer.
void PageHost::on_worker(std::function<Result<Json>()> work,
                         std::function<Result<Json>(Result<Json>)> finish, command::Reply reply) {
    TaskRuntime::shared().spawn([work = std::move(work), finish = std::move(finish),
                                 reply = std::move(reply)]() mutable {
        Result<Json> outcome = fail("the command failed");
        try {
            outcome = work();
        } catch (const std::exception& e) {
            outcome = fail(std::string("the command failed: ") + e.what());
        }
        glib::post([finish = std::move(finish), reply = std::move(reply),
                    outcome = std::move(outcome)]() mutable {
            Result<Json> answer = fail("the command failed");
            try {
                answer = finish(std::move(outcome));
            } catch (const std::exception& e) {
                answer = fail(std::string("the command failed: ") + e.what());
            }
            reply(std::move(answer));
        });
    });
}

std::shared_ptr<AppCore> PageHost::core() const {
    auto core = m_core.lock();
    if (!core) throw std::logic_error("the application is gone");
    return core;
}

// The pointer keeps nothing alive, since the locked reference ends on return; use it at once
// rather than storing it.
Result<WindowState*> PageHost::window() const {
    const auto core = m_core.lock();
    WindowState* state = core ? core->find_window(m_label) : nullptr;
    if (!state) return fail("window not found: " + m_label);
    return state;
}

// A call with a null host also fails the cast and throws.
PageHost& page_host(const command::Call& call) {
    auto* host = dynamic_cast<PageHost*>(call.host.get());
    if (!host) throw std::logic_error("the call did not come through a window's channel");
    return *host;
}

}  // namespace rururav::shell
