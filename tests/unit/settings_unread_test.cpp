// What the reader was given but reads for no key: the file's keys no flag is
// bound to (top-level, nested, an .ini section's), in every format; the
// values that are lists or mappings under a bound key; the environment
// variables that spell a bound key another way; and the nearest known name
// the warning offers for each.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings/settings.h"
#include "platform/text/nearest.h"
#include "settings_test_util.h"
#include "support/temp_dir.h"

namespace platform::settings {
namespace {

using settings_test::EnvGuard;

// A flag that was not given, with an empty default: the reader only needs
// to know the key is bound.
class Unset : public BoundFlag {
 public:
  Kind ValueKind() const override { return Kind::kValue; }
  // Reports the flag as not given, so a bound key's value has to come from the environment, the
  // file or the default. origin_of_each_value relies on this when it expects kDefault for dbhost.
  bool Given() const override { return false; }
  std::string ValueText() const override { return {}; }
  std::string DefaultText() const override { return {}; }
};

// Builds a new Reader per call, so what one case read cannot leak into the next. The reader takes
// ownership of each flag through the moved unique_ptr.
Reader Bound(const std::vector<std::string>& keys) {
  Reader reader;
  for (const auto& key : keys) reader.BindFlag(key, std::make_unique<Unset>());
  return reader;
}

// The tables below are written against these four names. Take "dbport" out, for instance, and
// yaml_typo would have a second unbound key beside "dbhots".
const std::vector<std::string> kKeys = {"dbhost", "dbport", "database", "verbose"};

// One file to write and what the reader should say about it. The reader is handed just a path, so
// the extension in `file` is how a case names its format.
struct FileCase {
  const char* name;
  const char* file;
  const char* content;
  // Names are in the reader's spelling, not the file's: DB_HOST in c.env is expected as "db_host",
  // and host under [mysql] as "mysql.host", while a key under [default] carries no prefix.
  std::vector<std::string> unbound;    // in the reader's (sorted) order
  std::vector<std::string> composite;  // bound keys holding a list or mapping
};

// A mapping under an unknown key is reported once, by its top name: "db" and not "db.host". Under
// a known key the same shape is a composite instead. DBHost yields neither, because case does not
// matter when a file key is matched to a bound one.
TEST(SettingsUnread, file_keys_no_setting_reads) {
  const std::vector<FileCase> cases = {
      {"yaml_typo", "c.yaml", "dbhots: db1\ndbport: 3306\n", {"dbhots"}, {}},
      {"yaml_nested_under_unknown", "c.yaml", "db:\n  host: db1\n", {"db"}, {}},
      {"yaml_nested_under_known", "c.yaml", "database:\n  name: pbx\n", {}, {"database"}},
      {"yaml_list_under_known", "c.yml", "dbhost: [a, b]\n", {}, {"dbhost"}},
      {"yaml_case_of_known", "c.yaml", "DBHost: db1\n", {}, {}},
      {"json",
       "c.json",
       R"({"dbhots": "db1", "mysql": {"host": "x"}, "dbport": 1})",
       {"dbhots", "mysql"},
       {}},
      {"toml_table", "c.toml", "dbhost = \"a\"\n[db]\nhost = \"b\"\n", {"db"}, {}},
      {"hcl", "c.hcl", "dbhots = \"a\"\n", {"dbhots"}, {}},
      {"properties_dotted", "c.properties", "db.host=a\ndbhost=b\n", {"db.host"}, {}},
      {"dotenv", "c.env", "DB_HOST=a\nDBHOST=b\n", {"db_host"}, {}},
      {"ini_section",
       "c.ini",
       "dbhost=a\n[mysql]\nhost=b\n[default]\nverbsoe=debug\n",
       {"mysql.host", "verbsoe"},
       {}},
      {"every_key_known", "c.yaml", "dbhost: a\ndbport: 1\ndatabase: b\nverbose: debug\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir{"dialstow-unread"};
    Reader reader = Bound(kKeys);
    // A failed ASSERT returns from the whole test function, so the cases after it do not run; the
    // EXPECT checks below let the loop go on.
    ASSERT_TRUE(reader.ReadConfigFile(dir.Write(c.file, c.content)).has_value());
    EXPECT_TRUE(reader.FileFound());
    std::vector<std::string> unbound, composite;
    // Sorts the keys into two lists. A bound key with a plain value lands in neither, which is why
    // every_key_known expects both to be empty.
    for (const auto& key : reader.FileKeys()) {
      if (!key.bound) unbound.push_back(key.name);
      if (key.bound && key.composite) composite.push_back(key.name);
    }
    EXPECT_EQ(unbound, c.unbound);
    EXPECT_EQ(composite, c.composite);
  }
}

// With kIsEmpty an absent file still counts as a successful read, so the return value cannot tell
// the two situations apart; FileFound can. FilePath keeps the path that was tried.
TEST(SettingsUnread, a_missing_optional_file_is_told_from_an_empty_one) {
  testsupport::TempDir dir{"dialstow-unread"};
  Reader reader = Bound(kKeys);
  ASSERT_TRUE(reader.ReadConfigFile(dir.File("absent.yaml"), Missing::kIsEmpty).has_value());
  EXPECT_FALSE(reader.FileFound());
  EXPECT_EQ(reader.FilePath(), dir.File("absent.yaml"));
  // The same reader is used again, so this also shows that a second read turns FileFound from
  // false to true. A file holding just a comment is found but has no keys.
  ASSERT_TRUE(reader.ReadConfigFile(dir.Write("empty.yaml", "# nothing set\n")).has_value());
  EXPECT_TRUE(reader.FileFound());
  EXPECT_TRUE(reader.FileKeys().empty());
}

// A variable is reported when it matches a bound key once case, underscores, dashes and dots are
// set aside, yet is not the exact upper-case name. DB_HOST becomes dbhost and is reported;
// DB_HOSTNAME becomes dbhostname, which is no key.
TEST(SettingsUnread, environment_variables_that_spell_a_key_another_way) {
  struct EnvCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::pair<std::string, std::string>> want;  // variable, key
  };
  const std::vector<EnvCase> cases = {
      {"underscore", {{"DB_HOST", "a"}}, {{"DB_HOST", "dbhost"}}},
      {"lower_case", {{"dbport", "1"}}, {{"dbport", "dbport"}}},
      {"dash_and_dot",
       {{"DATA-BASE", "x"}, {"VER.BOSE", "debug"}},
       {{"DATA-BASE", "database"}, {"VER.BOSE", "verbose"}}},
      {"exact_name_is_read_not_reported", {{"DBHOST", "a"}}, {}},
      {"unrelated_variable", {{"DB_HOSTNAME", "a"}}, {}},
  };
  // Every variable the cases use. The loop below walks this list and not c.env, so a new case
  // whose variable is missing here would run without it being set.
  const std::vector<std::string> touched = {"DB_HOST",  "dbport", "DATA-BASE",
                                            "VER.BOSE", "DBHOST", "DB_HOSTNAME"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EnvGuard can be neither copied nor moved, hence the pointers. The vector dies at the end of
    // each round, which restores the environment before the next case.
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& name : touched) {
      // Stays nullopt for a name the case does not mention, and the guard then removes that
      // variable. A DB_HOST left in the developer's shell therefore cannot show up in the result.
      std::optional<std::string> value;
      for (const auto& [n, v] : c.env) {
        if (n == name) value = v;
      }
      guards.push_back(std::make_unique<EnvGuard>(name, value));
    }
    Reader reader = Bound(kKeys);
    // The variables are already set here, so an empty answer comes from AutomaticEnv not having
    // been called yet.
    EXPECT_TRUE(reader.MisspelledEnvironment().empty()) << "without AutomaticEnv nothing is read";
    reader.AutomaticEnv();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : reader.MisspelledEnvironment()) got.emplace_back(m.variable, m.key);
    // Both sides are sorted because the order of the report is not part of what is tested.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Three keys, three sources: dbport is set in the environment, database in the file, and dbhost in
// neither. The guard on DBHOST removes an inherited value that would otherwise turn kDefault into
// kEnvironment.
TEST(SettingsUnread, origin_of_each_value) {
  EnvGuard port("DBPORT", "3307");
  EnvGuard host("DBHOST", std::nullopt);
  testsupport::TempDir dir{"dialstow-unread"};
  Reader reader = Bound(kKeys);
  reader.AutomaticEnv();
  ASSERT_TRUE(reader.ReadConfigFile(dir.Write("c.yaml", "database: pbx\n")).has_value());
  EXPECT_EQ(reader.OriginOf("dbport"), Reader::Origin::kEnvironment);
  EXPECT_EQ(reader.OriginOf("database"), Reader::Origin::kFile);
  EXPECT_EQ(reader.OriginOf("dbhost"), Reader::Origin::kDefault);
}

// Distances count single-letter steps with case ignored, and a swap of neighbours is one step.
// "verbosity" to "verbose" takes 3: i becomes e, then t and y go. Nearest sets no limit of its
// own, as "warn" giving "info" at 4 shows, so a caller wanting close matches has to check the
// distance.
TEST(SettingsUnread, nearest_known_name) {
  struct NearCase {
    const char* word;
    std::vector<std::string> known;
    const char* want;
    std::size_t distance;  // from word to want
  };
  const std::vector<std::string> settings = {"dbhost", "dbport", "dbuser",    "database",
                                             "dbtls",  "dbca",   "memcached", "verbose"};
  const std::vector<NearCase> cases = {
      {"dbhots", settings, "dbhost", 1},         // two letters swapped
      {"db_host", settings, "dbhost", 1},        // one added
      {"dbhst", settings, "dbhost", 1},          // one left out
      {"memcache", settings, "memcached", 1},    //
      {"DATABSE", settings, "database", 1},      // case does not count
      {"verbosity", settings, "verbose", 3},     //
      {"debgu", {"debug", "info"}, "debug", 1},  // the verbose values
      {"Debug", {"debug", "info"}, "debug", 0},  //
      {"warn", {"debug", "info"}, "info", 4},    // nearest, if not near
      {"x", {}, "", 0},                          // nothing known
      {"ab", {"xb", "ax"}, "xb", 1},             // the first of two as near
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(text::Nearest(c.word, c.known), c.want);
    // An empty `want` means nothing was known, so there is no word to measure against and the
    // case's distance is not used.
    if (*c.want != '\0') {
      EXPECT_EQ(text::EditDistance(c.word, c.want), c.distance);
    }
  }
  // Against an empty word the distance is the other word's length, whichever side is empty.
  EXPECT_EQ(text::EditDistance("", "abc"), 3u);
  EXPECT_EQ(text::EditDistance("abc", ""), 3u);
  EXPECT_EQ(text::EditDistance("ab", "ba"), 1u);
}

}  // namespace
}  // namespace platform::settings
