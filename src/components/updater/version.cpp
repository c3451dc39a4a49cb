/*
 * Parses semantic-version text, writes it back and ranks versions against each other. A Parser
 * moves one position forward through the text; each helper leaves it on the first character it did
 * not take, and the first error ends the parse. Ranking compares the core numbers, then the
 * pre-release lists, then the build lists, and stops at the first difference. Identifiers stay
 * text, so digit runs of any length are compared without overflow. That comparison needs digits
 * without leading zeros: the parser guarantees this for pre-releases, while build identifiers are
 * stripped first.
 */
#include "components/updater/version.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace rururav::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty string as well; the parser never stores an empty identifier.
bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

// A byte shown in an error text: printable ASCII as itself, anything else as \xNN so the text stays
// valid UTF-8 whatever the input was.
std::string describe_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
    // The escape takes four characters and the terminator, so eight bytes are enough.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
    return buffer;
}

// Digit strings without leading zeros (or "0") compared by numeric value, of any length.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
    // Without leading zeros the longer string is the larger number ("10" above "9"); at equal
    // length, byte order is numeric order.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// Keeps the last digit, so "000" becomes "0" and not an empty string.
std::string_view strip_leading_zeros(std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
}

// Good for one parse() call, because the position is never reset. It holds only a view, so the
// text must outlive it; the Version it returns owns copies of its identifiers.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<Version> parse() {
        if (m_text.empty()) return fail("empty string, expected a semantic version");
        Version v;
        auto major = number("major");
        if (!major) return std::unexpected(major.error());
        v.major = *major;
        if (auto dot = expect_dot("major"); !dot) return std::unexpected(dot.error());
        auto minor = number("minor");
        if (!minor) return std::unexpected(minor.error());
        v.minor = *minor;
        if (auto dot = expect_dot("minor"); !dot) return std::unexpected(dot.error());
        auto patch = number("patch");
        if (!patch) return std::unexpected(patch.error());
        v.patch = *patch;
        if (at_end()) return v;
        if (peek() == '-') {
            ++m_pos;
            auto pre = identifiers("pre-release", true);
            if (!pre) return std::unexpected(pre.error());
            v.pre_release = std::move(*pre);
        }
        // Reached straight after the patch number or after a pre-release, whose parsing stops in
        // front of the "+".
        if (!at_end() && peek() == '+') {
            ++m_pos;
            auto build = identifiers("build metadata", false);
            if (!build) return std::unexpected(build.error());
            v.build = std::move(*build);
        }
        if (!at_end()) {
            return fail("unexpected character " + describe_char(peek()) +
                        " after the version at position " + std::to_string(m_pos));
        }
        return v;
    }

