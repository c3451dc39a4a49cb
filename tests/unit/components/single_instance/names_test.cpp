/*
 * Checks the pure text functions behind the guard, with no bus needed: deriving the bus name and
 * object path from an identifier, the introspection XML, and splitting a raw command line. The
 * name and command line cases are tables of inputs with their expected results. GLib serves as a
 * second judge, validating the derived names and parsing the XML.
 */
#include "components/single_instance/names.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace si = rururav::single_instance;

namespace {

struct NameCase {
    std::string identifier;
    std::string bus_name;
    std::string object_path;
};

TEST(SingleInstanceNames, BusNameAndObjectPathFollowFromTheIdentifier) {
    const std::vector<NameCase> cases = {
        {"com.rururav.bridge", "com.rururav.bridge.SingleInstance",
         "/com/rururav/bridge/SingleInstance"},
        // "-" is replaced in the path only; the bus name keeps it.
        {"org.my-app.tool-x", "org.my-app.tool-x.SingleInstance",
         "/org/my_app/tool_x/SingleInstance"},
        {"io.a--b.c_d", "io.a--b.c_d.SingleInstance", "/io/a__b/c_d/SingleInstance"},
        {"app", "app.SingleInstance", "/app/SingleInstance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        const auto bus_name = si::bus_name_for(c.identifier);
        EXPECT_EQ(bus_name, c.bus_name);
        // The path is derived from the full bus name, not from the identifier, which is why it
        // ends in "/SingleInstance" too.
        EXPECT_EQ(si::object_path_for(bus_name), c.object_path);
        // GLib's own validators confirm that the expected values in the table are themselves legal
        // on the bus.
        EXPECT_TRUE(g_dbus_is_name(bus_name.c_str()));
        EXPECT_TRUE(g_variant_is_object_path(si::object_path_for(bus_name).c_str()));
    }
}

TEST(SingleInstanceNames, NoSecondSlashWhenThePathAlreadyBeginsWithOne) {
    // The leading dot already turns into a slash, so adding another would give "//leading", which
    // is no valid path. "plain" has no dot and needs the slash put in front.
    EXPECT_EQ(si::object_path_for(".leading.SingleInstance"), "/leading/SingleInstance");
    EXPECT_EQ(si::object_path_for("plain"), "/plain");
}

TEST(SingleInstanceNames, IntrospectionDescribesOneMethodWithTwoInArguments) {
    const std::string xml = si::introspection_xml();
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    ASSERT_NE(node, nullptr) << error->message;

    ASSERT_NE(node->interfaces, nullptr);
    ASSERT_NE(node->interfaces[0], nullptr);
    // The array ends with a null pointer, so this means there is exactly one interface.
    EXPECT_EQ(node->interfaces[1], nullptr);
    GDBusInterfaceInfo* interface = node->interfaces[0];
    EXPECT_STREQ(interface->name, "org.SingleInstance.DBus");
    EXPECT_TRUE(interface->signals == nullptr || interface->signals[0] == nullptr);
    EXPECT_TRUE(interface->properties == nullptr || interface->properties[0] == nullptr);

    ASSERT_NE(interface->methods, nullptr);
    ASSERT_NE(interface->methods[0], nullptr);
    EXPECT_EQ(interface->methods[1], nullptr);
    GDBusMethodInfo* method = interface->methods[0];
    EXPECT_STREQ(method->name, "ExecuteCallback");
    ASSERT_NE(method->in_args, nullptr);
    ASSERT_NE(method->in_args[0], nullptr);
    ASSERT_NE(method->in_args[1], nullptr);
    EXPECT_EQ(method->in_args[2], nullptr);
    EXPECT_STREQ(method->in_args[0]->name, "argv");
    EXPECT_STREQ(method->in_args[0]->signature, "as");
    EXPECT_STREQ(method->in_args[1]->name, "cwd");
    EXPECT_STREQ(method->in_args[1]->signature, "s");
    EXPECT_TRUE(method->out_args == nullptr || method->out_args[0] == nullptr);
    g_dbus_node_info_unref(node);

    // The direction is written out, not left to the default.
    std::size_t in_count = 0;
    // Counts the occurrences by restarting each search one character after the last hit. GLib
    // reads a method argument without a direction as an input, so the parsed form above could not
    // reveal a missing attribute.
    for (auto at = xml.find("direction=\"in\""); at != std::string::npos;
         at = xml.find("direction=\"in\"", at + 1)) {
        ++in_count;
    }
    EXPECT_EQ(in_count, 2U);
    EXPECT_EQ(xml.find("direction=\"out\""), std::string::npos);
}

struct CommandLineCase {
    std::string raw;
    std::vector<std::string> arguments;
};

TEST(SingleInstanceNames, CommandLineSplitsAtNulAndReplacesBadBytes) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, at which a plain literal would be cut off. A NUL ends
    // an argument and does not start another, so "app\0" gives one argument and "app\0\0" gives
    // two. The "\xff" "bad" literal is split because the hex escape would otherwise swallow the
    // letters after it.
    const std::vector<CommandLineCase> cases = {
        {"/usr/bin/app\0"s, {"/usr/bin/app"}},
        {"/usr/bin/app\0--flag\0two words\0"s, {"/usr/bin/app", "--flag", "two words"}},
        {"app\0\0last\0"s, {"app", "", "last"}},   // an empty argument is kept
        {"app\0\0"s, {"app", ""}},
        {"app\0caf\xc3\xa9\0"s, {"app", "caf\xc3\xa9"}},
        {"app\0\xff" "bad\0"s, {"app", "\xef\xbf\xbd" "bad"}},
        {"app\0\xe2\x82\0"s, {"app", "\xef\xbf\xbd"}},  // a cut sequence is one U+FFFD
        {"app\0no-final-nul"s, {"app", "no-final-nul"}},
        {""s, {}},
    };
    for (const auto& c : cases) {
        // Prints the raw text with its NULs and invalid bytes escaped, so a failing row can be
        // recognised.
        SCOPED_TRACE(testing::PrintToString(c.raw));
        EXPECT_EQ(si::split_command_line(c.raw), c.arguments);
    }
}

}  // namespace
