// The command channel's readers of page input: the message decoder, the local-page decision and the
// grant decision over the compiled-in grants. The first input byte picks the reader; the rest is
// split at NUL bytes into the texts it needs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "shell/channel_message.hpp"
#include "shell/context.hpp"
#include "shell/grant_check.hpp"

using rururav::fuzz::require;
namespace shell = rururav::shell;

namespace {

const shell::Context& context() {
    static const shell::Context loaded = [] {
        auto made = shell::generated_context();
        require(made.has_value(), "the compiled-in context loads");
        return std::move(*made);
    }();
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = rururav::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto request = shell::decode_request(rest);
        if (request) {
            require(!request->command.empty(), "a decoded call names a command");
            require(request->args.is_object(), "decoded arguments are an object");
        } else {
            require(!request.error().message.empty(), "a refused message says why");
        }
        break;
    }
    case 1: {
        const auto parts = rururav::fuzz::split_parts(rest, 2);
        const bool local = shell::is_local_page(parts[0], parts[1]);
        // A page is local to its own location whenever it is local to any location at all.
        if (local)
            require(shell::is_local_page(parts[0], parts[0]), "a local page is its own origin");
        break;
    }
    default: {
        const auto parts = rururav::fuzz::split_parts(rest, 3);
        const auto decision = shell::decide_call(parts[0], parts[1], parts[2], context());
        const bool plugin = parts[0].starts_with("plugin:");
        switch (decision.verdict) {
        case shell::GrantVerdict::Allowed:
            require(plugin, "only plugin commands are allowed");
            require(shell::is_local_page(parts[1], context().frontend_location),
                    "only local pages are allowed");
            require(decision.message.empty(), "an allowed call has no refusal text");
            break;
        case shell::GrantVerdict::NotFound:
            require(!plugin, "plugin commands are decided by the grants");
            require(decision.message == shell::not_found_message(parts[0]), "the not-found text");
            break;
        case shell::GrantVerdict::NotAllowed:
            require(decision.message == shell::not_allowed_message(parts[0]), "the refusal text");
            break;
        }
        break;
    }
    }
    return 0;
}
