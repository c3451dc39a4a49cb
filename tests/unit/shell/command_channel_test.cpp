#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <set>
#include <string>
#include <tuple>

#include "shell/channel_message.hpp"
#include "shell/context.hpp"
#include "shell/grant_check.hpp"

namespace rururav::shell {
namespace {

const Context& compiled_context() {
    static const Context context = [] {
        auto made = create_context_on_thread();
        if (!made) throw std::runtime_error(made.error().message);
        return std::move(*made);
    }();
    return context;
}

TEST(GrantCheckTest, OnlyTheFrontendOriginIsLocal) {
    const std::string frontend = "http://localhost:9876/";
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:9876/", true},
        {"http://localhost:9876", true},
        {"http://localhost:9876/settings/printers?id=3#top", true},
        {"HTTP://LOCALHOST:9876/x", true},
        {"http://127.0.0.1:9876/", false},
        {"https://localhost:9876/", false},
        {"http://localhost:9877/", false},
        {"http://localhost/", false},  // port 80, not the frontend's port
        {"http://localhost:80/", false},
        {"ws://localhost:9876/", false},
        {"http://localhost.evil.example:9876/", false},
        {"http://localhost:9876@evil.example/", false},
        {"http://evil.example/?http://localhost:9876/", false},
        {"data:text/html,<p>failure</p>", false},
        {"about:blank", false},
        {"file:///tmp/page.html", false},
        {"", false},
        {"not a uri", false},
    };
    for (const auto& [uri, local] : cases) EXPECT_EQ(is_local_page(uri, frontend), local) << uri;
}

TEST(GrantCheckTest, DefaultPortsAreFilledInOnBothSides) {
    EXPECT_TRUE(is_local_page("http://localhost:80/a", "http://localhost/"));
    EXPECT_TRUE(is_local_page("http://localhost/a", "http://localhost:80/"));
    EXPECT_TRUE(is_local_page("https://app.local/", "https://app.local:443/"));
    EXPECT_FALSE(is_local_page("http://localhost/", "http://localhost:9876/"));
    // A frontend without a host makes nothing local.
    EXPECT_FALSE(is_local_page("data:text/html,x", "data:text/html,x"));
}

TEST(GrantCheckTest, TheShellsOwnSchemeAndHostAreLocalOnAnyPort) {
    const ShellOrigin own{"app", "localhost"};
    EXPECT_TRUE(is_local_page("app://localhost/index.html", "http://localhost:9876/", own));
    EXPECT_FALSE(is_local_page("app://other/index.html", "http://localhost:9876/", own));
    EXPECT_FALSE(is_local_page("app://localhost/index.html", "http://localhost:9876/"));
}

TEST(GrantCheckTest, WindowLabelPatterns) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},
        {"main", "", false},      {"*", "anything", true},  {"*", "", true},
        {"ma*", "main", true},    {"*in", "main", true},    {"m?in", "main", true},
        {"m?in", "min", false},   {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
    };
    for (const auto& [pattern, label, matches] : cases)
        EXPECT_EQ(label_matches(pattern, label), matches) << pattern << " ~ " << label;
}

