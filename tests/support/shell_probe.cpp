// A small program on the shell library, for end-to-end tests of the shell's lifecycle: it builds
// the application from the compiled-in context with the same close and exit rules as the product
// and takes commands on standard input, one a line:
//   exit            request an exit with no code
//   exit N          request an exit with code N
//   restart         restart, asked from a worker thread (as the update task does)
//   restart-main    restart, asked on the main thread
//   show / hide     show or hide the main window
// It prints one line per run event and per close request on standard output.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "shell/app.hpp"

using namespace rururav;

namespace {
void say(const std::string& line) {
    std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
    say("started pid=" + std::to_string(getpid()) + " args=" + args);
    shell::Builder builder;
    builder.setup([](shell::AppHandle& app) -> Status {
        say(std::string("setup main-window-exists=") + (app.get_window("main") ? "yes" : "no"));
        // Commands are read on a worker thread; window requests cross to the main thread.
        std::thread([app]() mutable {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line == "restart") {
                    app.restart();
                } else if (line == "restart-main") {
                    app.post([app] { app.restart(); });
                } else if (line == "exit") {
                    app.request_exit(std::nullopt);
                } else if (line.rfind("exit ", 0) == 0) {
                    app.request_exit(std::stoi(line.substr(5)));
                } else if (line == "show") {
                    if (auto w = app.get_window("main")) say(w->show() ? "shown" : "show failed");
                } else if (line == "hide") {
                    if (auto w = app.get_window("main")) say(w->hide() ? "hidden" : "hide failed");
                }
            }
        }).detach();
        return {};
    });
    builder.on_window_event([](const shell::Window& window, shell::WindowEvent& event) {
        if (event.kind() != shell::WindowEventKind::CloseRequested) return;
        say("close-requested " + window.label());
        event.prevent_close();
        (void)window.hide();
    });
    auto context = shell::create_context_on_thread();
    if (!context) shell::fatal(context.error().message);
    auto app = builder.build(std::move(*context));
    if (!app) shell::fatal("error while building the application: " + app.error().message);
    app->run([](shell::AppHandle&, shell::RunEvent& event) {
        switch (event.kind()) {
            case shell::RunEventKind::Ready:
                say("ready");
                break;
            case shell::RunEventKind::ExitRequested:
                say("exit-requested code=" +
                    (event.exit_code() ? std::to_string(*event.exit_code()) : std::string("none")));
                event.prevent_exit();
                break;
            case shell::RunEventKind::Exit:
                say("exit");
                break;
        }
    });
}
