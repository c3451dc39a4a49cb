#include "command/table.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace rururav::command {

namespace {

// The answer of one call: given once, and given as "the command was dropped" when the last copy of
// the handler's reply goes unanswered, so the page's promise always settles.
class Answer {
public:
    explicit Answer(Reply sink) : m_sink(std::move(sink)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { give(fail("the command was dropped")); }

    void give(Result<Json> result) noexcept {
        if (m_answered.exchange(true)) return;
        // Let go of the sink here, on the answering thread: what it holds (the page's message)
        // goes with it.
        Reply sink = std::move(m_sink);
        try {
            sink(std::move(result));
        } catch (...) {
            // The sink reports its own failures to the page; nothing is left to answer.
        }
    }

private:
    Reply m_sink;
    std::atomic<bool> m_answered{false};
};

}  // namespace

void Table::add(std::vector<NamedHandler> handlers) {
    for (auto& [name, handler] : handlers) m_handlers.emplace(std::move(name), std::move(handler));
}

bool Table::contains(std::string_view name) const {
    return m_handlers.find(name) != m_handlers.end();
}

void Table::run(std::string_view name, Call call, Reply reply) const {
    auto answer = std::make_shared<Answer>(std::move(reply));
    const Reply once = [answer](Result<Json> result) { answer->give(std::move(result)); };
    const auto it = m_handlers.find(name);
    if (it == m_handlers.end()) {
        once(fail("Command " + std::string(name) + " not found"));
        return;
    }
    // A copy: a handler may add commands, which must not pull the entry from under it.
    const Handler handler = it->second;
    try {
        handler(call, once);
    } catch (const std::exception& e) {
        once(fail(std::string("the command failed: ") + e.what()));
    }
}

}  // namespace rururav::command
