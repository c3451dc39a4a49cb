#include "shell/context.hpp"

#include <glib.h>
#include <pthread.h>

#include <cstring>

#include "glib/object_ptr.hpp"

namespace rururav::shell {

namespace {
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ThreadWork {
    Result<Context> result = fail("context not created");
};
}  // namespace

Result<Context> create_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    ThreadWork work;
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) noexcept -> void* {
            auto* w = static_cast<ThreadWork*>(data);
            pthread_setname_np(pthread_self(), "context-create");
            try {
                w->result = generated_context();
            } catch (const std::exception& e) {
                w->result = fail(
                    std::string(
                        "the generated application context failed while it was being created: ") +
                    e.what());
            }
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(Error::from_errno("unable to create thread with 8MiB stack", rc));
    pthread_join(thread, nullptr);
    if (!work.result)
        return fail("the generated application context failed while it was being created: " +
                    work.result.error().message);
    return std::move(work.result);
}

std::string resolve_start_page(const std::string& frontend_location, const std::string& url) {
    if (url == "index.html") return frontend_location;
    glib::CharPtr resolved(
        g_uri_resolve_relative(frontend_location.c_str(), url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!resolved) return frontend_location;
    return resolved.get();
}

}  // namespace rururav::shell
