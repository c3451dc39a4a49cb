// Debian and RPM installation with stand-ins for pkexec, the password prompts, sudo and the package
// tools on PATH (tests/support/install_standin.sh), so the whole fallback chain runs for real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "components/updater/install.hpp"
#include "install_test_support.hpp"
#include "lib/sodium/sodium.hpp"

namespace rururav::updater::test {
namespace {

using ::testing::HasSubstr;
using Invocation = std::vector<std::string>;

const std::string kDebPackage = std::string("!<arch>\ndebian-binary   ") + "2.0\n" +
                                std::string(300, '\x5a');
// The length 6 is given explicitly because the lead holds a zero byte, which would otherwise end
// the string after five bytes. With the filler the package is 206 bytes long.
const std::string kRpmPackage = std::string("\xED\xAB\xEE\xDB\x03\x00", 6) + std::string(200, 'r');
// Full argument list expected for the zenity prompt. It is compared word for word, so a change to
// the title or the prompt text in the installer has to be repeated here.
const std::string kZenity[] = {"zenity", "--password", "--title=Authentication Required",
                               "--text=Enter your password to install the update:"};
// The release the packages are offered as; the stand-in tools declare it unless told otherwise.
constexpr std::string_view kRelease = "1.3.3";
// Unlike zenity, kdialog takes the prompt text as a separate argument right after --password, and
// gets no title.
const std::string kKdialog[] = {"kdialog", "--password",
                                "Enter your password to install the update:"};

// PATH holds nothing but m_bin while a test runs, so a tool that was not linked there counts as
// not installed. That is how the tests take pkexec, a prompt or sudo away.
class InstallPackageTool : public ::testing::Test {
protected:
    InstallPackageTool() {
        // The log path is deliberately not created: several tests take its absence as proof that
        // no logged tool ran.
        for (const auto& dir : {m_bin, m_tmp, m_cache, m_app}) fs::create_directories(dir);
    }

    // Puts stand-ins under the given names on PATH; dpkg and rpm are always there.
    void install_tools(const std::vector<std::string>& names) {
        // create_symlink throws if the name already exists, so a second call with the same names
        // needs an emptied m_bin first.
        for (const auto& name : names) fs::create_symlink(RURURAV_INSTALL_STANDIN, m_bin / name);
        for (const char* name : {"dpkg", "rpm", "dpkg-deb"}) {
            // A caller may have listed one of these names itself, and linking it twice would
            // throw.
            if (!fs::exists(m_bin / name))
                fs::create_symlink(RURURAV_INSTALL_STANDIN, m_bin / name);
        }
    }

    // Turns the log into one argument vector per line, in the order the tools ran. The
    // tab-separated line "pkexec, dpkg, -i, path" becomes four strings, with the tool's name
    // first.
    [[nodiscard]] std::vector<Invocation> invocations() const {
        std::vector<Invocation> result;
        std::istringstream log(read_file(m_log));
        for (std::string line; std::getline(log, line);) {
            Invocation args;
            std::size_t start = 0;
            // Each tab closes the field before it, and two tabs in a row give an empty argument
            // instead of being merged, so the count of arguments stays exact.
            for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
                 start = tab + 1) {
                args.push_back(line.substr(start, tab - start));
            }
            // The text after the last tab, or the whole line if it has none, is the final
            // argument. Thus a parsed call has at least one element, and callers may use front()
            // and back() without a check.
            args.push_back(line.substr(start));
            result.push_back(std::move(args));
        }
        return result;
    }

    [[nodiscard]] Status install(std::string_view package, const std::string& kind = "deb") const {
        return install_update(to_bytes(package),
                              InstallTarget{kind, m_app / "rururav-bridge", std::string(kRelease)});
    }