private:
    [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }
    // Must not be called at the end of the text; callers test at_end() first.
    [[nodiscard]] char peek() const { return m_text[m_pos]; }

    // Reads a run of digits from the current position; `what` only names the number in error
    // texts.
    Result<std::uint64_t> number(std::string_view what) {
        const std::string name = std::string(what) + " version number";
        if (at_end()) return fail("unexpected end of input while parsing " + name);
        if (!is_digit(peek())) {
            return fail("unexpected character " + describe_char(peek()) + " while parsing " + name);
        }
        const std::size_t start = m_pos;
        std::uint64_t value = 0;
        while (!at_end() && is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, so value * 10 + digit cannot wrap. With value
            // 1844674407370955161, a digit of 5 gives exactly the 64-bit maximum and passes; for 6
            // the limit falls to 1844674407370955160 and the number is refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return fail("value of " + name + " is too large (at most " +
                            std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")");
            }
            value = value * 10 + digit;
            ++m_pos;
        }
        // Checked once the length of the run is known, so a lone "0" passes and "01" does not.
        if (m_text[start] == '0' && m_pos - start > 1) {
            return fail("invalid leading zero in " + name);
        }
        return value;
    }

    Status expect_dot(std::string_view after) {
        if (at_end()) {
            return fail("unexpected end of input after the " + std::string(after) +
                        " version number");
        }
        if (peek() != '.') {
            return fail("unexpected character " + describe_char(peek()) + " after the " +
                        std::string(after) + " version number");
        }
        ++m_pos;
        return {};
    }

    // Reads dot-separated identifiers up to the end of the text or, for a pre-release, up to a
    // "+". The caller has already stepped over the leading "-" or "+", so the list returned has at
    // least one entry.
    Result<std::vector<std::string>> identifiers(std::string_view what, bool pre_release) {
        std::vector<std::string> out;
        while (true) {
            const std::size_t start = m_pos;
            while (!at_end() && is_identifier_char(peek())) ++m_pos;
            const std::string_view id = m_text.substr(start, m_pos - start);
            // Covers a missing first identifier ("1.0.0-"), two dots in a row and a trailing dot,
            // since each dot leads back here.
            if (id.empty()) {
                if (at_end()) return fail("empty identifier in " + std::string(what));
                if (peek() == '.' || peek() == '+') {
                    return fail("empty identifier in " + std::string(what));
                }
                return fail("unexpected character " + describe_char(peek()) + " in " +
                            std::string(what));
            }
            // Only all-digit pre-release identifiers are refused: "01" fails, while "0", "0a" and
            // a build identifier "01" are accepted.
            if (pre_release && id.size() > 1 && id.front() == '0' && all_digits(id)) {
                return fail("invalid leading zero in " + std::string(what) + " identifier");
            }
            out.emplace_back(id);
            if (at_end()) break;
            if (peek() == '.') {
                ++m_pos;
                continue;
            }
            if (peek() == '+' && pre_release) break;  // build metadata follows a pre-release
            // A second "+" inside build metadata ends up here too, so "1.0.0+a+b" is an error.
            return fail("unexpected character " + describe_char(peek()) + " in " +
                        std::string(what));
        }
        return out;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::strong_ordering compare_pre_release(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    // A version without a pre-release ranks above one with it.
    if (a.empty() || b.empty()) return b.size() <=> a.size();
    // The first differing identifier decides. Digits rank by value and below text, so alpha.9 <
    // alpha.10 < alpha.beta.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool a_num = all_digits(a[i]);
        const bool b_num = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (a_num && b_num) c = compare_numeric_text(a[i], b[i]);
        else if (a_num) c = std::strong_ordering::less;
        else if (b_num) c = std::strong_ordering::greater;
        else c = a[i].compare(b[i]) <=> 0;
        if (c != 0) return c;
    }
    // All shared identifiers are equal, so the longer list ranks higher: alpha < alpha.1.
    return a.size() <=> b.size();
}

// Unlike a pre-release, an empty list here ranks lowest, and no special case is needed for it.
std::strong_ordering compare_build(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool a_num = all_digits(a[i]);
        const bool b_num = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (a_num && b_num) {
            c = compare_numeric_text(strip_leading_zeros(a[i]), strip_leading_zeros(b[i]));
            // "1" and "01" have the same value; the shorter ranks first, so that different texts
            // never compare equal.
            if (c == 0) c = a[i].size() <=> b[i].size();
        } else if (a_num) {
            c = std::strong_ordering::less;
        } else if (b_num) {
            c = std::strong_ordering::greater;
        } else {
            c = a[i].compare(b[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    // Also covers "no build metadata ranks below some".
    return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." +
                       std::to_string(patch);
    // The first identifier gets the section's own separator and later ones a dot; an empty list
    // adds nothing.
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        text += i == 0 ? '-' : '.';
        text += pre_release[i];
    }
    for (std::size_t i = 0; i < build.size(); ++i) {
        text += i == 0 ? '+' : '.';
        text += build[i];
    }
    return text;
}

Result<Version> parse_version(std::string_view text) { return Parser(text).parse(); }

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Comes before the build metadata, so 1.0.0-rc.1+9 still ranks below 1.0.0.
    if (auto c = compare_pre_release(a.pre_release, b.pre_release); c != 0) return c;
    return compare_build(a.build, b.build);
}

// An equal version is not newer, but one that differs only in build metadata can be: 1.0.0+2 is
// newer than 1.0.0+1.
bool is_newer(const Version& candidate, const Version& current) {
    return compare_versions(candidate, current) > 0;
}

}  // namespace rururav::updater
