/*
 * Looks up the handler for a page's command and runs it, giving one answer back through the
 * responder. Entries come in two kinds: the shell's handlers return their result directly, while a
 * component's handler receives the call, a PageHost and a reply it may use later. The PageHost
 * lets that handler keep objects in the calling window's resource table and move slow work to
 * another thread, with the last step and the reply posted back to the main loop. Exceptions
 * derived from std::exception become error answers on both paths.
 */
#include "shell/command_dispatch.hpp"

#include "base/task_runtime.hpp"
#include "glib/main_loop.hpp"
#include "shell/app_core.hpp"
#include "shell/event_commands.hpp"
#include "shell/ipc.hpp"
#include "shell/native_commands.hpp"
#include "shell/path_commands.hpp"
#include "shell/window_commands.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

// The version of this desktop shell, reported by plugin:app|app_shell_version. It moves with the
// shell's own interface, not with the product.
constexpr std::string_view kShellVersion = "1.0.0";

Result<json> app_name(const CommandCall& c) {
    return json(c.core->context.product_name);
}
Result<json> app_version(const CommandCall& c) {
    return json(c.core->context.version);
}
Result<json> app_identifier(const CommandCall& c) {
    return json(c.core->context.identifier);
}
Result<json> app_shell_version(const CommandCall&) {
    return json(std::string(kShellVersion));
}
// Accepts the call and answers null without reading its arguments or changing any state; both
// listener commands of the app plugin share it.
Result<json> app_ack(const CommandCall&) {
    return json(nullptr);
}

// A window that has gone and an id that cannot be closed get the same error, so the page cannot
// tell the two apart. A missing or malformed rid returns earlier, with the error from reading the
// argument.
Result<json> resources_close(const CommandCall& c) {
    const auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid"));
    WindowState* state = c.core->find_window(c.window_label);
    if (!state || !close_resource(*state, rid.value))
        return fail("no resource with id " + std::to_string(rid.value));
    return json(nullptr);
}

// Built on the first call and then shared. The names are views, which stay valid because they
// point at string literals.
const SyncCommandList& app_command_handlers() {
    static const SyncCommandList handlers = {
        {"plugin:app|name", app_name},
        {"plugin:app|version", app_version},
        {"plugin:app|identifier", app_identifier},
        {"plugin:app|app_shell_version", app_shell_version},
        {"plugin:app|register_listener", app_ack},
        {"plugin:app|remove_listener", app_ack},
        {"plugin:resources|close", resources_close},
    };
    return handlers;
}

// A component's object in the page's resource table.
struct ComponentObject final : Resource {
    explicit ComponentObject(std::shared_ptr<command::PageObject> o) : object(std::move(o)) {}
    // This wrapper type is what PageHost::find casts to, so a component can get back only objects
    // stored through hold, not the shell's own resources in the same table.
    const std::shared_ptr<command::PageObject> object;
};

// The shell as a component's handler sees it: the window that made the call, found again by its
// label on every request, so that a handler answering later never touches a closed window.
class PageHost final : public command::Host {
public:
    PageHost(std::weak_ptr<AppCore> core, std::string label)
        : m_core(std::move(core)), m_label(std::move(label)) {}

    // The object is stored in the window's table under the returned id. If the application or the
    // window has gone, nothing is stored and the call fails.
    Result<std::uint32_t> hold(std::shared_ptr<command::PageObject> object) override {
        const auto core = m_core.lock();
        WindowState* state = core ? core->find_window(m_label) : nullptr;
        if (!state) return fail("window not found: " + m_label);
        return add_resource(*state, std::make_shared<ComponentObject>(std::move(object)));
    }

    // Null covers several cases alike: the application or window has gone, or the id belongs to a
    // resource that is not a ComponentObject.
    std::shared_ptr<command::PageObject> find(std::uint32_t id) override {
        const auto core = m_core.lock();
        WindowState* state = core ? core->find_window(m_label) : nullptr;
        if (!state) return nullptr;
        const auto held = std::dynamic_pointer_cast<ComponentObject>(find_resource(*state, id));
        return held ? held->object : nullptr;
    }