TEST(GrantCheckTest, DecisionsWithTheCompiledInGrants) {
    const Context& context = compiled_context();
    const std::string dashboard = "http://localhost:9876/dashboard/printers";
    struct Case {
        const char* command;
        std::string page;
        const char* window;
        GrantVerdict verdict;
        const char* message;
    };
    const Case cases[] = {
        {"plugin:window|inner_size", dashboard, "main", GrantVerdict::Allowed, ""},
        {"plugin:window|inner_size", "http://localhost:9876/", "main", GrantVerdict::Allowed, ""},
        {"plugin:shell|spawn", dashboard, "main", GrantVerdict::Allowed, ""},
        {"plugin:opener|open_url", dashboard, "main", GrantVerdict::Allowed, ""},
        {"plugin:window|inner_size", "http://127.0.0.1:9876/", "main", GrantVerdict::NotAllowed,
         "Command plugin:window|inner_size not allowed by ACL"},
        {"plugin:window|inner_size", "https://localhost:9876/", "main", GrantVerdict::NotAllowed,
         "Command plugin:window|inner_size not allowed by ACL"},
        {"plugin:window|inner_size", "http://localhost:9877/", "main", GrantVerdict::NotAllowed,
         "Command plugin:window|inner_size not allowed by ACL"},
        {"plugin:window|inner_size", "data:text/html,failed", "main", GrantVerdict::NotAllowed,
         "Command plugin:window|inner_size not allowed by ACL"},
        {"plugin:window|inner_size", "about:blank", "main", GrantVerdict::NotAllowed,
         "Command plugin:window|inner_size not allowed by ACL"},
        {"plugin:window|inner_size", dashboard, "other", GrantVerdict::NotAllowed,
         "Command plugin:window|inner_size not allowed by ACL"},
        {"plugin:shell|kill", dashboard, "main", GrantVerdict::NotAllowed,
         "Command plugin:shell|kill not allowed by ACL"},
        {"plugin:opener|open_path", dashboard, "main", GrantVerdict::NotAllowed,
         "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:window|close", dashboard, "main", GrantVerdict::NotAllowed,
         "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|show", dashboard, "main", GrantVerdict::NotAllowed,
         "Command plugin:window|show not allowed by ACL"},
        {"plugin:webview|create_webview_window", dashboard, "main", GrantVerdict::NotAllowed,
         "Command plugin:webview|create_webview_window not allowed by ACL"},
        // Names are compared exactly, as sent.
        {"plugin:window|INNER_SIZE", dashboard, "main", GrantVerdict::NotAllowed,
         "Command plugin:window|INNER_SIZE not allowed by ACL"},
        {"plugin:window|inner_size ", dashboard, "main", GrantVerdict::NotAllowed,
         "Command plugin:window|inner_size  not allowed by ACL"},
        // Application commands are not checked and do not exist.
        {"greet", dashboard, "main", GrantVerdict::NotFound, "Command greet not found"},
        {"greet", "data:text/html,x", "other", GrantVerdict::NotFound, "Command greet not found"},
    };
    for (const auto& c : cases) {
        const auto decision = decide_call(c.command, c.page, c.window, context);
        EXPECT_EQ(decision.verdict, c.verdict)
            << c.command << " from " << c.page << " in " << c.window;
        EXPECT_EQ(decision.message, c.message) << c.command;
    }
}

TEST(ChannelMessageTest, DecodesWellFormedCalls) {
    auto full = decode_request(R"({"cmd":"plugin:path|join","args":{"paths":["a","b"]}})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->command, "plugin:path|join");
    EXPECT_EQ(full->args, nlohmann::json({{"paths", {"a", "b"}}}));

    for (const char* text : {R"({"cmd":"c"})", R"({"cmd":"c","args":null})"}) {
        auto request = decode_request(text);
        ASSERT_TRUE(request) << text;
        EXPECT_EQ(request->args, nlohmann::json::object()) << text;
    }
}

TEST(ChannelMessageTest, RefusesMalformedCalls) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "the message is not valid JSON"},
        {"{\"cmd\":", "the message is not valid JSON"},
        {"\"plugin:app|name\"", "the message is not an object"},
        {"[1,2]", "the message is not an object"},
        {R"({"args":{}})", "the message names no command"},
        {R"({"cmd":""})", "the message names no command"},
        {R"({"cmd":["c"]})", "the message names no command"},
        {R"({"cmd":5})", "the message names no command"},
        {R"({"cmd":"c","args":[1]})", "the arguments of a command must be an object"},
        {R"({"cmd":"c","args":"x"})", "the arguments of a command must be an object"},
        {"{\"cmd\":\"\xff\"}", "the message is not valid JSON"},
    };
    for (const auto& [text, message] : cases) {
        auto request = decode_request(text);
        ASSERT_FALSE(request) << text;
        EXPECT_EQ(request.error().message, message) << text;
    }
}

