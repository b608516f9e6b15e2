/*
 * Checks how the daemon chooses its data directory and whether that choice counts as portable, at
 * two levels. A table of cases feeds resolve_data_home a made-up environment, executable path and
 * set of files, so no case depends on the machine running it. A second test covers the two errors
 * that --portable can end in. The last one starts the real binary twice in one temporary folder,
 * and its second run depends on cleaning up what the first left behind.
 */
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/data_home.h"
#include "testkit/process_runner.h"
#include "testkit/temp_dir.h"

namespace mirantel::daemon {
namespace {

namespace fs = std::filesystem;

struct FakeWorld {
    FakeWorld(std::map<std::string, std::string> e = {}, std::optional<std::string> x = "/opt/mt/bin/miranteld",
              std::set<std::string> f = {})
        : env(std::move(e)), exe(std::move(x)), files(std::move(f)) {}

    std::map<std::string, std::string> env;
    std::optional<std::string> exe;   // nullopt: cannot be found
    std::set<std::string> files;

    // Each callback captures its own copy of the data, so the result stays usable after the
    // FakeWorld changes or goes away.
    HomeEnvironment environment() const {
        return HomeEnvironment{
            [env = env](const char* name) -> std::optional<std::string> {
                auto it = env.find(name);
                // An unset variable gives nullopt while one set to "" gives an empty string; the
                // table has cases for both.
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            [exe = exe]() -> platform::Result<std::string> {
                // The text reappears at the end of the --portable error checked further down, so
                // the two must change together.
                if (!exe) return platform::Error{2, "No such file or directory"};
                return *exe;
            },
            [files = files](const std::string& path) { return files.count(path) == 1; },
        };
    }
};

// One row of the table: label, options and world are the input, path and portable the expected
// result.
struct HomeCase {
    const char* label;
    std::optional<std::string> home_option;
    bool portable_option;
    FakeWorld world;
    std::string path;
    bool portable;
};

// Several rows set a lower-ranked source as well, so a pass shows which rule won and not merely
// that one matched. With LOCALAPPDATA=/l and a key file beside the executable, the expected home
// is /opt/mt/bin; with the key one directory higher it is /l/miranteld. Blank, empty or non-UTF-8
// values fall through to the next rule, but an accepted value is kept byte for byte, trailing
// space included.
TEST(DataHome, FirstMatchingRuleDecides) {
    const std::vector<HomeCase> cases = {
        {"--home wins over --portable", "D", true, {}, "D", false},
        {"--home unchanged and relative", "rel/ home ", false, {{{"MIRANTEL_HOME", "/m"}}}, "rel/ home ", false},
        {"--portable uses the executable's directory", std::nullopt, true, {{{"MIRANTEL_HOME", "/m"}}}, "/opt/mt/bin", true},
        {"MIRANTEL_HOME", std::nullopt, false, {{{"MIRANTEL_HOME", "/m"}, {"LOCALAPPDATA", "/l"}}}, "/m", false},
        {"MIRANTEL_HOME keeps a trailing space", std::nullopt, false, {{{"MIRANTEL_HOME", "/m "}}}, "/m ", false},
        {"MIRANTEL_HOME of spaces is ignored", std::nullopt, false, {{{"MIRANTEL_HOME", "  \t "}, {"LOCALAPPDATA", "/l"}}}, "/l/miranteld", false},
        {"MIRANTEL_HOME empty is ignored", std::nullopt, false, {{{"MIRANTEL_HOME", ""}, {"LOCALAPPDATA", "/l"}}}, "/l/miranteld", false},
        {"MIRANTEL_HOME not UTF-8 is ignored", std::nullopt, false, {{{"MIRANTEL_HOME", "/m\xff"}, {"LOCALAPPDATA", "/l"}}}, "/l/miranteld", false},
        {"miranteld.key next to the executable", std::nullopt, false,
         {{{"LOCALAPPDATA", "/l"}}, "/opt/mt/bin/miranteld", {"/opt/mt/bin/miranteld.key"}}, "/opt/mt/bin", true},
        {"miranteld.toml next to the executable", std::nullopt, false,
         {{{"LOCALAPPDATA", "/l"}}, "/opt/mt/bin/miranteld", {"/opt/mt/bin/miranteld.toml"}}, "/opt/mt/bin", true},
        {"config.json next to the executable", std::nullopt, false,
         {{}, "/opt/mt/bin/miranteld", {"/opt/mt/bin/config.json"}}, "/opt/mt/bin", true},
        {"a marker elsewhere does not count", std::nullopt, false,
         {{{"LOCALAPPDATA", "/l"}}, "/opt/mt/bin/miranteld", {"/opt/mt/miranteld.key"}}, "/l/miranteld", false},
        {"executable not found: markers skipped silently", std::nullopt, false,
         {{{"LOCALAPPDATA", "/l"}}, std::nullopt, {"/opt/mt/bin/miranteld.key"}}, "/l/miranteld", false},
        {"LOCALAPPDATA first", std::nullopt, false, {{{"LOCALAPPDATA", "/l/"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}}, "/l/miranteld", false},
        {"absolute XDG_DATA_HOME", std::nullopt, false, {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}}, "/x/miranteld", false},
        {"relative XDG_DATA_HOME is ignored", std::nullopt, false, {{{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}}, "/h/.local/share/miranteld", false},
        {"HOME", std::nullopt, false, {{{"HOME", "/h"}}}, "/h/.local/share/miranteld", false},
        {"nothing: the working directory", std::nullopt, false, {}, "miranteld-data", false},
    };
    for (const HomeCase& c : cases) {
        SCOPED_TRACE(c.label);
        CommandLineOptions options;
        options.home = c.home_option;
        options.portable = c.portable_option;
        auto home = resolve_data_home(options, c.world.environment());
        // The assertion guards the dereferences below; a row that fails here ends the loop, while
        // a wrong path or flag lets later rows run.
        ASSERT_TRUE(home) << home.error().text;
        EXPECT_EQ(home->path, c.path);
        EXPECT_EQ(home->portable, c.portable);
    }
}

// An explicit --portable must not fall back to another directory. The table's row without an
// executable path, where the option is off, quietly moves on to LOCALAPPDATA instead.
TEST(DataHome, PortableWithoutAnExecutablePathFails) {
    CommandLineOptions options;
    options.portable = true;
    FakeWorld lost;
    lost.exe = std::nullopt;
    auto home = resolve_data_home(options, lost.environment());
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().text, "--portable failed to locate executable path: No such file or directory");

    // Here the lookup succeeds, but "/" has no directory above it to use, which gives a different
    // error.
    FakeWorld at_root;
    at_root.exe = "/";
    home = resolve_data_home(options, at_root.environment());
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().text, "--portable executable path has no parent directory");
}

// The real binary, copied into a temporary folder so that markers can sit next to it. The
// process is stopped as soon as it reports SERVER_START; what it created shows which home it used.
class PortableProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // copy_file does not create directories, so bin has to exist first.
        fs::create_directories(dir.file("bin"));
        fs::copy_file(MIRANTELD_PATH, exe());
        fs::create_directories(dir.file("local"));
    }
    std::string exe() const { return dir.file("bin/miranteld"); }

