// The configuration file readers: a realistic sample of each format, the
// suffixes that choose a format, and content that must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings/settings.h"
#include "settings_test_util.h"
#include "support/temp_dir.h"

namespace platform::settings {
namespace {

using testsupport::TempDir;

// One document in one format and what must come out of it. The two lists are not a full account: a
// key that is in neither want nor absent goes unnoticed.
struct SampleCase {
  std::string type;
  std::string content;
  // Keys are in lower case whatever the document writes, and the values carry their kind: a quoted
  // "10" is wanted as text, an unquoted one as an integer.
  std::map<std::string, FileValue> want;
  // Names that occur inside nested values, sections or continued lines and must not surface as
  // top-level keys.
  std::vector<std::string> absent;
};

TEST(SettingsFormats, realistic_sample_of_each_format_gives_its_top_level_values) {
  // The same spelling may read differently by format, and the samples pin that down. 010 is 10 in
  // YAML but 8 in HCL; 0x1e is 30 in YAML, TOML and HCL but stays text in properties. A key
  // without a value is Null in YAML and empty text in properties and dotenv. The JSON number
  // 18446744073709551615 is beyond the signed 64-bit range and arrives as a double. Nested values
  // come back as a bare Composite, except in INI, where a section name becomes a prefix, as in
  // "database.dbhost".
  const std::vector<SampleCase> cases = {
      {"yaml",
       "# dialstow on pbx1\n"
       "DBHost: db1.example.net\n"
       "dbuser: pbx\n"
       "Password: \"s3cr:et#1\"\n"
       "database: 'pbxconf'\n"
       "memcached: 127.0.0.1:11212   # the local cache\n"
       "verbose:\n"
       "interval: 0x1e\n"
       "reload: 7200.0\n"
       "filter: sw:u.*\n"
       "item: ~\n"
       "quoted: \"10\"\n"
       "port: 010\n"
       "octal: 0o17\n"
       "ratio: 1.5e3\n"
       "tls: True\n"
       "plain: yes\n"
       "motd: |\n"
       "  hello\n"
       "nested:\n"
       "  key: value\n"
       "list: [1, 2]\n",
       {{"dbhost", std::string("db1.example.net")},
        {"dbuser", std::string("pbx")},
        {"password", std::string("s3cr:et#1")},
        {"database", std::string("pbxconf")},
        {"memcached", std::string("127.0.0.1:11212")},
        {"verbose", Null{}},
        {"interval", std::int64_t{30}},
        {"reload", 7200.0},
        {"filter", std::string("sw:u.*")},
        {"item", Null{}},
        {"quoted", std::string("10")},
        {"port", std::int64_t{10}},
        {"octal", std::int64_t{15}},
        {"ratio", 1500.0},
        {"tls", true},
        {"plain", std::string("yes")},
        {"motd", std::string("hello\n")},
        {"nested", Composite{}},
        {"list", Composite{}}},
       {"key"}},
      {"json",
       R"({"DBHost": "db1", "Interval": 15, "reload": 1e21, "big": 18446744073709551615,
           "verbose": null, "tls": false, "list": [1, {"inner": 2}], "obj": {"x": 1},
           "ratio": 2.5, "negative": -3})",
       {{"dbhost", std::string("db1")},
        {"interval", std::int64_t{15}},
        {"reload", 1e21},
        {"big", 18446744073709551615.0},
        {"verbose", Null{}},
        {"tls", false},
        {"list", Composite{}},
        {"obj", Composite{}},
        {"ratio", 2.5},
        {"negative", std::int64_t{-3}}},
       {"inner", "x"}},
      {"toml",
       "# dialstow\n"
       "DBHost = \"db1\"\n"
       "password = 'lit\\eral'\n"
       "interval = 0x1e\n"
       "ratio = 2.5\n"
       "tls = true\n"
       "when = 1979-05-27\n"
       "list = [1, 2]\n"
       "inline = { a = 1 }\n"
       "dotted.b = 1\n"
       "[server]\n"
       "port = 11212\n",
       {{"dbhost", std::string("db1")},
        {"password", std::string("lit\\eral")},
        {"interval", std::int64_t{30}},
        {"ratio", 2.5},
        {"tls", true},
        {"when", std::string("1979-05-27")},
        {"list", Composite{}},
        {"inline", Composite{}},
        {"dotted", Composite{}},
        {"server", Composite{}}},
       {"port", "a", "b"}},
      {"hcl",
       "# comment\n"
       "// another\n"
       "/* a block\n"
       "   comment */\n"
       "DBHost = \"db1\"\n"
       "interval = 0x1e\n"
       "port = 010\n"
       "reload = 7200\n"
       "ratio = 1.5\n"
       "negative = -4\n"
       "tls = true\n"
       "password = \"p\\\"w\\\\d ${var.x[\"a\"]} \\u00e9\"\n"
       "list = [\"a\", \"b\"]\n"
       "obj = { a = 1 }\n"
       "service \"memcached\" {\n"
       "  port = 11212\n"
       "}\n"
       "motd = <<EOF\n"
       "hello\n"
       "EOF\n",
       {{"dbhost", std::string("db1")},
        {"interval", std::int64_t{30}},
        {"port", std::int64_t{8}},
        {"reload", std::int64_t{7200}},
        {"ratio", 1.5},
        {"negative", std::int64_t{-4}},
        {"tls", true},
        {"password", std::string("p\"w\\d ${var.x[\"a\"]} \xC3\xA9")},
        {"list", Composite{}},
        {"obj", Composite{}},
        {"service", Composite{}},
        {"motd", std::string("hello\n")}},
       {"a"}},
      {"properties",
       "# comment\n"
       "! another comment\n"
       "DBHost = db1\n"
       "dbuser: pbx\n"
       "database pbxconf\n"
       "password = a\\=b\\:c\n"
       "motd = first \\\n"
       "       second\n"
       "unicode = caf\\u00e9\n"
       "empty=\n"
       "key\\ with\\ space = v\n"
       "interval=0x1e\n",
       {{"dbhost", std::string("db1")},
        {"dbuser", std::string("pbx")},
        {"database", std::string("pbxconf")},
        {"password", std::string("a=b:c")},
        {"motd", std::string("first second")},
        {"unicode", std::string("caf\xC3\xA9")},
        {"empty", std::string("")},
        {"key with space", std::string("v")},
        {"interval", std::string("0x1e")}},
       {"second"}},
      {"dotenv",
       "# comment\n"
       "DBHOST=db1\n"
       "export DBUSER=pbx\n"
       "PASSWORD=\"p w\\\"d\\n\"\n"
       "DATABASE='lit\\n'\n"
       "MEMCACHED=127.0.0.1:11212 # trailing comment\n"
       "VERBOSE=\n"
       "FILTER=a#b\n"
       "ITEM: sw:u:100\n"
       "MOTD=\"line1\n"
       "line2\"\n",
       {{"dbhost", std::string("db1")},
        {"dbuser", std::string("pbx")},
        {"password", std::string("p w\"d\n")},
        {"database", std::string("lit\\n")},
        {"memcached", std::string("127.0.0.1:11212")},
        {"verbose", std::string("")},
        {"filter", std::string("a#b")},
        {"item", std::string("sw:u:100")},
        {"motd", std::string("line1\nline2")}},
       {"line2\""}},
      {"ini",
       "dbhost = db0\n"
       "; comment\n"
       "[database]\n"
       "DBHost = db1\n"
       "user: pbx ; comment\n"
       "[memcached] ; see [database]\n"
       "server = \"127.0.0.1:11212\"\n",
       {{"dbhost", std::string("db0")},
        {"database.dbhost", std::string("db1")},
        {"database.user", std::string("pbx")},
        {"memcached.server", std::string("127.0.0.1:11212")}},
       {"default.dbhost", "user", "server"}},
  };
  for (const auto& c : cases) {
    // Names the format in failures from the loops below, whose own messages give just the key.
    SCOPED_TRACE(c.type);
    const auto values = ParseContent(c.type, c.content);
    // An ASSERT ends the whole test, so the samples after a format that does not parse are not
    // tried in that run.
    ASSERT_TRUE(values.has_value()) << values.error().text;
    for (const auto& [key, want] : c.want) {
      const auto found = values->find(key);
      // Must come before found->second is read: the end iterator may not be dereferenced.
      ASSERT_NE(found, values->end()) << "missing " << key;
      EXPECT_EQ(found->second, want) << key;
    }
    // For TOML, for example, "port" stands under [server], so it may be seen only as part of the
    // Composite at "server".
    for (const auto& key : c.absent) EXPECT_EQ(values->count(key), 0u) << key;
  }
}

