#include "shell/context.hpp"

#include <glib.h>

#include <cstring>

#include "base/named_thread.hpp"
#include "glib/object_ptr.hpp"

namespace rururav::shell {

namespace {
// The generated context is built on a thread of its own with a stack of this size, whatever the
// system's default for new threads is (the main thread's limit, which a user may have lowered).
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
}  // namespace

Result<Context> create_context_on_thread() {
    Result<Context> result = fail("context not created");
    auto thread = NamedThread::start(
        "context-create",
        [&result](const std::stop_token&) {
            try {
                result = generated_context();
            } catch (const std::exception& e) {
                result = fail(
                    std::string(
                        "the generated application context failed while it was being created: ") +
                    e.what());
            }
        },
        {.stack_size = kContextStackSize});
    if (!thread)
        return fail(
            Error::from_errno("unable to create thread with 8MiB stack", thread.error().code));
    thread->join();
    if (!result)
        return fail("the generated application context failed while it was being created: " +
                    result.error().message);
    return result;
}

std::string resolve_start_page(const std::string& frontend_location, const std::string& url) {
    if (url == "index.html") return frontend_location;
    glib::CharPtr resolved(
        g_uri_resolve_relative(frontend_location.c_str(), url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!resolved) return frontend_location;
    return resolved.get();
}

}  // namespace rururav::shell