    // Runs the copy until the server is up, then stops it with SIGTERM.
    test::RunResult run_until_logging(const std::string& log_file) {
        test::RunOptions options;
        options.cwd = dir.path();
        // MIRANTEL_HOME outranks LOCALAPPDATA, so a value inherited from the caller's shell would
        // send the data elsewhere. XDG_DATA_HOME and HOME need no entry because LOCALAPPDATA comes
        // before both.
        options.env = {{"MIRANTEL_HOME", std::nullopt}, {"LOCALAPPDATA", dir.file("local")}};
        test::Child child({"--advertise-lan", "off", "--health-bind", "off", "--listen-tcp", "off",
                           "--listen-udp", "127.0.0.1:0"},
                          options, exe());
        // ASSERT_TRUE cannot be used in a function that returns a value; with EXPECT_TRUE a failed
        // wait still reaches the signal and finish below.
        EXPECT_TRUE(child.wait_for_err("SERVER_START")) << child.err_so_far();
        EXPECT_TRUE(fs::exists(log_file)) << child.err_so_far();
        child.signal(SIGTERM);
        return child.finish();
    }

    test::TempDir dir;
};

TEST_F(PortableProcess, MarkerNextToTheExecutableSelectsPortableAndItsRemovalPerUser) {
    // An empty file is enough: the marker counts by its presence.
    dir.write("bin/miranteld.toml", "");
    auto portable = run_until_logging(dir.file("bin/logs/server.jsonl"));
    EXPECT_EQ(portable.exit_status, 0) << portable.err;
    EXPECT_TRUE(fs::exists(dir.file("bin/config.json")));
    EXPECT_TRUE(fs::exists(dir.file("bin/miranteld.key")));
    EXPECT_FALSE(fs::exists(dir.file("local/miranteld")));

    // The first run created config.json and miranteld.key, and each is a marker in its own right.
    // Removing just the .toml would leave the second run portable.
    for (const char* name : {"miranteld.toml", "config.json", "miranteld.key"}) fs::remove(dir.file("bin") + "/" + name);
    auto per_user = run_until_logging(dir.file("local/miranteld/logs/server.jsonl"));
    EXPECT_EQ(per_user.exit_status, 0) << per_user.err;
    EXPECT_TRUE(fs::exists(dir.file("local/miranteld/config.json")));
    EXPECT_TRUE(fs::exists(dir.file("local/miranteld/miranteld.key")));
    // The check is on config.json, deleted above, because bin/logs is still there from the first
    // run.
    EXPECT_FALSE(fs::exists(dir.file("bin/config.json")));
}

}  // namespace
}  // namespace mirantel::daemon
