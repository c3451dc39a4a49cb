/*
 * Runs real child processes through the launcher and checks the log that run_output_log writes
 * from their events. CHILD_SCRIPT tells the child what to print and how to end; log_child blocks
 * until the channel is used up, read_file loads the log, and split_log sorts its lines by stream
 * for comparison. Further tests cover the timestamp and line formatting without a child, and the
 * slot that kills a stored server. The first test changes TZ and the umask for the whole process,
 * then unsets TZ and restores the umask at its end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/output_log.hpp"
#include "app/server_slot.hpp"
#include "components/launcher/launcher.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace rururav::app {
namespace {

using test_support::TempDir;
using test_support::hex;

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that cannot be opened reads as an empty string. The test with a missing directory relies
// on this when its callback reads the log.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs the child with the script and logs its whole output into log_path on this thread.
void log_child(const std::string& script, const fs::path& log_path) {
    auto spawned = launcher::Command(CHILD_TOOL).env("CHILD_SCRIPT", script).spawn();
    // ASSERT_TRUE needs a function returning void, and a failure returns from this helper only,
    // not from the calling test.
    ASSERT_TRUE(spawned) << spawned.error().message;
    run_output_log(log_path.native(), std::move(spawned->events));
}

// Accepts 00:00:00 to 23:59:59 in exactly eight characters; 24:00:00 and 12:60:00 are refused.
bool is_timestamp(std::string_view text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    for (std::size_t i : {0U, 1U, 3U, 4U, 6U, 7U}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    // Comparing text is enough because the digits were checked above: "19" sorts before "24",
    // while "24" does not.
    return text.substr(0, 2) < "24" && text[3] < '6' && text[6] < '6';
}

// The parts of a log, or of what one run added to it. Bodies keep their "[stderr]" or
// "[terminated]" prefix, and timestamps holds one entry for each accepted line in file order. A
// line without a valid stamp clears well_formed and lands in none of the vectors.
struct Split {
    std::vector<std::string> stdout_bodies;
    std::vector<std::string> stderr_bodies;
    std::vector<std::string> other_bodies;  // termination and error lines, in file order
    std::vector<std::string> timestamps;
    bool well_formed = true;
};

// Splits "HH:MM:SS body\n" lines; stdout and stderr lines are kept apart because the two pipes are
// read concurrently and only the order within one stream is defined.
Split split_log(std::string_view text) {
    Split s;
    // An unfinished last line is marked here but still split below.
    if (!text.empty() && text.back() != '\n') s.well_formed = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // With no newline left, find gives npos: substr has taken the rest, and removing the whole
        // text ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Nine characters are the stamp and one blank. A line of exactly that length is valid and
        // has an empty body, which is how an empty stdout line is logged.
        if (line.size() < 9 || !is_timestamp(line.substr(0, 8)) || line[8] != ' ') {
            s.well_formed = false;
            continue;
        }
        s.timestamps.emplace_back(line.substr(0, 8));
        const std::string body(line.substr(9));
        if (body.starts_with("[stderr]"))
            s.stderr_bodies.push_back(body);
        else if (body.starts_with("[terminated]") || body.starts_with("[error]"))
            s.other_bodies.push_back(body);
        else
            s.stdout_bodies.push_back(body);
    }
    return s;
}

TEST(SupervisionOutputLog, LinesOfRealChildrenAreAppendedInTheLogFormat) {
    // Local time far from UTC: a timestamp taken in local time would show.
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    // With no mask, the permission bits of the new file are exactly those the log writer asked
    // for.
    const mode_t old_umask = umask(0);
    TempDir tmp;
    const fs::path log = tmp.path() / "bridge.log";

    struct Case {
        std::string name;
        std::string out;
        std::string err;
        std::string end;  // the child's last step
        std::vector<std::string> stdout_bodies;
        std::vector<std::string> stderr_bodies;
        std::string termination;
    };
    // U+FFFD in UTF-8, expected in place of invalid input. For example, the bytes C3 28 become
    // this character followed by "(", because the broken lead byte does not swallow the next one.
    const std::string fffd = "\xEF\xBF\xBD";
    // The two streams are trimmed differently. A stdout line loses white space at both ends,
    // Unicode blanks included, so "   lead\t " becomes "lead". A stderr line loses it only at the
    // end, so "   lead " keeps its three blanks after the prefix and its separating blank, and an
    // empty line leaves a bare "[stderr]".
    const std::vector<Case> cases = {
        {"stdout and stderr", "ready\nsecond line\n", "ready\n", "exit:0",
         {"ready", "second line"}, {"[stderr] ready"}, "[terminated] code=Some(0) signal=None"},
        {"empty lines", "\n", "\n", "exit:0", {""}, {"[stderr]"},
         "[terminated] code=Some(0) signal=None"},
        {"line terminators", "crlf\r\nlf\n", "crlf\r\n", "exit:0", {"crlf", "lf"},
         {"[stderr] crlf"}, "[terminated] code=Some(0) signal=None"},
        {"leading and trailing blanks", "   lead\t \n", "   lead \n", "exit:0", {"lead"},
         {"[stderr]    lead"}, "[terminated] code=Some(0) signal=None"},
        {"Unicode white space", "\xC2\xA0\xE2\x80\x83wide\xE3\x80\x80\n", "", "exit:0", {"wide"},
         {}, "[terminated] code=Some(0) signal=None"},
        {"invalid UTF-8", "bad\xFF byte\n", "\xC3(\n", "exit:0", {"bad" + fffd + " byte"},
         {"[stderr] " + fffd + "("}, "[terminated] code=Some(0) signal=None"},
        {"last line without newline", "first\nlast", "", "exit:0", {"first", "last"}, {},
         "[terminated] code=Some(0) signal=None"},
        {"exit status", "", "", "exit:3", {}, {}, "[terminated] code=Some(3) signal=None"},
        {"killed", "", "", "signal:9", {}, {}, "[terminated] code=None signal=Some(9)"},
    };

    std::string before_all;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto started = system_clock::now();
        // Hex keeps commas, line breaks and invalid bytes in the output from mixing with the
        // script's own syntax.
        log_child("out:" + hex(k.out) + ",err:" + hex(k.err) + "," + k.end, log);
        const auto ended = system_clock::now();

        const std::string content = read_file(log);
        // Every run appends; what earlier runs wrote stays as it was.
        ASSERT_EQ(content.substr(0, before_all.size()), before_all);
        const Split added = split_log(std::string_view(content).substr(before_all.size()));
        EXPECT_TRUE(added.well_formed) << content.substr(before_all.size());
        EXPECT_EQ(added.stdout_bodies, k.stdout_bodies);
        EXPECT_EQ(added.stderr_bodies, k.stderr_bodies);
        EXPECT_EQ(added.other_bodies, std::vector<std::string>{k.termination});
        // The termination must be the very last line, although the two pipes are read
        // concurrently.
        EXPECT_TRUE(content.ends_with(" " + k.termination + "\n"));
        const std::string first = log_timestamp(started);
        const std::string last = log_timestamp(ended);
        for (const auto& stamp : added.timestamps) {
            // Fixed-width stamps compare correctly as text. If the run began at 23:59:59 and ended
            // at 00:00:00, first is greater than last and the range check is skipped.
            if (first <= last) {  // unless the run crossed midnight UTC
                EXPECT_GE(stamp, first);
                EXPECT_LE(stamp, last);
            }
        }
        // Only the first case creates the file, so its mode is checked once.
        if (before_all.empty()) {
            struct stat info{};
            ASSERT_EQ(stat(log.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777U, 0666U);
        }
        before_all = content;
    }
    umask(old_umask);
    unsetenv("TZ");
    tzset();
}

TEST(SupervisionOutputLog, AMillionLinesAsFastAsTheChildCanAllReachTheFileInOrder) {
    TempDir tmp;
    const fs::path log = tmp.path() / "bridge.log";
    constexpr long kLines = 1000000;
    // The child numbers its stdout lines from 1 and adds a stderr line at each thousandth, so a
    // million lines on stdout come with 1000 on stderr, the first of them "err 1000".
    log_child("flood:" + std::to_string(kLines), log);

    const std::string content = read_file(log);
    const Split split = split_log(content);
    ASSERT_TRUE(split.well_formed);
    ASSERT_EQ(split.stdout_bodies.size(), static_cast<std::size_t>(kLines));
    for (long i = 0; i < kLines; ++i) {
        ASSERT_EQ(split.stdout_bodies[static_cast<std::size_t>(i)], "out " + std::to_string(i + 1));
    }
    ASSERT_EQ(split.stderr_bodies.size(), static_cast<std::size_t>(kLines / 1000));
    for (long i = 0; i < kLines / 1000; ++i) {
        ASSERT_EQ(split.stderr_bodies[static_cast<std::size_t>(i)],
                  "[stderr] err " + std::to_string((i + 1) * 1000));
    }
    EXPECT_EQ(split.other_bodies,
              std::vector<std::string>{"[terminated] code=Some(0) signal=None"});
}

TEST(SupervisionOutputLog, TheServersEndIsReportedAfterItsLineWithOrWithoutAFile) {
    TempDir tmp;
    struct Case {
        std::string script;
        fs::path log;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // 6869 is "hi" in hex. The second log lies in a directory that does not exist, so no file can
    // be opened, yet the callback must still come once.
    const std::vector<Case> cases = {
        {"out:6869,exit:3", tmp.path() / "bridge.log", 3, std::nullopt},
        {"out:6869,signal:9", tmp.path() / "missing_dir" / "bridge.log", std::nullopt, 9},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.script);
        auto spawned = launcher::Command(CHILD_TOOL).env("CHILD_SCRIPT", k.script).spawn();
        ASSERT_TRUE(spawned) << spawned.error().message;
        std::vector<launcher::Terminated> ends;
        std::string log_when_told;
        run_output_log(k.log.native(), std::move(spawned->events),
                       [&](const launcher::Terminated& how) {
                           ends.push_back(how);
                           // Reading inside the callback shows what was on disk at that moment.
                           // Reading after run_output_log returned could not tell whether the
                           // lines were written before the end was reported.
                           log_when_told = read_file(k.log);
                       });
        ASSERT_EQ(ends.size(), 1U);
        EXPECT_EQ(ends[0].code, k.code);
        EXPECT_EQ(ends[0].signal, k.signal);
        if (fs::exists(k.log.parent_path())) {
            const Split split = split_log(log_when_told);
            EXPECT_EQ(split.stdout_bodies, std::vector<std::string>{"hi"});
            ASSERT_EQ(split.other_bodies.size(), 1U);
            EXPECT_TRUE(split.other_bodies[0].starts_with("[terminated] "));
        }
    }
}

TEST(SupervisionOutputLog, WithoutAFileTheEventsAreStillConsumed) {
    TempDir tmp;
    const fs::path log = tmp.path() / "missing_dir" / "bridge.log";
    // Returns only once the child has ended and every event was taken from the channel.
    log_child("flood:100000", log);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(log.parent_path()));
}

TEST(SupervisionOutputLog, TimestampIsTheUtcTimeOfDay) {
    const auto day = sys_days{2024y / May / 17};
    struct Case {
        system_clock::time_point when;
        std::string expected;
    };
    // Fractions of a second are cut, not rounded. Times before the epoch all give 00:00:00 instead
    // of wrapping: one second before it is not 23:59:59, and 13 hours before it is not 11:00:00.
    const std::vector<Case> cases = {
        {day + 9h + 5min + 3s, "09:05:03"},
        {day + 9h + 5min + 3s + 999ms, "09:05:03"},
        {day + 23h + 59min + 59s, "23:59:59"},
        {day, "00:00:00"},
        {system_clock::time_point{}, "00:00:00"},
        {system_clock::time_point{} - 1s, "00:00:00"},
        {system_clock::time_point{} - 500ms, "00:00:00"},
        {system_clock::time_point{} - 13h, "00:00:00"},
        {sys_days{2100y / January / 1} + 12h + 34min + 56s, "12:34:56"},
    };
    for (const auto& k : cases) EXPECT_EQ(log_timestamp(k.when), k.expected);
}

TEST(SupervisionOutputLog, LauncherErrorsAreLoggedWithTheirPrefix) {
    const auto when = sys_days{2024y / May / 17} + 9h + 5min + 3s;
    // Trimmed like stderr: the message's two leading blanks stay after the separating one, which
    // makes three, and its trailing blank and newline go. With an empty message the separating
    // blank goes too.
    EXPECT_EQ(log_line(when, launcher::ErrorEvent{"  pipe broke \n"}),
              "09:05:03 [error]   pipe broke\n");
    EXPECT_EQ(log_line(when, launcher::ErrorEvent{""}), "09:05:03 [error]\n");
}

TEST(SupervisionServerSlot, TakeAndKillEndsTheStoredChildOnce) {
    // Sleeps for a minute, so an early end can only come from the kill.
    auto spawned = launcher::Command(CHILD_TOOL).env("CHILD_SCRIPT", "sleep:60000").spawn();
    ASSERT_TRUE(spawned) << spawned.error().message;
    const pid_t pid = spawned->child.pid();
    ServerSlot slot;
    slot.store(std::move(spawned->child));
    ASSERT_TRUE(slot.child.has_value());

    slot.take_and_kill();
    EXPECT_FALSE(slot.child.has_value());
    std::optional<launcher::Terminated> terminated;
    // Draining the channel to its end waits for the termination, so the pid can be checked at once
    // without polling.
    while (auto event = spawned->events->pop()) {
        if (auto* t = std::get_if<launcher::Terminated>(&*event)) terminated = *t;
    }
    ASSERT_TRUE(terminated);
    EXPECT_EQ(terminated->signal, SIGKILL);
    // ESRCH also shows that the child was reaped, since a zombie would still accept signal 0.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    slot.take_and_kill();  // empty: nothing to do
    EXPECT_FALSE(slot.child.has_value());
}

}  // namespace
}  // namespace rururav::app