TEST(SettingsFormats, each_accepted_suffix_reads_its_file) {
  struct Case {
    std::string name;
    std::string content;
  };
  // The content follows the syntax its suffix stands for, so a suffix tied to the wrong reader
  // tends to show: JSON needs the braces, TOML and HCL need the quotes. ".env" is a name that is
  // nothing but suffix, and "my.conf.d.yaml" shows that the last dot decides.
  const std::vector<Case> cases = {
      {"dialstow.yaml", "dbhost: db1\n"},         {"dialstow.yml", "dbhost: db1\n"},
      {"dialstow.json", "{\"dbhost\": \"db1\"}"}, {"dialstow.toml", "dbhost = \"db1\"\n"},
      {"dialstow.hcl", "dbhost = \"db1\"\n"},     {"dialstow.tfvars", "dbhost = \"db1\"\n"},
      {"dialstow.properties", "dbhost=db1\n"},    {"dialstow.props", "dbhost=db1\n"},
      {"dialstow.prop", "dbhost=db1\n"},          {"dialstow.dotenv", "DBHOST=db1\n"},
      {"dialstow.env", "DBHOST=db1\n"},           {".env", "DBHOST=db1\n"},
      {"my.conf.d.yaml", "dbhost: db1\n"},        {"dialstow.ini", "dbhost = db1\n"},
  };
  TempDir dir{"dialstow-settings"};
  for (const auto& c : cases) {
    const auto values = ReadFile(dir.Write(c.name, c.content));
    ASSERT_TRUE(values.has_value()) << c.name << ": " << values.error().text;
    // Checked first because at() throws when the key is missing, and the exception would not name
    // the file.
    ASSERT_EQ(values->count("dbhost"), 1u) << c.name;
    EXPECT_EQ(FileValueToText(values->at("dbhost")), "db1") << c.name;
  }
}