    // Members are initialised in this order: the paths below are built from m_root, and the
    // environment overrides from those paths. Moving m_root down would make them read an
    // unconstructed object.
    TempDir m_root;
    fs::path m_bin = m_root / "bin";
    fs::path m_tmp = m_root / "tmp";
    fs::path m_cache = m_root / "cache";
    fs::path m_app = m_root / "app";
    fs::path m_log = m_root / "log";
    ScopedEnv m_path{"PATH", m_bin.string()};
    ScopedEnv m_tmpdir{"TMPDIR", m_tmp.string()};
    ScopedEnv m_xdg_cache{"XDG_CACHE_HOME", m_cache.string()};
    ScopedEnv m_install_log{"INSTALL_LOG", m_log.string()};
};

// The path the tools are handed: the sealed copy of the package, held open by this process.
std::string sealed_path_pattern() {
    return "/proc/" + std::to_string(::getpid()) + "/fd/[0-9]+";
}

// The package path the tools received (the last argument of the first privileged or package-tool
// call that names a package).
fs::path package_path_of(const std::vector<Invocation>& calls) {
    for (const auto& call : calls) {
        const std::string& last = call.back();
        if (last.starts_with("/proc/") || last.ends_with("/package.deb") ||
            last.ends_with("/package.rpm")) {
            return last;
        }
    }
    return {};
}

TEST_F(InstallPackageTool, FallbackChainStepByStep) {
    // One row of the fallback table: the tools present, how they behave, and the exact calls,
    // input and error expected.
    struct Case {
        std::string name;
        std::vector<std::string> tools;
        std::vector<std::pair<std::string, std::string>> env;
        // "F" stands for the package file's path.
        std::vector<Invocation> calls;
        std::optional<std::string> sudo_stdin;
        std::string error;  // empty: installed
    };
    const Invocation zenity(std::begin(kZenity), std::end(kZenity));
    const Invocation kdialog(std::begin(kKdialog), std::end(kKdialog));
    // With all four present, the calls show the order of preference: pkexec, then zenity, then
    // kdialog, then sudo.
    const std::vector<std::string> all = {"pkexec", "zenity", "kdialog", "sudo"};
    // A dpkg entry of its own means the tool really ran; as an argument it was merely asked for.
    // With a wrong password, sudo -S is logged without a dpkg entry after it, then plain sudo runs
    // dpkg. Once zenity gives a password kdialog is not asked. The typed " \t s3cret pass\n" loses
    // its outer blanks but keeps the inner one, so sudo reads "s3cret pass\n".
    const std::vector<Case> cases = {
        {"pkexec succeeds",
         all,
         {},
         {{"pkexec", "dpkg", "-i", "F"}, {"dpkg", "-i", "F"}},
         std::nullopt,
         ""},
        {"pkexec refused, zenity password, sudo -S",
         all,
         {{"INSTALL_EXIT_pkexec", "126"},
          {"INSTALL_PROMPT_OUTPUT", " \t s3cret pass\n"},
          {"INSTALL_SUDO_PASSWORD", "s3cret pass"}},
         {{"pkexec", "dpkg", "-i", "F"},
          zenity,
          {"sudo", "-S", "dpkg", "-i", "F"},
          {"dpkg", "-i", "F"}},
         "s3cret pass\n",
         ""},
        {"pkexec and zenity absent, kdialog password",
         {"kdialog", "sudo"},
         {{"INSTALL_PROMPT_OUTPUT", "s3cret-kd\n"}, {"INSTALL_SUDO_PASSWORD", "s3cret-kd"}},
         {kdialog, {"sudo", "-S", "dpkg", "-i", "F"}, {"dpkg", "-i", "F"}},
         "s3cret-kd\n",
         ""},
        {"zenity cancelled, kdialog password",
         all,
         {{"INSTALL_EXIT_pkexec", "126"},
          {"INSTALL_EXIT_zenity", "1"},
          {"INSTALL_PROMPT_OUTPUT", "s3cret"},
          {"INSTALL_SUDO_PASSWORD", "s3cret"}},
         {{"pkexec", "dpkg", "-i", "F"},
          zenity,
          kdialog,
          {"sudo", "-S", "dpkg", "-i", "F"},
          {"dpkg", "-i", "F"}},
         "s3cret\n",
         ""},
        {"invalid UTF-8 in the password is replaced",
         {"zenity", "sudo"},
         {{"INSTALL_PROMPT_OUTPUT", "s3cret\xff\n"},
          {"INSTALL_SUDO_PASSWORD", "s3cret\xEF\xBF\xBD"}},
         {zenity, {"sudo", "-S", "dpkg", "-i", "F"}, {"dpkg", "-i", "F"}},
         "s3cret\xEF\xBF\xBD\n",
         ""},
        {"no password: plain sudo",
         all,
         {{"INSTALL_EXIT_pkexec", "126"},
          {"INSTALL_EXIT_zenity", "1"},
          {"INSTALL_EXIT_kdialog", "1"}},
         {{"pkexec", "dpkg", "-i", "F"},
          zenity,
          kdialog,
          {"sudo", "dpkg", "-i", "F"},
          {"dpkg", "-i", "F"}},
         std::nullopt,
         ""},
        {"wrong password: plain sudo after sudo -S",
         {"zenity", "sudo"},
         {{"INSTALL_PROMPT_OUTPUT", "s3cret-wrong"}, {"INSTALL_SUDO_PASSWORD", "s3cret-right"}},
         {zenity,
          {"sudo", "-S", "dpkg", "-i", "F"},
          {"sudo", "dpkg", "-i", "F"},
          {"dpkg", "-i", "F"}},
         "s3cret-wrong\n",
         ""},
        {"everything refused",
         all,
         {{"INSTALL_EXIT_pkexec", "126"},
          {"INSTALL_EXIT_zenity", "1"},
          {"INSTALL_EXIT_kdialog", "1"},
          {"INSTALL_EXIT_sudo", "1"}},
         {{"pkexec", "dpkg", "-i", "F"}, zenity, kdialog, {"sudo", "dpkg", "-i", "F"}},
         std::nullopt,
         "Failed to install package"},
        {"the package tool fails on every route",
         all,
         {{"INSTALL_EXIT_dpkg", "1"},
          {"INSTALL_PROMPT_OUTPUT", "s3cret"},
          {"INSTALL_SUDO_PASSWORD", "s3cret"}},
         {{"pkexec", "dpkg", "-i", "F"},
          {"dpkg", "-i", "F"},
          zenity,
          {"sudo", "-S", "dpkg", "-i", "F"},
          {"dpkg", "-i", "F"},
          {"sudo", "dpkg", "-i", "F"},
          {"dpkg", "-i", "F"}},
         "s3cret\n",
         "Failed to install package"},
        // When nothing can install with administrator rights, the text says what is missing.
        {"no privilege tool at all",
         {},
         {},
         {},
         std::nullopt,
         "no way to ask for the administrator password: pkexec, zenity, kdialog and sudo are "
         "not installed"},
        {"pkexec without the authorization service, and nothing else",
         {"pkexec"},
         {{"INSTALL_EXIT_pkexec", "127"},
          {"INSTALL_STDERR_pkexec",
           "Error getting authority: Error initializing authority: Could not connect: No such "
           "file or directory"}},
         {{"pkexec", "dpkg", "-i", "F"}},
         std::nullopt,
         "no way to ask for the administrator password: pkexec could not reach the "
         "authorization service, and zenity, kdialog and sudo are not installed"},
        {"pkexec not authorized, the prompt cancelled, no sudo",
         {"pkexec", "zenity"},
         {{"INSTALL_EXIT_pkexec", "127"},
          {"INSTALL_STDERR_pkexec",
           "Error executing command as another user: Not authorized\n\nThis incident has been "
           "reported."},
          {"INSTALL_EXIT_zenity", "1"}},
         {{"pkexec", "dpkg", "-i", "F"}, zenity},
         std::nullopt,
         "no administrator password could be used: pkexec was not authorized (no "
         "authentication agent answered, or the system's policy refused), zenity gave no "
         "password, and kdialog and sudo are not installed"},
        {"a password but no sudo to use it",
         {"zenity"},
         {{"INSTALL_PROMPT_OUTPUT", "s3cret"}},
         {zenity},
         std::nullopt,
         "no administrator password could be used: pkexec and sudo are not installed"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tools linked for the previous case would otherwise still be found, and a case that
        // expects pkexec to be absent would run it.
        fs::remove_all(m_bin);
        fs::create_directories(m_bin);
        // The checks below read these files as the record of this case alone. A sudo-stdin file
        // left by an earlier case would fail the cases that expect none.
        for (const auto& p : {m_log, fs::path(m_log.string() + ".sudo-stdin"),
                              fs::path(m_log.string() + ".dpkg-package")}) {
            fs::remove(p);
        }
        install_tools(c.tools);
        // The overrides are held until the end of the loop body, so they cover the install call
        // and do not reach into the next case.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(name, value));

        auto installed = install(kDebPackage);
        if (c.error.empty()) {
            EXPECT_TRUE(installed) << installed.error().message;
        } else {
            // Has to be an ASSERT: reading error() from a successful result is not allowed, so the
            // test stops here instead.
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message, c.error);
        }

        const auto calls = invocations();
        const fs::path file = package_path_of(calls);
        std::vector<Invocation> expected = c.calls;
        // The descriptor number is known only after the run, so the placeholder is filled in from
        // the log. All calls of a case must then carry the same path. If no path was found, the
        // placeholder becomes an empty string and the comparison shows the difference.
        for (auto& call : expected)
            std::replace(call.begin(), call.end(), std::string("F"), file.string());
        EXPECT_EQ(calls, expected);
        // Looks at the first word only. When everything is refused, dpkg still appears as an
        // argument of pkexec and sudo, but it did not run and there is no copy of what it read.
        const bool tool_ran = std::any_of(calls.begin(), calls.end(), [](const Invocation& call) {
            return call.front() == "dpkg";
        });
        if (tool_ran) {
            EXPECT_THAT(file.string(), ::testing::MatchesRegex(sealed_path_pattern()));
            EXPECT_EQ(read_file(m_log.string() + ".dpkg-package"), kDebPackage);
        }
        const fs::path stdin_file = m_log.string() + ".sudo-stdin";
        if (c.sudo_stdin) {
            EXPECT_EQ(read_file(stdin_file), *c.sudo_stdin);
        } else {
            EXPECT_FALSE(fs::exists(stdin_file));
        }
        // Every password in the table contains "s3cret"; none travels in an argument list.
        for (const auto& call : calls) {
            for (const auto& arg : call) EXPECT_THAT(arg, ::testing::Not(HasSubstr("s3cret")));
        }
        // The package and its directory are gone whatever the outcome.
        EXPECT_THAT(list_tree(m_tmp), ::testing::IsEmpty());
        EXPECT_THAT(list_tree(m_cache), ::testing::IsEmpty());
    }
}

TEST_F(InstallPackageTool, RpmGoesThroughRpmUpgrade) {
    // With no prompt program linked there is no password to pass on, so after pkexec's refusal the
    // chain goes straight to sudo without -S.
    install_tools({"pkexec", "sudo"});
    ScopedEnv refuse("INSTALL_EXIT_pkexec", "126");
    auto installed = install(kRpmPackage, "rpm");
    ASSERT_TRUE(installed) << installed.error().message;
    const auto calls = invocations();
    const std::string file = package_path_of(calls).string();
    EXPECT_THAT(file, ::testing::MatchesRegex(sealed_path_pattern()));
    // The same path in all three calls shows that the fallback reuses the one sealed copy.
    const std::vector<Invocation> expected = {
        {"pkexec", "rpm", "-U", file}, {"sudo", "rpm", "-U", file}, {"rpm", "-U", file}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(read_file(m_log.string() + ".rpm-package"), kRpmPackage);
    EXPECT_THAT(list_tree(m_tmp), ::testing::IsEmpty());
}

TEST_F(InstallPackageTool, PackageOfTheWrongFormatIsRefusedBeforeAnythingHappens) {
    // The tools are all available, so a refusal comes from the format check and not from a missing
    // way to install.
    install_tools({"pkexec", "sudo", "zenity"});
    struct Case {
        std::string name;
        std::string kind;
        std::string package;
    };
    // The first 20 bytes of the Debian package end inside the member name, at "debian-binar": 8
    // bytes of archive magic plus 12 of the 13 letters. The RPM case keeps the right magic and is
    // one byte too short for the length check.
    const std::vector<Case> cases = {
        {"RPM delivered to a Debian build", "deb", kRpmPackage},
        {"Debian package delivered to an RPM build", "rpm", kDebPackage},
        {"Debian magic cut short", "deb", kDebPackage.substr(0, 20)},
        {"plain ar archive", "deb", "!<arch>\ncontrol.tar   " + std::string(100, 'x')},
        {"RPM lead shorter than 97 bytes", "rpm", kRpmPackage.substr(0, 96)},
        {"empty", "deb", ""},
    };
    for (const auto& c : cases) {
        auto installed = install(c.package, c.kind);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().message, "invalid updater binary format") << c.name;
    }
    // The log is not cleared between the cases, so this one check covers them all: neither a
    // prompt nor a package tool was started.
    EXPECT_FALSE(fs::exists(m_log));
    EXPECT_THAT(list_tree(m_tmp), ::testing::IsEmpty());
}

// The package tools read the package from memory: no temporary place is needed, and nothing is
// written to any of them.
TEST_F(InstallPackageTool, NeedsNoPlaceOnDisk) {
    install_tools({"pkexec"});
    // As TMPDIR this makes any attempt to create a file below it fail, since a regular file cannot
    // hold entries. The cache and the target's directory do not exist either.
    const fs::path regular_file = m_root / "not-a-directory";
    write_file(regular_file, "x");
    ScopedEnv tmpdir("TMPDIR", regular_file.string());
    ScopedEnv cache("XDG_CACHE_HOME", (m_root / "missing").string());
    // The first pair sets the element type, a C string with a std::string, so kind is a plain
    // pointer inside the loop.
    for (const auto& [kind, package] : {std::pair{"deb", kDebPackage}, {"rpm", kRpmPackage}}) {
        SCOPED_TRACE(kind);
        auto installed = install_update(
            to_bytes(package),
            InstallTarget{kind, m_root / "missing" / "rururav-bridge", std::string(kRelease)});
        ASSERT_TRUE(installed) << installed.error().message;
        // One side is made a std::string so that the text is compared and not two pointers.
        EXPECT_EQ(read_file(m_log.string() + "." + (kind == std::string("deb") ? "dpkg" : "rpm") +
                            "-package"),
                  package);
    }
    EXPECT_THAT(list_tree(m_cache), ::testing::IsEmpty());
    EXPECT_THAT(list_tree(m_app), ::testing::IsEmpty());
    EXPECT_THAT(list_tree(m_tmp), ::testing::IsEmpty());
}

// What another program of the user does while the password prompt is open (put other bytes in
// the place of the package handed to pkexec or sudo, by writing into it or renaming a file over
// it) changes nothing: the package tool reads exactly the package that was verified, on every
// route of the password chain.
TEST_F(InstallPackageTool, PackageSwappedDuringThePromptIsNotWhatGetsInstalled) {
    // A route through the password chain, with the tools expected to attempt the swap on it.
    struct Route {
        std::string name;
        std::vector<std::string> tools;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> swappers;  // the privileged calls, in order
    };
    const std::vector<Route> routes = {
        {"pkexec", {"pkexec"}, {}, {"pkexec"}},
        {"pkexec refused, zenity password, sudo -S",
         {"pkexec", "zenity", "sudo"},
         {{"INSTALL_EXIT_pkexec", "126"},
          {"INSTALL_PROMPT_OUTPUT", "s3cret"},
          {"INSTALL_SUDO_PASSWORD", "s3cret"}},
         {"pkexec", "sudo"}},
        {"no password: plain sudo",
         {"pkexec", "zenity", "sudo"},
         {{"INSTALL_EXIT_pkexec", "126"}, {"INSTALL_EXIT_zenity", "1"}},
         {"pkexec", "sudo"}},
    };
    const fs::path swap = m_root / "other-package";
    for (const auto& route : routes) {
        // Both formats take each route, because deb and rpm packages are read by different tools.
        for (const auto& [kind, package] : {std::pair{"deb", kDebPackage}, {"rpm", kRpmPackage}}) {
            SCOPED_TRACE(route.name + ", " + kind);
            fs::remove_all(m_bin);
            fs::create_directories(m_bin);
            install_tools(route.tools);
            const std::string copied =
                m_log.string() + "." + (kind == std::string("deb") ? "dpkg" : "rpm") + "-package";
            // Stale files would mislead here: an old copy could pass for the bytes read in this
            // run, and old swap lines would lengthen the list of attempts.
            for (const auto& p : {m_log, fs::path(copied), fs::path(m_log.string() + ".swaps")})
                fs::remove(p);
            // Another package of the same kind, as a program of the user would choose it.
            std::string other = package;
            // Length and header stay the same and just the last 20 bytes differ, so the swapped
            // package looks valid and a comparison of the contents gives it away. For the Debian
            // package that leaves the first 308 of 328 bytes equal.
            other.replace(other.size() - 20, 20, std::string(20, '!'));
            write_file(swap, other);
            ScopedEnv swap_with("INSTALL_SWAP_WITH", swap.string());
            std::vector<std::unique_ptr<ScopedEnv>> env;
            for (const auto& [name, value] : route.env)
                env.push_back(std::make_unique<ScopedEnv>(name, value));

            auto installed = install(package, kind);
            ASSERT_TRUE(installed) << installed.error().message;
            // Every privileged call was tried on; the tool still read the verified bytes.
            std::vector<std::string> swappers;
            std::istringstream swaps(read_file(m_log.string() + ".swaps"));
            // A swap line starts with the name of the tool that made the attempt; what follows the
            // first space is not needed here.
            for (std::string line; std::getline(swaps, line);)
                swappers.push_back(line.substr(0, line.find(' ')));
            // Without this check the test could pass for the wrong reason: if no swap was tried,
            // the right bytes in the copy would prove nothing. A pkexec that refuses with 126
            // still has to appear, as it had the path in hand.
            EXPECT_EQ(swappers, route.swappers);
            EXPECT_EQ(read_file(copied), package);
            EXPECT_THAT(list_tree(m_tmp), ::testing::IsEmpty());
        }
    }
}

// The signature is checked before anything touches the disk or runs.
TEST_F(InstallPackageTool, VerifyAndInstallChecksTheSignatureFirst) {
    install_tools({"pkexec"});
    // Kept outside m_tmp, so the key and the signed file do not spoil the check that the temporary
    // directory stays empty.
    const fs::path keys = m_root / "keys";
    fs::create_directories(keys);
    const auto key = make_minisign_key(keys, "release");
    write_file(keys / "package.deb", kDebPackage);
    // The updater takes both the signature and the public key as base64 of the whole minisign
    // text, so each is encoded once more here.
    const std::string signature =
        sodium::base64_encode(to_bytes(minisign_sign(key, keys / "package.deb", false)));
    const std::string pubkey = sodium::base64_encode(to_bytes(read_file(key.public_key)));
    const InstallTarget target{"deb", m_app / "rururav-bridge", std::string(kRelease)};

    std::string tampered = kDebPackage;
    // Flips one bit of the last byte, turning 0x5a into 0x7a. The header is untouched, so the
    // format check would still accept the package and the signature has to catch it.
    tampered.back() ^= 0x20;
    auto refused = verify_and_install(to_bytes(tampered), signature, pubkey, target);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("does not match its signature"));
    EXPECT_FALSE(fs::exists(m_log));
    EXPECT_THAT(list_tree(m_tmp), ::testing::IsEmpty());

