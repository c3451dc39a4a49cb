/*
 * Builds the D-Bus names by plain string edits without validating them; the object path is derived
 * from the finished bus name, suffix included, not from the bare identifier.
 */
#include "components/single_instance/names.hpp"

#include <algorithm>

#include "base/own_process.hpp"
#include "base/text.hpp"

namespace rururav::single_instance {

std::string bus_name_for(std::string_view identifier) {
    std::string name(identifier);
    name += kBusNameSuffix;
    return name;
}

std::string object_path_for(std::string_view bus_name) {
    std::string path(bus_name);
    std::ranges::replace(path, '.', '/');
    // Object path elements may not contain "-", though bus names may: "org.my-app.SingleInstance"
    // becomes "/org/my_app/SingleInstance".
    std::ranges::replace(path, '-', '_');
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return path;
}

std::string introspection_xml() {
    std::string xml = "<node>\n  <interface name=\"";
    xml += kInterfaceName;
    xml += "\">\n    <method name=\"";
    xml += kMethodName;
    // In this order the inputs form the signature "ass"; with no "out" argument, the reply carries
    // no values.
    xml +=
        "\">\n"
        "      <arg name=\"argv\" type=\"as\" direction=\"in\"/>\n"
        "      <arg name=\"cwd\" type=\"s\" direction=\"in\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "</node>\n";
    return xml;
}

std::vector<std::string> split_command_line(std::string_view raw) {
    // The qualification matters: unqualified, the call would find this function itself and recurse
    // without end.
    auto arguments = rururav::split_command_line(raw);
    // D-Bus strings must be valid UTF-8, so each argument is repaired before it can be sent.
    for (auto& argument : arguments) argument = to_valid_utf8(argument);
    return arguments;
}

}  // namespace rururav::single_instance
