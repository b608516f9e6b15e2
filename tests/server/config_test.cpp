/*
 * Writes config files into a temporary directory, runs the loaders on them and compares the
 * resulting settings or the error text. load_config demands an existing file,
 * load_config_if_present answers a missing one with defaults, and load_or_create_config writes the
 * default file first. The reader's rules are tested through load_config alone, and the other tests
 * cover what the three do about the file itself. Error texts are compared word for word, except
 * where the system supplies the ending, so rewording a message means changing it here as well.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/config.h"
#include "testkit/temp_dir.h"

namespace mirantel {
namespace {

namespace fs = std::filesystem;

// Ends every "unknown config key" message. A new key has to be added here in the same place as in
// the loader's list, since the whole text is compared.
const std::string allowed_keys =
    " (allowed keys: port, udp_port, tcp_port, health_port, bind_ip, name, advertise_lan, log_level, log_file, "
    "public_address)";

// Builds an expected result from the defaults, so a row names only the fields its input sets. It
// takes a plain function pointer, which is enough because the lambdas capture nothing.
FileConfig with(void (*change)(FileConfig&)) {
    FileConfig c;
    change(c);
    return c;
}

struct ReaderCase {
    const char* label;
    std::string content;
    // Offsets count bytes from zero: in {"port": 04433} the brace, the quoted key, the colon and
    // the space fill 0 to 8, so the number is reported at 9. A std::string is needed because one
    // message contains a NUL byte, which would cut a C string short.
    std::string error;                 // reader message; empty = must succeed
    // Left out by rows whose input should change nothing, such as {} or a permitted null; they
    // then expect the plain defaults.
    FileConfig expected = {};          // when it succeeds
};

// Every reader message is checked through load_config, so the wrapping and the byte-order
// mark handling are part of each row.
TEST(ConfigReader, ContentToConfigOrExactMessage) {
    // The three bytes of the UTF-8 mark. They are removed before offsets are counted: in the row
    // with the bad port after a mark, x is at offset 8, just as it would be without one.
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<ReaderCase> cases = {
        // Structure
        {"empty file", "", "expected '{' at byte offset 0 (unexpected EOF)"},
        {"white space only", " \n\t\r ", "expected '{' at byte offset 5 (unexpected EOF)"},
        {"byte-order mark only", bom, "expected '{' at byte offset 0 (unexpected EOF)"},
        {"empty object", "{}", ""},
        {"empty object with white space", " \r\n{ \t}\n", ""},
        {"array", "[]", "expected '{' but found '[' at byte offset 0"},
        {"bare key", "{port: 1}", "expected '\"' but found 'p' at byte offset 1"},
        {"missing colon", "{\"port\" 1}", "expected ':' but found '1' at byte offset 8"},
        {"non-ASCII byte shown as its code point", "{\"port\"\xC3\xA9: 1}", "expected ':' but found '\xC3\x83' at byte offset 7"},
        {"trailing comma", "{\"port\": 4433,}", "expected '\"' but found '}' at byte offset 14"},
        {"missing comma", "{\"port\": 4433 \"udp_port\": 1}", "expected ',' or '}' at byte offset 14"},
        {"unclosed object", "{\"port\": 4433", "expected ',' or '}' at byte offset 13"},
        {"junk after a number", "{\"port\": 4433x}", "expected ',' or '}' at byte offset 13"},
        {"trailing content", "{\"port\": 4433} x", "unexpected trailing content at byte offset 15"},
        {"second object", "{}{}", "unexpected trailing content at byte offset 2"},
        {"all keys", "{\"port\":1,\"udp_port\":2,\"tcp_port\":3,\"health_port\":4,\"bind_ip\":\"::1\",\"name\":\"N\","
                     "\"advertise_lan\":\"off\",\"log_level\":\"warn\",\"log_file\":false}", "",
         with([](FileConfig& c) {
             // The four ports differ, so a value stored in the wrong field would show. They also
             // keep the probe away from the TCP port.
             c.port = 1; c.udp_port = 2; c.tcp_port = 3; c.health_port = 4;
             // ::1 is fifteen zero bytes followed by a one.
             c.bind_ip.family = AddressFamily::ipv6; c.bind_ip.bytes = {}; c.bind_ip.bytes[15] = 1;
             c.name = "N"; c.advertise_lan = AdvertiseMode::off; c.log_level = LogLevel::warn; c.log_file = false;
         })},
        {"byte-order mark skipped", bom + "{\"port\":5000}", "", with([](FileConfig& c) { c.port = 5000; })},
        {"offsets after a byte-order mark", bom + "{\"port\":x}", "port: expected integer port (1..=65535) at byte offset 8"},
        // Keys
        {"duplicate key with equal values", "{\"port\": 4433, \"port\": 4433}", "duplicate key \"port\""},
        {"duplicate key spelled with an escape", "{\"p\\u006frt\": 1, \"port\": 2}", "duplicate key \"port\""},
        {"unknown key", "{\"colour\": 1}", "unknown config key \"colour\"" + allowed_keys},
        {"every simple escape decoded", "{\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\": 1}",
         "unknown config key \"a\"\\/\b\f\n\r\t\"" + allowed_keys},
        // Ports
        {"leading zeros", "{\"port\": 04433}", "port: leading zeros are not valid JSON numbers (byte offset 9)"},
        {"leading zeros of zero", "{\"tcp_port\": 00}", "tcp_port: leading zeros are not valid JSON numbers (byte offset 13)"},
        {"fraction", "{\"port\": 4433.0}", "port: port must be a whole integer (byte offset 9)"},
        {"exponent", "{\"port\": 4e3}", "port: port must be a whole integer (byte offset 9)"},
        {"capital exponent", "{\"health_port\": 4E3}", "health_port: port must be a whole integer (byte offset 16)"},
        {"negative port", "{\"port\": -1}", "port: expected integer port (1..=65535) at byte offset 9"},
        {"negative tcp_port", "{\"tcp_port\": -1}", "tcp_port: expected integer port (1..=65535, or 0 to disable) at byte offset 13"},
        {"quoted port", "{\"udp_port\": \"1\"}", "udp_port: expected integer port (1..=65535) at byte offset 13"},
        {"port at end of text", "{\"port\":", "port: expected integer port (1..=65535) at byte offset 8"},
        {"out of range, lowest 1", "{\"port\": 70000}", "port: port value 70000 out of range (1..=65535)"},
        {"out of range, lowest 0", "{\"health_port\": 70000}", "health_port: port value 70000 out of range (0..=65535)"},
        {"out of range, many digits", "{\"tcp_port\": 123456789012345678901234567890}",
         "tcp_port: port value 123456789012345678901234567890 out of range (0..=65535)"},
        {"65535 accepted", "{\"port\": 65535}", "", with([](FileConfig& c) { c.port = 65535; })},
        {"65536 refused", "{\"udp_port\": 65536}", "udp_port: port value 65536 out of range (1..=65535)"},
        {"port 0", "{\"port\": 0}", "port: port must be between 1 and 65535 (got 0)"},
        {"udp_port 0", "{\"udp_port\": 0}", "udp_port: port must be between 1 and 65535 (got 0)"},
        {"tcp_port 0 turns TCP off", "{\"tcp_port\": 0}", "", with([](FileConfig& c) { c.tcp_port = 0; })},
        {"health_port 0 turns the probe off", "{\"health_port\": 0}", "", with([](FileConfig& c) { c.health_port = 0; })},
        // null
        {"null udp_port is absent", "{\"udp_port\": null}", ""},
        {"null tcp_port is absent", "{\"tcp_port\":null}", ""},
        {"null name and advertise_lan", "{\"name\": null, \"advertise_lan\": null}", ""},
        {"null port refused", "{\"port\": null}", "port: expected integer port (1..=65535) at byte offset 9"},
        {"null health_port refused", "{\"health_port\": null}", "health_port: expected integer port (1..=65535, or 0 to disable) at byte offset 16"},
        {"null followed by junk", "{\"udp_port\": nullx}", "udp_port: expected integer port (1..=65535) at byte offset 13"},
        {"null bind_ip refused", "{\"bind_ip\": null}", "expected '\"' but found 'n' at byte offset 12"},
        {"null log_level refused", "{\"log_level\": null}", "expected '\"' but found 'n' at byte offset 14"},
        {"null log_file refused", "{\"log_file\": null}", "log_file: expected boolean (true or false) at byte offset 13"},
        // Booleans
        {"false", "{\"log_file\":false}", "", with([](FileConfig& c) { c.log_file = false; })},
        {"true at end of text is read, then the brace is missing", "{\"log_file\": true", "expected ',' or '}' at byte offset 17"},
        {"capitalised boolean", "{\"log_file\": True}", "log_file: expected boolean (true or false) at byte offset 13"},
        {"boolean followed by junk", "{\"log_file\": truex}", "log_file: expected boolean (true or false) at byte offset 13"},
        {"boolean as string", "{\"log_file\": \"true\"}", "log_file: expected boolean (true or false) at byte offset 13"},
        // Strings and escapes
        {"raw tab in a string", "{\"name\": \"a\tb\"}", "unescaped control character 0x09 in JSON string at byte offset 11"},
        {"raw 0x1F in a key", "{\"\x1f\": 1}", "unescaped control character 0x1F in JSON string at byte offset 2"},
        {"raw DEL is not a JSON control character", "{\"\x7f\": 1}", "unknown config key \"\x7f\"" + allowed_keys},
        {"unknown escape", "{\"name\": \"a\\qb\"}", "invalid escape sequence '\\q' in JSON string"},
        {"unknown escape of a non-ASCII character", "{\"name\": \"a\\\xC3\xA9\"}", "invalid escape sequence '\\\xC3\xA9' in JSON string"},
        {"backslash as last byte", "{\"name\": \"a\\", "unterminated escape in JSON string"},
        {"truncated \\u escape", "{\"name\": \"\\u12", "truncated \\uXXXX escape in JSON string"},
        {"bad hex digit", "{\"name\": \"\\u12G4\"}", "invalid \\uXXXX hex escape at byte offset 12"},
        {"closing quote inside \\u", "{\"name\": \"\\u12\"}", "invalid \\uXXXX hex escape at byte offset 12"},
        {"unpaired high surrogate", "{\"name\": \"\\ud83d\"}", "unpaired UTF-16 high surrogate in JSON string"},
        {"high surrogate then a letter", "{\"name\": \"\\ud83dx\"}", "unpaired UTF-16 high surrogate in JSON string"},
        {"high surrogate then a non-surrogate", "{\"name\": \"\\ud83d\\u0041\"}", "invalid UTF-16 low surrogate in JSON string"},
        {"two high surrogates", "{\"name\": \"\\uD83D\\uD83D\"}", "invalid UTF-16 low surrogate in JSON string"},
        {"high surrogate then truncated escape", "{\"name\": \"\\ud83d\\ude0", "truncated \\uXXXX escape in JSON string"},
        {"high surrogate then bad hex", "{\"name\": \"\\ud83d\\uZe00\"}", "invalid \\uXXXX hex escape at byte offset 18"},
        {"lone low surrogate", "{\"name\": \"\\ude00\"}", "unpaired UTF-16 low surrogate in JSON string"},
        {"surrogate pair", "{\"name\": \"\\ud83d\\uDE00 Camp\"}", "",
         with([](FileConfig& c) { c.name = "\xF0\x9F\x98\x80 Camp"; })},
        {"unterminated string", "{\"name\": \"ab", "unterminated JSON string"},
        {"escaped NUL reaches the name rule", "{\"name\": \"\\u0000\"}",
         std::string("invalid name \"") + '\0' + "\": InvalidName(\"name contains forbidden control, zero-width, or bidi characters\")"},
        // Values
        {"name stored as written", "{\"name\": \" Base  Camp \"}", "", with([](FileConfig& c) { c.name = " Base  Camp "; })},
        {"blank name", "{\"name\": \"   \"}", "invalid name \"   \": InvalidName(\"name must not be empty\")"},
        {"name with a bidi override", "{\"name\": \"a\\u202eb\"}",
         "invalid name \"a\xE2\x80\xAE" "b\": InvalidName(\"name contains forbidden control, zero-width, or bidi characters\")"},
        {"advertise_lan in capitals", "{\"advertise_lan\": \"ON\"}", "", with([](FileConfig& c) { c.advertise_lan = AdvertiseMode::on; })},
        {"advertise_lan through escapes", "{\"advertise_lan\": \"\\u0041uto\"}", "",
         with([](FileConfig& c) { c.advertise_lan = AdvertiseMode::automatic; })},
        {"advertise_lan is not trimmed", "{\"advertise_lan\": \" off\"}", "invalid advertise_lan \" off\" (expected \"auto\", \"on\", or \"off\")"},
        {"advertise_lan shown as written", "{\"advertise_lan\": \"Sometimes\"}", "invalid advertise_lan \"Sometimes\" (expected \"auto\", \"on\", or \"off\")"},
        {"log_level through the level parser", "{\"log_level\": \" DEBUG \"}", "", with([](FileConfig& c) { c.log_level = LogLevel::debug; })},
        {"bad log_level", "{\"log_level\": \"Loud\"}", "invalid log level \"loud\" (expected error|warn|info|debug|trace)"},
        {"bind_ip host name", "{\"bind_ip\": \"localhost\"}", "invalid bind_ip \"localhost\" (expected IPv4 or IPv6 address)"},
        {"bind_ip with a zone", "{\"bind_ip\": \"fe80::1%eth0\"}", "invalid bind_ip \"fe80::1%eth0\" (expected IPv4 or IPv6 address)"},
        {"bind_ip with a port", "{\"bind_ip\": \"1.2.3.4:80\"}", "invalid bind_ip \"1.2.3.4:80\" (expected IPv4 or IPv6 address)"},
        {"public_address as a DNS name", "{\"public_address\": \"radio.example.org\"}", "",
         with([](FileConfig& c) { c.public_address = parse_link_host("radio.example.org"); })},
        {"public_address with a port", "{\"public_address\": \"[2001:db8::7]:50000\"}", "",
         with([](FileConfig& c) { c.public_address = parse_link_host("[2001:db8::7]:50000"); })},
        {"public_address null", "{\"public_address\": null}", ""},
        {"public_address with port 0", "{\"public_address\": \"radio.example.org:0\"}",
         "invalid public_address \"radio.example.org:0\" (expected HOST or HOST:PORT; HOST an IP address or DNS name)"},
        {"public_address with a scheme", "{\"public_address\": \"https://radio.example.org\"}",
         "invalid public_address \"https://radio.example.org\" (expected HOST or HOST:PORT; HOST an IP address or DNS name)"},
        {"bind_ip through an escape", "{\"bind_ip\": \"10.0.0.\\u0039\"}", "", with([](FileConfig& c) { c.bind_ip = IpAddress::v4(10, 0, 0, 9); })},
        // The health probe and the TCP listener
        {"health_port on the default TCP port", "{\"health_port\": 4433}", "health_port (4433) conflicts with TCP server port (4433)"},
        {"port moved onto the default health port", "{\"port\": 4435}", "health_port (4435) conflicts with TCP server port (4435)"},
        {"explicit loopback bind", "{\"health_port\": 5000, \"tcp_port\": 5000, \"bind_ip\": \"127.0.0.1\"}",
         "health_port (5000) conflicts with TCP server port (5000)"},
        {"other IPv4 bind", "{\"health_port\": 4433, \"bind_ip\": \"192.168.1.2\"}", "",
         with([](FileConfig& c) { c.health_port = 4433; c.bind_ip = IpAddress::v4(192, 168, 1, 2); })},
        {"IPv6 bind never conflicts", "{\"health_port\": 4433, \"bind_ip\": \"::\"}", "",
         with([](FileConfig& c) { c.health_port = 4433; c.bind_ip.family = AddressFamily::ipv6; c.bind_ip.bytes = {}; })},
        {"TCP off", "{\"health_port\": 4433, \"tcp_port\": 0}", "", with([](FileConfig& c) { c.health_port = 4433; c.tcp_port = 0; })},
        {"probe off", "{\"port\": 4435, \"health_port\": 0}", "", with([](FileConfig& c) { c.port = 4435; c.health_port = 0; })},
        {"tcp_port decides, not port", "{\"port\": 4435, \"tcp_port\": 4433}", "", with([](FileConfig& c) { c.port = 4435; c.tcp_port = 4433; })},
    };
    test::TempDir dir;
    // All rows use the same path, and each write replaces the previous content, so no row sees
    // another's text.
    const std::string path = dir.file("config.json");
    for (const ReaderCase& c : cases) {
        // Adds the row's label to any failure inside the loop, which would otherwise only point at
        // the shared assertions.
        SCOPED_TRACE(c.label);
        dir.write("config.json", c.content);
        auto result = load_config(path);
        if (c.error.empty()) {
            // Stops before the dereference below if loading failed, and prints the reader's
            // message.
            ASSERT_TRUE(result) << result.error().text;
            // Compares the whole struct, so a row also fails if its input changed a setting it
            // does not mention.
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result);
            // Every reader message carries this prefix with the path, so the user can tell which
            // file is meant.
            EXPECT_EQ(result.error().text, "invalid config " + path + ": " + c.error);
        }
    }
}

// The limit is inclusive: 16384 bytes load and 16385 do not.
TEST(ConfigFile, SizeLimitIs16384Bytes) {
    test::TempDir dir;
    const std::string path = dir.file("config.json");
    std::string exact = "{\"port\": 5000}";
    // The object takes 14 bytes and spaces fill the other 16370. White space after the object is
    // valid JSON, so size is the only thing that can fail.
    exact += std::string(config_max_bytes - exact.size(), ' ');
    // Repeats the limit as a number, so changing config_max_bytes alone does not go unnoticed.
    ASSERT_EQ(exact.size(), 16384u);
    dir.write("config.json", exact);
    auto ok = load_config(path);
    ASSERT_TRUE(ok) << ok.error().text;
    // Shows that the full-size file was really parsed and not replaced by defaults.
    EXPECT_EQ(ok->port, 5000);

    dir.write("config.json", exact + " ");
    auto too_big = load_config(path);
    ASSERT_FALSE(too_big);
    // Reported as a failure to read, not as an invalid config: the size is judged before the text
    // is parsed.
    EXPECT_EQ(too_big.error().text, "failed to read config " + path + ": config exceeds maximum size of 16384 bytes");
}

TEST(ConfigFile, NotUtf8IsItsOwnError) {
    test::TempDir dir;
    const std::string path = dir.file("config.json");
    // The byte 0xFF cannot occur anywhere in UTF-8.
    dir.write("config.json", "{\"name\": \"\xff\"}");
    auto result = load_config(path);
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix; the detail after it is left open. The wording
    // differs from "invalid config", so encoding trouble is not mistaken for a JSON mistake.
    EXPECT_EQ(result.error().text.rfind("config " + path + " is not valid UTF-8: ", 0), 0u) << result.error().text;
}

// The config path must be a regular file itself. Every other kind gets the same refusal, both from
// the plain loader and from the one that creates a missing file.
TEST(ConfigFile, LinksDirectoriesAndFifosAreRefused) {
    test::TempDir dir;
    dir.write("real.json", "{\"port\": 5000}");
    const std::string refusal = "refusing to read symlink/reparse point or non-regular config file";
    struct Case {
        const char* label;
        void (*make)(const std::string& dir);
    };
    // The first link leads to a good config, so only being a link can be its fault. The dangling
    // one looks like a missing file to any check that follows links. A FIFO without a writer would
    // block an ordinary open for reading, so a loader that opened it that way would hang here.
    const std::vector<Case> cases = {
        {"symbolic link to a valid file", [](const std::string& d) { fs::create_symlink(d + "/real.json", d + "/config.json"); }},
        {"dangling symbolic link", [](const std::string& d) { fs::create_symlink(d + "/nowhere.json", d + "/config.json"); }},
        {"directory", [](const std::string& d) { fs::create_directory(d + "/config.json"); }},
        {"FIFO", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/config.json").c_str(), 0600), 0); }},
    };
    const std::string path = dir.file("config.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case made. For a link this removes the link and not its target,
        // so real.json stays in place.
        fs::remove_all(path);
        c.make(dir.path());
        // load_config goes first because it never creates anything, so the second loader still
        // meets the object that make put there.
        auto direct = load_config(path);
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().text, "failed to read config " + path + ": " + refusal);
        // The first-run path must refuse it too, not write through it.
        auto created = load_or_create_config(dir.path());
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().text, "failed to read config " + path + ": " + refusal);
    }
    // Creating the default file through the dangling link would have produced this file.
    EXPECT_FALSE(fs::exists(dir.file("nowhere.json")));
}

// A path given explicitly must exist: load_config neither falls back to defaults nor creates the
// file.
TEST(ConfigFile, MissingExplicitFileIsAReadError) {
    test::TempDir dir;
    const std::string path = dir.file("absent.json");
    auto result = load_config(path);
    ASSERT_FALSE(result);
    // The text after the prefix is the system's reason, which may differ between systems, so it is
    // not compared.
    EXPECT_EQ(result.error().text.rfind("failed to read config " + path + ": ", 0), 0u) << result.error().text;
    EXPECT_FALSE(fs::exists(path));
}

// Lists one directory without descending. The result is sorted because the iterator gives no fixed
// order. Names starting with a dot are included, which is how a forgotten .config.json.tmp file
// would be noticed.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ConfigFirstRun, CreatesHomeAndTheExactDefaultText) {
    test::TempDir dir;
    // None of the three levels exists, so the whole chain has to be created.
    const std::string home = dir.file("a/b/home");
    auto result = load_or_create_config(home);
    ASSERT_TRUE(result) << result.error().text;
    // The caller gets usable settings from the first run itself and need not load the file again.
    EXPECT_EQ(*result, FileConfig{});
    // Compared byte for byte, as this is the text a user will open and edit.
    EXPECT_EQ(dir.read("a/b/home/config.json"), std::string(default_config_text));
    EXPECT_EQ(names_in(home), std::vector<std::string>{"config.json"});   // no temporary file left
    // The default text reads back as the defaults.
    auto again = load_config(home + "/config.json");
    ASSERT_TRUE(again) << again.error().text;
    // Ties default_config_text to the member defaults of FileConfig. Changing a default in only
    // one of them fails here.
    EXPECT_EQ(*again, FileConfig{});
}

// Creation must never overwrite a user's settings.
TEST(ConfigFirstRun, ExistingFileIsReadNotReplaced) {
    test::TempDir dir;
    dir.write("config.json", "{\"port\": 5000}");
    auto result = load_or_create_config(dir.path());
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->port, 5000);
    // The bytes are unchanged, so the file was not written back in another form or filled up with
    // defaults.
    EXPECT_EQ(dir.read("config.json"), "{\"port\": 5000}");
}

TEST(ConfigFirstRun, LeftoverTemporaryFileDoesNotDisturb) {
    test::TempDir dir;
    // Stands for a run that stopped while writing. The content is not valid JSON, so loading it by
    // mistake would fail the test.
    dir.write(".config.json.tmp.0123456789abcdef", "{half");
    auto result = load_or_create_config(dir.path());
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(dir.read("config.json"), std::string(default_config_text));
}

// Several processes may start for the first time together. Whoever loses the race must accept the
// winner's file and still return the defaults, not report that the file exists.
TEST(ConfigFirstRun, ConcurrentCreatorsAllSucceedWithOneFile) {
    // A race may not show in a single attempt, so it is repeated with a new directory each time.
    for (int round = 0; round < 20; ++round) {
        test::TempDir dir;
        // Not created beforehand, so the threads compete for the directory as well as for the
        // file.
        const std::string home = dir.file("home");
        std::vector<std::thread> threads;
        // int and not bool: std::vector<bool> packs its elements into shared bytes, and threads
        // writing neighbouring ones would be a data race.
        std::vector<int> ok(4, 0);
        for (int i = 0; i < 4; ++i) {
            // i is copied because the loop changes it while the threads run; the rest is shared by
            // reference and outlives them thanks to the join below.
            threads.emplace_back([&, i] {
                auto r = load_or_create_config(home);
                // Threads only store their result, and the checks run on the main thread after the
                // join.
                ok[static_cast<std::size_t>(i)] = r && *r == FileConfig{};
            });
        }
        for (auto& t : threads) t.join();
        for (int v : ok) EXPECT_EQ(v, 1);
        // Every thread's temporary file must be gone, the losers' too.
        EXPECT_EQ(names_in(home), std::vector<std::string>{"config.json"});
        // The complete text shows that no thread's write was mixed with another's or cut off.
        EXPECT_EQ(dir.read("home/config.json"), std::string(default_config_text));
    }
}

// A file in the way of the home directory is an error that names the directory, and comes before
// any attempt to reach the config inside it.
TEST(ConfigFirstRun, HomeThatIsAFileCannotBeCreated) {
    test::TempDir dir;
    dir.write("home", "not a directory");
    auto result = load_or_create_config(dir.file("home"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.rfind("failed to create config directory " + dir.file("home") + ": ", 0), 0u)
        << result.error().text;
}

// A directory chain just short of the path length limit: the directory itself can be made and
// inspected, but no name inside it can be looked up ("File name too long", not "missing").
std::string deep_directory(const test::TempDir& dir) {
    std::string path = dir.path();
    // Many long components are needed, because a single name has its own, much lower limit than a
    // whole path.
    const std::string component(200, 'd');
    while (path.size() + 1 + component.size() < 4090) path += "/" + component;
    // Fills the rest so that the path has exactly 4090 characters. Adding /config.json makes 4102,
    // over Linux's limit of 4096. The loop stops with at most 201 left, so this name has no more
    // than 200.
    path += "/" + std::string(4090 - path.size() - 1, 'e');
    fs::create_directories(path);
    return path;
}

// "Cannot tell" is not the same as "missing". Treating this failure as a missing file would
// silently give defaults or try to create a file in a place that cannot be inspected.
TEST(ConfigFile, LookupFailuresOtherThanMissingAreReported) {
    test::TempDir dir;
    const std::string home = deep_directory(dir);
    const std::string path = home + "/config.json";

    auto created = load_or_create_config(home);
    ASSERT_FALSE(created);
    // The two loaders word this failure differently, "stat config" here and "inspect" below, so
    // the message also tells which one ran.
    EXPECT_EQ(created.error().text.rfind("failed to stat config " + path + ": ", 0), 0u) << created.error().text;

    auto inspected = load_config_if_present(path);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().text.rfind("failed to inspect " + path + ": ", 0), 0u) << inspected.error().text;
}

// This loader is for callers that must leave the disk alone, so a missing file simply means the
// defaults.
TEST(ConfigIfPresent, MissingGivesDefaultsAndCreatesNothing) {
    test::TempDir dir;
    // The parent directory is missing as well, which must count as a missing file and not as an
    // error.
    const std::string path = dir.file("home/config.json");
    auto result = load_config_if_present(path);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, FileConfig{});
    EXPECT_FALSE(fs::exists(dir.file("home")));

    // Once a file exists it has to be valid: the mistake is reported with the same text
    // load_config gives and is not covered up with defaults.
    dir.write("home/config.json", "{\"port\": 0}");
    auto invalid = load_config_if_present(path);
    ASSERT_FALSE(invalid);
    // The first "port" is the key that was read, the second the start of the message itself.
    EXPECT_EQ(invalid.error().text, "invalid config " + path + ": port: port must be between 1 and 65535 (got 0)");
}

}  // namespace
}  // namespace mirantel