    // The same signature, key and target now succeed, so the refusal above was due to the changed
    // byte and not to a bad setup.
    auto installed = verify_and_install(to_bytes(kDebPackage), signature, pubkey, target);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(m_log.string() + ".dpkg-package"), kDebPackage);
}

// The version the package itself declares, read by its own package tool without privileges, must be
// the offered release's; otherwise (an older release's package under a newer manifest: a
// rollback) nothing is installed and no privileged tool runs.
TEST_F(InstallPackageTool, DeclaredVersionMustBeTheOfferedRelease) {
    struct Case {
        std::string name;
        std::string kind;
        std::string release;
        std::vector<std::pair<std::string, std::string>> env;
        std::string error;  // empty: installed
    };
    const std::string not_installed = "; it was not installed";
    // The release is first put into the packaging's own spelling and then compared as text, not by
    // order, so a newer version is refused like an older one. For 1.4.0-beta.1+7 an RPM must
    // declare 1.4.0~beta.1^7. A Debian package declaring 1.4.0-beta.1 is refused although the
    // message shows the same text twice, because there the hyphen starts a revision.
    const std::vector<Case> cases = {
        {"Debian package of an older release",
         "deb",
         "1.3.3",
         {{"INSTALL_DECLARED_VERSION", "1.3.2"}},
         "the package is version 1.3.2, not the offered release 1.3.3" + not_installed},
        {"RPM package of an older release",
         "rpm",
         "1.3.3",
         {{"INSTALL_DECLARED_VERSION", "1.3.2"}},
         "the package is version 1.3.2, not the offered release 1.3.3" + not_installed},
        {"Debian package of a newer release than offered",
         "deb",
         "1.3.3",
         {{"INSTALL_DECLARED_VERSION", "1.4.0"}},
         "the package is version 1.4.0, not the offered release 1.3.3" + not_installed},
        {"Debian revision or epoch is another version",
         "deb",
         "1.3.3",
         {{"INSTALL_DECLARED_VERSION", "1:1.3.3"}},
         "the package is version 1:1.3.3, not the offered release 1.3.3" + not_installed},
        {"no version declared",
         "deb",
         "1.3.3",
         {{"INSTALL_DECLARED_VERSION", ""}},
         "the package is version (none), not the offered release 1.3.3" + not_installed},
        {"the package tool cannot read the package",
         "rpm",
         "1.3.3",
         {{"INSTALL_EXIT_query", "1"}},
         "cannot read the version of the package: query failed"},
        {"Debian pre-release",
         "deb",
         "1.4.0-beta.1",
         {{"INSTALL_DECLARED_VERSION", "1.4.0~beta.1"}},
         ""},
        {"RPM pre-release with build metadata",
         "rpm",
         "1.4.0-beta.1+7",
         {{"INSTALL_DECLARED_VERSION", "1.4.0~beta.1^7"}},
         ""},
        {"Debian pre-release declared the semantic way",
         "deb",
         "1.4.0-beta.1",
         {{"INSTALL_DECLARED_VERSION", "1.4.0-beta.1"}},
         "the package is version 1.4.0-beta.1, not the offered release 1.4.0-beta.1" +
             not_installed},
    };
    install_tools({"pkexec", "sudo", "zenity"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of queries is counted per case, and the missing log is the proof of refusal,
        // so both files have to start out absent.
        for (const auto& p : {m_log, fs::path(m_log.string() + ".queries")}) fs::remove(p);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        const std::string& package = c.kind == "deb" ? kDebPackage : kRpmPackage;
        // Called directly because the fixture's install() fixes the release, which varies here.
        auto installed = install_update(to_bytes(package),
                                        InstallTarget{c.kind, m_app / "rururav-bridge", c.release});

        // One query, naming the very file that would be installed.
        const std::string queries = read_file(m_log.string() + ".queries");
        std::vector<std::string> query;
        // Splits the first query line at its tabs. If nothing was asked, the list stays empty and
        // the size checks below stop the test before any element is read.
        std::istringstream fields(queries.substr(0, queries.find('\n')));
        for (std::string field; std::getline(fields, field, '\t');) query.push_back(field);
        EXPECT_EQ(std::count(queries.begin(), queries.end(), '\n'), 1) << queries;
        std::string file;
        if (c.kind == "deb") {
            // dpkg-deb takes the file before the field name, so the path is the third of four
            // words. The size has to be asserted before the words are indexed.
            ASSERT_EQ(query.size(), 4U) << queries;
            EXPECT_EQ((std::vector<std::string>{query[0], query[1], query[3]}),
                      (std::vector<std::string>{"dpkg-deb", "--field", "Version"}));
            file = query[2];
        } else {
            // For rpm the path comes last, after four fixed words.
            ASSERT_EQ(query.size(), 5U) << queries;
            EXPECT_EQ((std::vector<std::string>(query.begin(), query.begin() + 4)),
                      (std::vector<std::string>{"rpm", "-qp", "--queryformat", "%{VERSION}"}));
            file = query[4];
        }
        EXPECT_THAT(file, ::testing::MatchesRegex(sealed_path_pattern()));
        if (c.error.empty()) {
            ASSERT_TRUE(installed) << installed.error().message;
            // Equal paths mean the same descriptor of this process, so the version was read from
            // the very copy that is installed, with no second copy between check and use.
            EXPECT_EQ(package_path_of(invocations()).string(), file);
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message, c.error);
            // Prompts write to this log as well, so its absence also means the user was not asked
            // for a password.
            EXPECT_FALSE(fs::exists(m_log)) << "nothing privileged may run";
        }
        EXPECT_THAT(list_tree(m_tmp), ::testing::IsEmpty());
    }

    // Without a release version there is nothing to check the package against.
    auto unchecked =
        install_update(to_bytes(kDebPackage), InstallTarget{"deb", m_app / "rururav-bridge", ""});
    // An empty release is refused outright and not treated as matching whatever the package
    // declares.
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().message, "no release version to check the package against");
}

