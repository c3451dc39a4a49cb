/*
 * Builds the handlers through which a page asks to run programs or open things. Requests to start
 * a program or write to one are refused with an error that repeats the name or pid given, while
 * opening is passed to the callback the caller supplied. Each handler answers at once with its
 * function's result.
 */
#include "components/launcher/commands.hpp"

#include <cstdint>

namespace rururav::launcher {

using command::Json;

namespace {

constexpr std::string_view kNoProgramText = "no program is in the launcher's scope";

// Every program is refused before anything is started.
Result<Json> refuse_program(const command::Call& c) {
    // A missing, non-string or empty program is reported as "(none)".
    const auto program = command::optional_arg<std::string>(c.args, "program").value_or("");
    return fail("Program " + (program.empty() ? std::string("(none)") : program) +
                " not allowed: " + std::string(kNoProgramText));
}

Result<Json> stdin_write(const command::Call& c) {
    // Stays "?" unless pid is a JSON integer: 42 is shown as 42, the string "42" as "?".
    std::string pid = "?";
    if (const auto it = c.args.find("pid"); it != c.args.end() && it->is_number_integer())
        pid = std::to_string(it->get<std::int64_t>());
    return fail("no started program with pid " + pid + ": no program is in the launcher's scope");
}

Result<Json> open_command(const command::Call& c, const OpenInScope& open) {
    const auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    // Checked before open is called, so a non-null "with" of whatever type opens nothing.
    if (command::given(c.args, "with"))
        return fail(std::string(kNoProgramText));
    RURURAV_TRY(open(path));
    return Json(nullptr);
}

}  // namespace

std::vector<command::NamedHandler> command_handlers(OpenInScope open) {
    return {
        {"plugin:shell|execute", command::answer_with(refuse_program)},
        {"plugin:shell|spawn", command::answer_with(refuse_program)},
        {"plugin:shell|open",
         command::answer_with(
             [open = std::move(open)](const command::Call& c) { return open_command(c, open); })},
        {"plugin:shell|stdin_write", command::answer_with(stdin_write)},
    };
}

}  // namespace rururav::launcher