TEST(SettingsFormats, ini_keys_outside_sections_and_in_default_are_top_level) {
  struct Case {
    std::string name;
    std::string content;
    std::map<std::string, std::string> want;  // every key the file gives
  };
  // A section puts its name and a dot before its keys, while [default], in any case of letters,
  // adds nothing. That is why "dbhost = i1" followed by "[default]" and "dbhost = i3" is one key
  // set twice, and the later i3 stays.
  const std::vector<Case> cases = {
      {"no section at all", "dbhost = i1\nInterval: 12\n", {{"dbhost", "i1"}, {"interval", "12"}}},
      {"keys before the first section",
       "dbhost = i1\n[main]\ndbhost = i2\n",
       {{"dbhost", "i1"}, {"main.dbhost", "i2"}}},
      {"a default section", "[default]\ndbhost = i1\n", {{"dbhost", "i1"}}},
      {"default section in capitals after another",
       "[main]\ndbuser = u2\n[DEFAULT]\ndbhost = i1\n",
       {{"main.dbuser", "u2"}, {"dbhost", "i1"}}},
      {"only other sections", "[main]\ndbhost = i2\n", {{"main.dbhost", "i2"}}},
      {"later top-level key wins", "dbhost = i1\n[default]\ndbhost = i3\n", {{"dbhost", "i3"}}},
  };
  for (const auto& c : cases) {
    const auto values = ParseContent("ini", c.content);
    ASSERT_TRUE(values.has_value()) << c.name << ": " << values.error().text;
    std::map<std::string, std::string> got;
    // Turned into text so that whole maps can be compared; the kind of a value, such as integer or
    // text for "12", is not checked here.
    for (const auto& [key, value] : *values) got[key] = FileValueToText(value);
    // Comparing the whole maps also catches a key that should not be there, such as
    // "default.dbhost" beside "dbhost".
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SettingsFormats, failures_name_the_file_and_the_reason) {
  TempDir dir{"dialstow-settings"};
  struct Case {
    std::string path;
    std::string want_after_path;  // the text after the quoted path and ": "
  };
  const std::vector<Case> cases = {
      {dir.File("missing.yaml"), "cannot open: No such file or directory"},
      {dir.Write("dialstow.conf", "dbhost: db1\n"),
       "unsupported type \"conf\" (the suffix must be one of yaml, yml, json, toml, hcl, "
       "tfvars, properties, props, prop, dotenv, env, ini)"},
      {dir.Write("dialstow", "dbhost: db1\n"),
       "the name has no type suffix (one of yaml, yml, json, toml, hcl, tfvars, properties, "
       "props, prop, dotenv, env, ini)"},
      {dir.Write("broken.yaml", "dbhost: [db1\n"),
       "invalid YAML: yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {dir.Write("broken.json", "{\"dbhost\": "),
       "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 12: syntax "
       "error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {dir.Write("broken.toml", "dbhost = \n"),
       "invalid TOML: line 1, column 10: Error while parsing key-value pair: expected value, saw "
       "'\\n'"},
  };
  for (const auto& c : cases) {
    const auto values = ReadFile(c.path);
    ASSERT_FALSE(values.has_value()) << c.path;
    // The path appears just as it was passed in, quoted and ahead of the reason.
    EXPECT_EQ(values.error().text, "configuration file \"" + c.path + "\": " + c.want_after_path);
  }
}

TEST(SettingsFormats, missing_file_may_count_as_empty) {
  TempDir dir{"dialstow-settings"};
  // The second argument changes the outcome for an absent file: the same name without it is a
  // failure, as the first row of failures_name_the_file_and_the_reason shows.
  const auto missing = ReadFile(dir.File("missing.yaml"), Missing::kIsEmpty);
  ASSERT_TRUE(missing.has_value()) << missing.error().text;
  EXPECT_TRUE(missing->empty());
  // Only absence is forgiven: a file that is there but broken still fails.
  EXPECT_FALSE(ReadFile(dir.Write("broken.yaml", "dbhost: [db1\n"), Missing::kIsEmpty));
  // The suffix is judged even when the file is absent, so a name of an unsupported type is not
  // passed off as an empty configuration.
  EXPECT_FALSE(ReadFile(dir.File("missing.conf"), Missing::kIsEmpty));
}

TEST(SettingsFormats, unaccepted_suffix_gives_no_file) {
  TempDir dir{"dialstow-settings"};
  // Made first because a row below writes a file into it.
  std::filesystem::create_directory(dir.File("dir.yaml"));
  // Unlike keys, suffixes are matched with their case, so YAML and Json are refused. Only the last
  // suffix of the last path component counts: "dialstow.yaml.bak" is a bak file, and the dot in
  // "dir.yaml/file" belongs to the directory. The content of the files is otherwise readable,
  // which leaves the name as the reason for the refusal.
  const std::vector<std::string> paths = {
      dir.Write("dialstow.conf", "dbhost: db1\n"),
      dir.Write("dialstow.YAML", "dbhost: db1\n"),
      dir.Write("dialstow.Json", "{\"dbhost\": \"db1\"}"),
      dir.Write("dialstow", "dbhost: db1\n"),
      dir.Write("dialstow.yaml.bak", "dbhost: db1\n"),
      dir.Write("dir.yaml/file", "dbhost: db1\n"),
      dir.File("dir.yaml") + "/",
      "",
  };
  // Checks just that the read fails; the wording for a wrong or missing suffix is pinned in the
  // test of the messages above.
  for (const auto& path : paths) EXPECT_FALSE(ReadFile(path).has_value()) << "\"" << path << "\"";
}

// The counterpart of the suffix test: here the names are acceptable and what lies behind them is
// not.
TEST(SettingsFormats, unusable_file_gives_no_file) {
  TempDir dir{"dialstow-settings"};
  std::filesystem::create_directory(dir.File("folder.yaml"));
  // A plain open of a FIFO for reading waits until someone opens it for writing, so a reader that
  // does this would hang here. The ASSERT matters because without the FIFO the path would be
  // refused merely for being absent, and the row would prove nothing.
  ASSERT_EQ(::mkfifo(dir.File("fifo.yaml").c_str(), 0600), 0);
  // /dev/zero has no end, so a reader that goes on until end of file would not come back. The link
  // gives it an accepted suffix, which gets the path past the check of the name.
  std::filesystem::create_symlink("/dev/zero", dir.File("zero.yaml"));
  // /dev/null ends at once and leaves nothing to parse, which JSON refuses as content too.
  std::filesystem::create_symlink("/dev/null", dir.File("null.json"));
  // One byte past the cap: a valid document that is simply too large.
  std::string large = "dbhost=db1\n#";
  // The text so far ends in "#", so the added x characters lengthen a comment and the document
  // stays valid at whatever size it is given.
  large.resize(kMaxFileSize + 1, 'x');
  const std::vector<std::string> paths = {
      dir.File("missing.yaml"), dir.File("folder.yaml"),
      dir.File("fifo.yaml"),  // no writer: must not block
      dir.File("zero.yaml"),    dir.File("null.json"),   dir.Write("large.properties", large),
  };
  for (const auto& path : paths) EXPECT_FALSE(ReadFile(path).has_value()) << path;

  // Drops the last x, which leaves exactly kMaxFileSize bytes: the cap itself is still allowed.
  // That this file reads also shows that the larger one was refused for its size and not for its
  // content.
  large.resize(kMaxFileSize);
  const auto at_cap = ReadFile(dir.Write("at-cap.properties", large));
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().text;
  EXPECT_EQ(at_cap->count("dbhost"), 1u);
}

TEST(SettingsFormats, empty_file_gives_no_values_but_is_no_failure) {
  // JSON is left out on purpose of the rule: empty text is no JSON document, and the table of
  // refused content below has a row for it.
  for (const std::string type : {"yaml", "toml", "hcl", "properties", "dotenv", "ini"}) {
    const auto values = ParseContent(type, "");
    ASSERT_TRUE(values.has_value()) << type;
    EXPECT_TRUE(values->empty()) << type;
  }
}

TEST(SettingsFormats, content_that_does_not_parse_is_refused) {
  struct Case {
    std::string type;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"yaml", "dbhost: [db1, db2\n"},
      {"yaml", "- db1\n- db2\n"},
      {"yaml", "just text\n"},
      {"yaml", "dbhost: db1: db2\n"},
      {"json", ""},
      {"json", "{\"dbhost\": }"},
      {"json", "[{\"dbhost\": \"db1\"}]"},
      {"json", "\"db1\""},
      {"json", "{\"dbhost\": \"db1\"} {}"},
      {"json", "{\"dbhost\": \"db1\", // comment\n}"},
      {"toml", "dbhost = \n"},
      {"toml", "dbhost = \"db1\"\ndbhost = \"db2\"\n"},
      {"toml", "[server\nport = 1\n"},
      {"hcl", "dbhost = \n"},
      {"hcl", "dbhost = \"unterminated\n"},
      {"hcl", "= \"db1\"\n"},
      {"hcl", "list = [1, 2\n"},
      {"hcl", "list = [1, 2}\n"},
      {"hcl", "dbhost = db1\n"},
      {"hcl", "dbhost = \"\\q\"\n"},
      {"hcl", "/* unterminated comment\n"},
      {"hcl", "motd = <<EOF\nno end\n"},
      {"hcl", "port = 09\n"},
      {"hcl", "dbhost = \"db1\" ]\n"},
      {"properties", "unicode = \\u12G4\n"},
      {"dotenv", "not a setting\n"},
      {"dotenv", "=value\n"},
      {"dotenv", "DBHOST=\"unterminated\n"},
      {"dotenv", "DBHOST=\"db1\" trailing\n"},
      {"ini", "[section\nkey = value\n"},
      {"ini", "[]\n"},
      {"ini", "novalue\n"},
      {"ini", " = value\n"},
  };
  for (const auto& c : cases) {
    // The content is printed because several rows share a type and have no name of their own.
    EXPECT_FALSE(ParseContent(c.type, c.content).has_value()) << c.type << ": " << c.content;
  }
}

