#include "components/updater/json_text.hpp"

#include "base/text.hpp"

namespace rururav::updater {

namespace {

// Accepts every event and keeps the reader's description of the first syntax error. Used only on
// text the DOM parser already refused, to learn why without letting an exception out.
class ErrorCollector final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::string message = "invalid JSON";

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        message = error.what();
        return false;
    }
};

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
    ErrorCollector collector;
    // sax_parse reports syntax errors through parse_error (returning false stops it) and does not
    // throw for them; the catch is a guard for anything else.
    try {
        (void)nlohmann::json::sax_parse(text, &collector);
    } catch (const std::exception& error) {
        collector.message = error.what();
    }
    return fail(to_valid_utf8(collector.message));
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected,
                              std::string_view where) {
    std::string text = "invalid type: ";
    text += value.type_name();
    if (!where.empty()) {
        text += " at `";
        text += where;
        text += '`';
    }
    text += ", expected ";
    text += expected;
    return text;
}

}  // namespace rururav::updater