// pkexec's failures as its own texts report them (polkit 122), and its other outcomes.
TEST(PkexecFailureText, NamesWhatIsMissing) {
    // Builds a raw wait status, where the exit code sits in the second byte: 127 becomes 32512. A
    // bare signal number, as in the SIGKILL case, means the process was killed by that signal.
    const auto exited = [](int code) { return code << 8; };
    // Status 127 covers several failures, so the error text decides between them; unknown text is
    // quoted without its trailing newlines, and with no text the status itself is named. Status
    // 126 is reported as a dismissed dialog. Other exit codes are put down to the command pkexec
    // ran, so its own error output is not repeated.
    const struct {
        int status;
        std::string_view err;
        std::string_view text;
    } cases[] = {
        {exited(127),
         "Error getting authority: Error initializing authority: Could not connect: No such file "
         "or directory\n",
         "pkexec could not reach the authorization service"},
        {exited(127),
         "Error getting authority: Error initializing authority: Error calling StartServiceByName "
         "for org.freedesktop.PolicyKit1: Unit polkit.service not found.\n",
         "pkexec could not reach the authorization service"},
        {exited(127), "Error executing command as another user: No authentication agent found.\n",
         "pkexec found no authentication agent to ask for the password"},
        {exited(127),
         "Error executing command as another user: Not authorized\n\nThis incident has been "
         "reported.\n",
         "pkexec was not authorized (no authentication agent answered, or the system's policy "
         "refused)"},
        {exited(127), "pkexec must be setuid root\n", "pkexec is installed without its setuid bit"},
        {exited(127), "something else\n\n", "pkexec failed: something else"},
        {exited(127), "", "pkexec failed with status 127"},
        {exited(126), "", "the pkexec password dialog was dismissed"},
        {exited(1), "dpkg: error\n", "pkexec ran dpkg -i, which ended with status 1"},
        {SIGKILL, "", "pkexec was ended by signal 9"},
    };
    for (const auto& c : cases) {
        // Many cases share status 127, so the error text is the better label for a failure.
        SCOPED_TRACE(c.err);
        EXPECT_EQ(detail::pkexec_failure_text(c.status, c.err, "dpkg -i"), c.text);
    }
}