TEST(SettingsFormats, later_key_wins_whatever_its_case) {
  // The two spellings fold to one lower-case key, so the second assignment replaces the first.
  // TOML is not among the rows, and INI has its own row for a repeated key in the INI test above.
  // The list is a temporary, but the range-for keeps it alive until the loop ends.
  for (const auto& [type, content] : std::vector<std::pair<std::string, std::string>>{
           {"yaml", "DBHost: db1\ndbhost: db2\n"},
           {"json", R"({"DBHost": "db1", "dbhost": "db2"})"},
           {"hcl", "DBHost = \"db1\"\ndbhost = \"db2\"\n"},
           {"properties", "DBHost=db1\ndbhost=db2\n"},
           {"dotenv", "DBHOST=db1\ndbhost=db2\n"},
       }) {
    const auto values = ParseContent(type, content);
    ASSERT_TRUE(values.has_value()) << type;
    // The wanted text is wrapped in a FileValue so that value is compared with value, not with its
    // written form.
    EXPECT_EQ(values->at("dbhost"), FileValue(std::string("db2"))) << type;
  }
}

}  // namespace
}  // namespace platform::settings

namespace platform::settings {
namespace {

// Text that would reach two faults of the TOML library (undefined behaviour
// in its table of non-ASCII blanks, an assertion in its key parser) is
// refused before the library sees it, with the place and the reason.
TEST(SettingsToml, text_that_reaches_the_library_faults_is_refused) {
  struct Case {
    std::string name;
    std::string content;
    // The full message, place included, so a row also fails when the refusal comes from another
    // spot than the one it is about.
    std::string want;
  };
  // Columns start at 1: "a = 1" fills five, so what follows it is reported at column 6. Characters
  // are counted, not bytes: in the last row, b = and a quoted two-byte letter take 7 columns but 8
  // bytes, and the place is column 8. The NUL row passes a length because a std::string built from
  // a bare literal stops at the first NUL and would hold just "[". In the rows with a quote inside
  // a value, taking that quote for the start of a string would make the bytes after it look like
  // string content.
  const std::vector<Case> cases = {
      {"non_ascii_letter_at_the_top_d1_8c", "\xd1\x8c",
       "invalid TOML: line 1, column 1: Error while parsing root table: expected keys, tables, "
       "whitespace or comments, saw a non-ASCII character"},
      {"nul_after_a_table_bracket_5b_00", std::string("[\0", 2),
       "invalid TOML: line 1, column 2: control character \"\\x00\""},
      {"other_control_after_a_table_bracket", "[\x01",
       "invalid TOML: line 1, column 2: control character \"\\x01\""},
      {"delete_after_a_table_bracket", "[\x7f",
       "invalid TOML: line 1, column 2: control character \"\\x7f\""},
      {"non_ascii_after_a_value", "a = 1\xd1\x8c\n",
       "invalid TOML: line 1, column 6: Error while parsing decimal integer: expected digit, saw a "
       "non-ASCII character"},
      // Found by the fuzzer: the quote inside a value starts no string.
      {"quote_inside_a_value_starts_no_string", "a = 1=.'\xcf\xa4\n",
       "invalid TOML: line 1, column 6: Error while parsing floating-point: expected decimal "
       "digit, saw '='"},
      {"fuzz_finding_quote_inside_a_value",
       "[a.b.c]\nd.e = 1=.'\xcf\xa4[argggggggg!r]]\nx--- = 1\n",
       "invalid TOML: line 2, column 8: Error while parsing floating-point: expected decimal "
       "digit, saw '='"},
      {"non_ascii_after_a_quoted_key", "\"k\"\xd1\x8c = 1\n",
       "invalid TOML: line 1, column 4: Error while parsing key-value pair: expected '=', saw a "
       "non-ASCII character"},
      {"non_ascii_after_a_backslash", "a = \"\"\"\\\xd1\x8c\"\"\"\n",
       "invalid TOML: line 1, column 9: Error while parsing string: unknown escape sequence a "
       "backslash and a non-ASCII character"},
      {"non_ascii_after_a_line_ending_backslash", "a = \"\"\"\\\n  \xd1\x8c\"\"\"\n",
       "invalid TOML: line 2, column 3: non-ASCII character right after a line-ending backslash"},
      {"invalid_utf8", "a = \"\xff\"\n", "invalid TOML: line 1, column 6: invalid UTF-8"},
      {"truncated_utf8", "a = \"\xd1", "invalid TOML: line 1, column 6: invalid UTF-8"},
      {"encoded_surrogate", "a = \"\xed\xa0\x80\"\n",
       "invalid TOML: line 1, column 6: invalid UTF-8"},
      {"place_counts_characters_not_bytes", "# \xc3\xa9t\xc3\xa9\nb = \"\xc3\xa9\"\xd1\x8c\n",
       "invalid TOML: line 2, column 8: Error while parsing key-value pair: expected a comment or "
       "whitespace, saw a non-ASCII character"},
  };
  for (const auto& c : cases) {
    const auto values = ParseContent("toml", c.content);
    ASSERT_FALSE(values.has_value()) << c.name;
    // Naming the row is needed here, since several rows want nearly the same message.
    EXPECT_EQ(values.error().text, c.want) << c.name;
  }
}

// The other half of the guard's contract: the kind of bytes refused above between tokens must pass
// inside strings, quoted keys and comments, and string values must arrive unchanged.
TEST(SettingsToml, the_guard_lets_every_other_character_through) {
  struct Case {
    std::string name;
    std::string content;
    // The key to look up need not be the one with the unusual text: after a quoted key or a
    // comment, a plain setting shows that reading went on correctly.
    std::string key;
    std::string want;
  };
  // Some rows test where a string ends. Five quotes after a are two that belong to the value and
  // three that close it, so dbuser on the next line starts a fresh string. Two backslashes are one
  // escaped backslash, so the letter after them is plain text. A line-ending backslash removes the
  // break and the blanks after it, giving "ab" and the letter. The byte order mark is a literal of
  // its own because a hex escape takes in as many hex digits as follow, and the d and b of dbhost
  // are hex digits.
  const std::vector<Case> cases = {
      {"in_a_basic_string", "dbhost = \"Zo\xc3\xab \xf0\x9f\x98\x80\"\n", "dbhost",
       "Zo\xc3\xab \xf0\x9f\x98\x80"},
      {"in_a_literal_string", "dbhost = '\xd1\x8c\\'\n", "dbhost", "\xd1\x8c\\"},
      {"in_a_multi_line_string", "dbhost = \"\"\"\n\xd1\x8c\n\"\"\"\n", "dbhost", "\xd1\x8c\n"},
      {"in_a_multi_line_literal", "dbhost = '''\xd1\x8c'''\n", "dbhost", "\xd1\x8c"},
      {"quotes_before_the_closing_three", "dbhost = \"\"\"a\"\"\"\"\"\ndbuser = \"\xd1\x8c\"\n",
       "dbuser", "\xd1\x8c"},
      {"escaped_backslash_then_text", "dbhost = \"\"\"\\\\\xd1\x8c\"\"\"\n", "dbhost",
       "\\\xd1\x8c"},
      {"line_ending_backslash_then_ascii", "dbhost = \"\"\"a\\\n   b\xd1\x8c\"\"\"\n", "dbhost",
       "ab\xd1\x8c"},
      {"in_a_quoted_key", "\"\xd1\x8c\" = 1\ndbhost = \"x\"\n", "dbhost", "x"},
      {"in_a_comment", "# \xd1\x8c \x09tab\ndbhost = \"x\" # \xf0\x9f\x98\x80\n", "dbhost", "x"},
      {"after_a_byte_order_mark",
       "\xef\xbb\xbf"
       "dbhost = \"x\"\r\n",
       "dbhost", "x"},
  };
  for (const auto& c : cases) {
    const auto values = ParseContent("toml", c.content);
    ASSERT_TRUE(values.has_value()) << c.name << ": " << values.error().text;
    // Guards the at() below, and shows that a byte order mark at the start has not become part of
    // the first key.
    ASSERT_EQ(values->count(c.key), 1u) << c.name;
    EXPECT_EQ(FileValueToText(values->at(c.key)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::settings