// A message nested as deep as allowed decodes (and its arguments copy) like any other; one level
// more is refused before parsing; brackets inside strings are text, not nesting.
TEST(ChannelMessageTest, NestingDepthIsBounded) {
    const auto message = [](std::size_t args_depth, const std::string& leaf) {
        return R"({"cmd":"c","args":{"a":)" + std::string(args_depth - 1, '[') + leaf +
               std::string(args_depth - 1, ']') + "}}";
    };
    const std::size_t at_limit = kMaxMessageDepth - 1;  // the message itself is one level
    auto deepest = decode_request(message(at_limit, "1"));
    ASSERT_TRUE(deepest) << deepest.error().message;
    const nlohmann::json copy = deepest->args;
    const std::string text = message(at_limit, "1");
    EXPECT_EQ(copy.dump(), text.substr(18, text.size() - 19));

    for (const std::size_t depth : {at_limit + 1, std::size_t{1'000'000}}) {
        auto refused = decode_request(message(depth, "1"));
        ASSERT_FALSE(refused) << depth;
        EXPECT_EQ(refused.error().message, "the message is nested too deeply") << depth;
    }
    const std::string brackets(100'000, '[');
    auto in_string = decode_request(message(1, "\"\\\"" + brackets + "\""));
    ASSERT_TRUE(in_string) << in_string.error().message;
    EXPECT_EQ(in_string->args["a"], "\"" + brackets);
}

TEST(ChannelMessageTest, KeysAreRandomHexAndCompareExactly) {
    auto a = make_channel_key();
    auto b = make_channel_key();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);

    EXPECT_TRUE(keys_equal(*a, std::string(*a)));
    EXPECT_FALSE(keys_equal(*a, *b));
    EXPECT_FALSE(keys_equal(*a, a->substr(0, 63)));
    std::string last = *a;
    last.back() = last.back() == '0' ? '1' : '0';
    EXPECT_FALSE(keys_equal(*a, last));
    EXPECT_FALSE(keys_equal("", ""));
}

TEST(ChannelMessageTest, TheScriptKeepsItsNativeFunctionsInItsClosure) {
    const std::string script = channel_script();
    // A function expression of the native functions, which returns the dispatcher.
    EXPECT_TRUE(script.starts_with("(function (post, shown) {")) << script.substr(0, 40);
    EXPECT_NE(script.find("return dispatch;"), std::string::npos);
    // No message handler of the page's world is used, and the exported object carries only the
    // page's own functions.
    EXPECT_EQ(script.find("messageHandlers"), std::string::npos);
    const auto exported = script.find("Object.freeze({");
    ASSERT_NE(exported, std::string::npos);
    const auto end = script.find("})", exported);
    const std::string object = script.substr(exported, end - exported);
    EXPECT_EQ(object.find("post"), std::string::npos);
    EXPECT_EQ(object.find("shown"), std::string::npos);
    EXPECT_EQ(object.find("dispatch"), std::string::npos);
}

// The size ceilings at their edges: one call, and the calls a page has in flight together.
TEST(ChannelMessageTest, CallSizesAreBoundedAtTheirEdges) {
    EXPECT_GE(kMaxCallText, std::size_t{4} * 2048 * 2048 + 1024)
        << "the largest image written as numbers must fit";
    const std::string* too_large = &call_too_large_text();
    const std::string* in_flight = &calls_in_flight_text();
    EXPECT_EQ(*too_large, "the call is too large: its JSON text may be at most 68157440 bytes");
    EXPECT_EQ(*in_flight, "the page's unanswered calls are too large together: their JSON text "
                          "may be at most 272629760 bytes; wait for answers before calling again");
    const struct {
        std::size_t text, held;
        const std::string* refusal;
    } cases[] = {
        {0, 0, nullptr},
        {kMaxCallText, 0, nullptr},
        {kMaxCallText + 1, 0, too_large},
        {kMaxCallText + 1, kMaxCallTextHeld, too_large},
        {kMaxCallText, kMaxCallTextHeld - kMaxCallText, nullptr},
        {kMaxCallText, kMaxCallTextHeld - kMaxCallText + 1, in_flight},
        {1, kMaxCallTextHeld - 1, nullptr},
        {1, kMaxCallTextHeld, in_flight},
        {1, SIZE_MAX, in_flight},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_size_refusal(c.text, c.held), c.refusal)
            << c.text << " with " << c.held << " held";

    // A call goes to the view only while the calls in flight leave room for it: text of all
    // calls, text of short calls, and the number of long calls.
    EXPECT_EQ(kMaxCallTextInFlight, kMaxCallText) << "one largest call must be able to go";
    const auto with = [](std::size_t text, std::size_t short_text, std::size_t long_calls) {
        return CallsInFlight{text, short_text, long_calls};
    };
    const std::size_t shortest_long = kMaxCallTextOnMainThread + 1;
    const struct {
        std::size_t text;
        CallsInFlight in_flight;
        bool fits;
    } flight[] = {
        {kMaxCallText, with(0, 0, 0), true},
        {kMaxCallText, with(1, 1, 0), false},
        {shortest_long, with(kMaxCallTextInFlight - shortest_long, 0, 1), true},
        {shortest_long, with(kMaxCallTextInFlight - shortest_long + 1, 0, 1), false},
        {shortest_long, with(0, 0, kMaxLongCallsInFlight - 1), true},
        {shortest_long, with(0, 0, kMaxLongCallsInFlight), false},
        {kMaxCallTextOnMainThread, with(0, 0, kMaxLongCallsInFlight), true},
        {kMaxCallTextOnMainThread,
         with(kMaxShortCallTextInFlight - kMaxCallTextOnMainThread,
              kMaxShortCallTextInFlight - kMaxCallTextOnMainThread, 0),
         true},
        {kMaxCallTextOnMainThread,
         with(kMaxShortCallTextInFlight - kMaxCallTextOnMainThread + 1,
              kMaxShortCallTextInFlight - kMaxCallTextOnMainThread + 1, 0),
         false},
        {1, with(kMaxCallTextInFlight, 0, 0), false},
        {0, with(SIZE_MAX, 0, 0), false},
    };
    for (const auto& c : flight)
        EXPECT_EQ(call_fits_in_flight(c.text, c.in_flight), c.fits)
            << c.text << " with " << c.in_flight.text_bytes << " in flight";

    // The account of calls in flight comes back to nothing as they are answered.
    CallsInFlight account;
    for (const std::size_t bytes : {std::size_t{10}, shortest_long, kMaxCallTextOnMainThread})
        account.add(bytes);
    EXPECT_EQ(account.text_bytes, 10 + shortest_long + kMaxCallTextOnMainThread);
    EXPECT_EQ(account.short_text_bytes, 10 + kMaxCallTextOnMainThread);
    EXPECT_EQ(account.long_calls, 1u);
    for (const std::size_t bytes : {std::size_t{10}, shortest_long, kMaxCallTextOnMainThread})
        account.remove(bytes);
    EXPECT_EQ(std::tie(account.text_bytes, account.short_text_bytes, account.long_calls),
              std::make_tuple(std::size_t{0}, std::size_t{0}, std::size_t{0}));

    // The view does not parse a longer text either; one at the ceiling decodes. (Whitespace
    // fills the text up: it is quick to read.)
    const std::string call = R"({"cmd":"c","args":{"b":1}})";
    std::string at_ceiling = std::string(kMaxCallText - call.size(), ' ') + call;
    ASSERT_EQ(at_ceiling.size(), kMaxCallText);
    auto decoded = decode_request(at_ceiling);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->command, "c");
    EXPECT_EQ(decoded->args, nlohmann::json({{"b", 1}}));
    at_ceiling.insert(0, " ");
    auto refused = decode_request(at_ceiling);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, *too_large);
}