TEST(PackageVersionText, AsPackagingWritesIt) {
    struct Case {
        const char* kind;
        const char* version;
        const char* text;
    };
    // Only the first hyphen turns into a tilde: 1.0.0-rc-1+b.2 becomes 1.0.0~rc-1^b.2, with the
    // hyphen inside rc-1 kept. The plus sign changes to a caret for rpm but stays for deb. Kinds
    // other than these two get the version back unchanged.
    for (const Case& c : {Case{"deb", "1.3.3", "1.3.3"}, Case{"rpm", "1.3.3", "1.3.3"},
                          Case{"deb", "1.4.0-beta.1", "1.4.0~beta.1"},
                          Case{"rpm", "1.4.0-beta.1", "1.4.0~beta.1"},
                          Case{"deb", "1.3.2+8", "1.3.2+8"}, Case{"rpm", "1.3.2+8", "1.3.2^8"},
                          Case{"rpm", "1.0.0-rc-1+b.2", "1.0.0~rc-1^b.2"},
                          Case{"appimage", "1.4.0-beta.1+7", "1.4.0-beta.1+7"},
                          Case{"unknown", "1.3.3", "1.3.3"}}) {
        EXPECT_EQ(detail::package_version_text(c.kind, c.version), c.text)
            << c.kind << " " << c.version;
    }
}

TEST_F(InstallPackageTool, UnknownKindNameIsAnError) {
    // The package itself is a valid Debian one and no tools are linked, so the error has to come
    // from the kind name.
    auto installed = install(kDebPackage, "snap");
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().message, HasSubstr("unknown package kind"));
}

}  // namespace
}  // namespace rururav::updater::test
