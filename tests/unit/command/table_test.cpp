/*
 * Runs handlers that answer once, twice, later or not at all, and records what the caller is told.
 * Table::run takes the call and a Reply; the handler gets a reply whose copies share one answer,
 * so the first answer wins, and an error is sent when the last copy goes unanswered. An exception
 * also becomes an error unless an answer was already given. Each answer is recorded as text, so
 * one comparison checks number, order and content.
 */
#include "command/table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// The table answers every call exactly once, whatever its handler does with the reply.

namespace rururav::command {
namespace {

// What the page was told: "ok:<json>" or "error:<text>", one entry per answer.
using Answers = std::vector<std::string>;

Reply recorder(Answers& answers) {
    // The reply refers to the vector, which must therefore outlive every copy of the reply, also
    // one that a handler has kept.
    return [&answers](Result<Json> result) {
        // dump() writes a JSON string with its quotes, so the answer "first" is recorded as
        // ok:"first" and the number 7 as ok:7.
        answers.push_back(result ? "ok:" + result->dump() : "error:" + result.error().message);
    };
}

TEST(CommandAnswerTest, EveryCallIsAnsweredExactlyOnce) {
    struct Case {
        const char* name;
        Handler handler;
        Answers expected;
    };
    const std::vector<Case> cases = {
        {"answers", [](const Call&, Reply reply) { reply(Json(7)); }, {"ok:7"}},
        {"answers twice",
         [](const Call&, Reply reply) {
             reply(Json("first"));
             reply(Json("second"));
         },
         {"ok:\"first\""}},
        {"never answers", [](const Call&, const Reply&) {}, {"error:the command was dropped"}},
        {"throws",
         [](const Call&, const Reply&) { throw std::runtime_error("no such thing"); },
         {"error:the command failed: no such thing"}},
        {"answers, then throws",
         [](const Call&, Reply reply) {
             // An error is an answer like any other, so the exception thrown after it adds
             // nothing.
             reply(fail("refused"));
             throw std::runtime_error("too late");
         },
         {"error:refused"}},
        {"answers with a copy, then with the reply",
         [](const Call&, Reply reply) {
             // The copy shares its state with the original: once the copy has answered true, the
             // false sent through the original is dropped.
             Reply copy = reply;
             copy(Json(true));
             reply(Json(false));
         },
         {"ok:true"}},
        {"answer_with",
         answer_with([](const Call& c) -> Result<Json> { return c.args.at("x"); }),
         {"ok:3"}},
        {"answer_with, throwing",
         answer_with([](const Call&) -> Result<Json> { throw std::logic_error("broken"); }),
         {"error:the command failed: broken"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a fresh table, because a name that is already taken keeps its first
        // handler.
        Table table;
        table.add({{"plugin:test|run", k.handler}});
        Answers answers;
        // The argument x is there for the answer_with case, which gives it back as ok:3.
        table.run("plugin:test|run", Call{Json{{"x", 3}}, nullptr}, recorder(answers));
        EXPECT_EQ(answers, k.expected);
    }
}

TEST(CommandAnswerTest, AHandlerMayAnswerLaterAndStillOnlyOnce) {
    Table table;
    Reply kept;
    // The handler only stores its reply, so the call is still open when run returns.
    table.add({{"plugin:test|later", [&kept](const Call&, Reply reply) { kept = reply; }}});
    Answers answers;
    table.run("plugin:test|later", Call{Json::object(), nullptr}, recorder(answers));
    EXPECT_TRUE(answers.empty());  // kept, not yet answered
    Reply second = kept;
    kept(Json("done"));
    second(Json("again"));
    kept = nullptr;
    second = nullptr;  // the last copy goes: answered already, so nothing more is sent
    EXPECT_EQ(answers, Answers{"ok:\"done\""});

    // Kept and let go unanswered: the page is told once the last copy goes.
    answers.clear();
    table.run("plugin:test|later", Call{Json::object(), nullptr}, recorder(answers));
    EXPECT_TRUE(answers.empty());
    // Setting the function to nullptr destroys the last copy of the reply, and the error is sent
    // during this assignment.
    kept = nullptr;
    EXPECT_EQ(answers, Answers{"error:the command was dropped"});
}

TEST(CommandAnswerTest, UnknownCommandsAndTheFirstHandlerOfAName) {
    Table table;
    table.add({{"plugin:test|one", answer_with([](const Call&) -> Result<Json> { return 1; })}});
    // The clash concerns only the one name: "one" keeps the handler that answers 1, while "two"
    // from the same list is still added.
    table.add({{"plugin:test|one", answer_with([](const Call&) -> Result<Json> { return 2; })},
               {"plugin:test|two", answer_with([](const Call&) -> Result<Json> { return 2; })}});
    EXPECT_TRUE(table.contains("plugin:test|one"));
    EXPECT_FALSE(table.contains("plugin:test|three"));
    Answers answers;
    for (const char* name : {"plugin:test|one", "plugin:test|two", "plugin:test|three"})
        table.run(name, Call{Json::object(), nullptr}, recorder(answers));
    EXPECT_EQ(answers, (Answers{"ok:1", "ok:2", "error:Command plugin:test|three not found"}));
}

}  // namespace
}  // namespace rururav::command