    // Runs work on the shared task runtime, then finish and reply on the main loop. A failure of
    // work does not skip finish: the error is handed to it as the outcome, so finish must cope
    // with both and decides the final answer.
    void on_worker(std::function<Result<json>()> work,
                   std::function<Result<json>(Result<json>)> finish,
                   command::Reply reply) override {
        // The lambda is mutable because it later moves finish and reply on into the posted step; a
        // const capture would be copied instead.
        TaskRuntime::shared().spawn([work = std::move(work), finish = std::move(finish),
                                     reply = std::move(reply)]() mutable {
            Result<json> outcome = fail("the command failed");
            try {
                outcome = work();
            } catch (const std::exception& e) {
                outcome = fail(std::string("the command failed: ") + e.what());
            }
            glib::post([finish = std::move(finish), reply = std::move(reply),
                        outcome = std::move(outcome)]() mutable {
                Result<json> answer = fail("the command failed");
                try {
                    answer = finish(std::move(outcome));
                } catch (const std::exception& e) {
                    answer = fail(std::string("the command failed: ") + e.what());
                }
                // Kept outside the try, so that an exception from reply itself is not turned into
                // a second reply.
                reply(std::move(answer));
            });
        });
    }

private:
    // Weak, so a handler that keeps its host for a late answer does not keep the whole application
    // state alive.
    std::weak_ptr<AppCore> m_core;
    std::string m_label;
};

}  // namespace

CommandTable CommandTable::with_shell_commands() {
    CommandTable table;
    table.add_shell(app_command_handlers());
    table.add_shell(event_command_handlers());
    table.add_shell(path_command_handlers());
    table.add_shell(window_command_handlers());
    table.add_shell(native_object_handlers());
    return table;
}

// The component member stays empty here, and that is how run_command tells a shell command from a
// component's.
void CommandTable::add_shell(const SyncCommandList& handlers) {
    for (const auto& [name, handler] : handlers)
        m_entries.emplace(std::string(name), Entry{handler, {}});
}

void CommandTable::add(std::vector<command::NamedHandler> handlers) {
    for (auto& [name, handler] : handlers)
        m_entries.emplace(std::move(name), Entry{nullptr, std::move(handler)});
}

bool CommandTable::contains(std::string_view command) const {
    // The map's std::less<> comparator allows the lookup by string_view without building a
    // std::string.
    return m_entries.find(command) != m_entries.end();
}

const CommandTable::Entry* CommandTable::find(std::string_view command) const {
    const auto it = m_entries.find(command);
    return it == m_entries.end() ? nullptr : &it->second;
}

void run_command(CommandCall call, Responder respond) {
    const CommandTable::Entry* entry = call.core->commands.find(call.command);
    if (!entry) {
        respond(fail("Command " + call.command + " not found"));
        return;
    }
    if (entry->component) {
        // The handler owns respond from here on; if it throws before passing it on, the guard
        // below answers instead, so the page's promise always settles.
        auto answered = std::make_shared<bool>(false);
        // Copies of this responder share one flag through the shared pointer. If a handler replies
        // and then throws, the flag is already true and the catch below adds nothing. The flag is
        // set before respond runs, so a nested call is ignored too.
        Responder once = [answered, respond](Result<json> result) {
            if (*answered) return;
            *answered = true;
            respond(std::move(result));
        };
        // A copy: a handler may add commands, which must not pull the entry from under it.
        const command::Handler handler = entry->component;
        try {
            // The arguments are moved out, so call.args must not be read after this point. The
            // host gets the core and label rather than a window pointer.
            handler(command::Call{std::move(call.args),
                                  std::make_shared<PageHost>(call.core, call.window_label)},
                    once);
        } catch (const std::exception& e) {
            once(fail(std::string("the command failed: ") + e.what()));
        }
        return;
    }
    Result<json> result = fail("the command failed");
    try {
        result = entry->shell(call);
    } catch (const std::exception& e) {
        result = fail(std::string("the command failed: ") + e.what());
    }
    // Outside the try above, so an exception thrown while answering does not lead to a second
    // answer.
    respond(std::move(result));
}

// Adds to the same table run_command searches, so a new command can be called once this returns. A
// name the table already holds keeps its present handler.
void AppHandle::add_commands(std::vector<command::NamedHandler> handlers) const {
    m_core->commands.add(std::move(handlers));
}

}  // namespace rururav::shell