// The entry point's script refuses a call whose text is longer than the ceiling without handing
// it to the native post; a call at the ceiling goes to post.
TEST(ChannelMessageTest, TheScriptRefusesCallsOverTheCeilingBeforePosting) {
    struct Unref {
        void operator()(gpointer object) const { g_object_unref(object); }
    };
    using Js = std::unique_ptr<JSCValue, Unref>;
    std::unique_ptr<JSCContext, Unref> context(jsc_context_new());
    const auto run = [&](const std::string& code) {
        Js value(jsc_context_evaluate(context.get(), code.c_str(),
                                      static_cast<gssize>(code.size())));
        if (JSCException* exception = jsc_context_get_exception(context.get()))
            ADD_FAILURE() << code.substr(0, 80) << ": " << jsc_exception_get_message(exception);
        return value;
    };
    // A stand-in of the page's world and of the native functions: post records the length of
    // what it is given and answers at once.
    run("var window = globalThis; window.addEventListener = function () {};"
        "var posted = []; var outcome = {};"
        "function post(text, resolve, reject) { posted.push(text.length); resolve('sent'); }"
        "function shown() {}");
    const std::string script = channel_script();
    Js setup = run(script);
    ASSERT_TRUE(setup && jsc_value_is_function(setup.get()));
    Js post = run("post"), shown = run("shown");
    Js dispatch(jsc_value_function_call(setup.get(), JSC_TYPE_VALUE, post.get(), JSC_TYPE_VALUE,
                                        shown.get(), G_TYPE_NONE));
    ASSERT_TRUE(dispatch && jsc_value_is_function(dispatch.get()));
    run("var overhead = ('{\"cmd\":\"c\",\"args\":' + JSON.stringify({ b: '' }) + '}').length;"
        "function call(name, extra) {"
        "  window.__rururavIpc.invoke('c', { b: 'x'.repeat(" + std::to_string(kMaxCallText) +
        " - overhead + extra) }).then("
        "    function (v) { outcome[name] = 'ok: ' + v; },"
        "    function (e) { outcome[name] = 'refused: ' + e; });"
        "}"
        "call('at', 0); call('over', 1);");
    Js posted = run("JSON.stringify(posted)");
    Js outcome = run("JSON.stringify(outcome)");
    const auto text = [](const Js& value) {
        char* chars = jsc_value_to_string(value.get());
        std::string out = chars ? chars : "";
        g_free(chars);
        return out;
    };
    EXPECT_EQ(text(posted), "[" + std::to_string(kMaxCallText) + "]");
    EXPECT_EQ(text(outcome), nlohmann::json({{"at", "ok: sent"},
                                             {"over", "refused: " + call_too_large_text()}})
                                 .dump());
}

TEST(ChannelMessageTest, EventNames) {
    for (const char* ok : {"a", "printer-status", "window:resized", "ns/sub_name", "A9"})
        EXPECT_TRUE(valid_event_name(ok)) << ok;
    for (const std::string& bad :
         {std::string(), std::string("a b"), std::string("x\");alert(1)//"), std::string("é"),
          std::string(129, 'a')})
        EXPECT_FALSE(valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace rururav::shell
