// Where the settings of a run come from, seen through the built binary's
// configuration dump: flags, environment, the configuration file by its
// suffix, and defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

namespace {

// One row of the precedence table. A row gives the same settings through up to three sources, and
// want_dump holds the complete dump, so a change in a setting the row does not mention fails the
// test too.
struct SourceCase {
  // Becomes part of the gtest name, so it must be unique in the table and made of letters, digits
  // and underscores.
  std::string name;
  std::string file_name;  // empty: no file written
  std::string file_content;
  std::map<std::string, std::string> env;
  std::vector<std::string> flags;
  std::string want_dump;  // the text between "config " and " app="
};

// Builds the whole expected dump. The fixed parts repeat what the test gives every run: the item
// x, the cache address and the debug level. The parameters are positional, so changing a late one
// means spelling out those before it: Dump("localhost", "10", "60") sets reload to 60 and leaves
// the interval at 10.
std::string Dump(const std::string& dbhost, const std::string& interval = "10",
                 const std::string& reload = "3600", const std::string& dbuser = "root",
                 const std::string& metrics = "", const std::string& maxage = "0") {
  return "{dbhost:" + dbhost + " dbport:3306 dbuser:" + dbuser +
         " database:pbxconf dbtls:off dbca: memcached:127.0.0.1:1 verbose:debug interval:" +
         interval + " reload:" + reload + " filter: item:x metrics:" + metrics +
         " maxage:" + maxage + " changes:poll serverid:0}";
}

// The dump with the database link's settings in place of their defaults.
std::string WithLink(std::string dump, const std::string& port, const std::string& tls,
                     const std::string& ca) {
  // These must match the text in Dump letter for letter. If one is missing there, find returns
  // npos and replace throws std::out_of_range, so a default changed in Dump has to be changed here
  // as well.
  const std::string defaults[] = {"dbport:3306", "dbtls:off", "dbca:"};
  const std::string values[] = {"dbport:" + port, "dbtls:" + tls, "dbca:" + ca};
  // The default of dbca is empty, so its replacement only grows the text: "dbca:" becomes
  // "dbca:ca.pem" and what follows moves right.
  for (int i = 0; i < 3; ++i) dump.replace(dump.find(defaults[i]), defaults[i].size(), values[i]);
  return dump;
}

// gtest makes a new fixture object for each row, so each run has a scratch directory of its own
// and rows may reuse a file name such as d.yaml.
class SettingsSources : public ::testing::TestWithParam<SourceCase> {
 protected:
  testsupport::TempDir scratch_{"dialstow-settings"};
  // Initialised from scratch_, so it must stay declared after it: members are built in the order
  // of declaration.
  const std::string dir_ = scratch_.Path();
};

// Runs the binary once per row and cuts the dump out of its standard error. The exit status is not
// compared, since the run is set up to fail at the cache once the dump is out.
TEST_P(SettingsSources, dump_shows_the_winning_source) {
  const SourceCase& c = GetParam();
  // Without a file the run names none: an empty path reads no file.
  std::string path = c.file_name.empty() ? "" : dir_ + "/" + c.file_name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the binary opens it.
  if (!c.file_name.empty()) std::ofstream(path) << c.file_content;

  testsupport::RunOptions options;
  // The row's variables go in first, so the two set below win over a row that names them.
  options.env = c.env;
  // Nothing listens on port 1: the item read fails at once, after the dump.
  options.env["MEMCACHED"] = "127.0.0.1:1";
  // The dump is a debug line. At a higher level there would be nothing to cut out, and the
  // expected text also says verbose:debug.
  options.env["VERBOSE"] = "debug";
  std::vector<std::string> args{"list", "--item", "x", "--config", path};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  auto r = testsupport::Run(args, options);

  // The markers below are plain text and would not match across colour codes.
  auto err = testsupport::StripColours(r.err);
  auto at = err.find(" DBG config ");
  ASSERT_NE(at, std::string::npos) << err;
  // Moves past the marker to the opening brace. In " DBG config {dbhost:db1 ...} app=dialstow" the
  // marker is 12 characters long, so the cut starts at at + 12.
  auto from = at + std::string(" DBG config ").size();
  // Searching from the start of the dump skips the same ending on earlier log lines. The newline
  // in the marker requires app to be the last field.
  auto to = err.find(" app=dialstow\n", from);
  ASSERT_NE(to, std::string::npos) << err;
  EXPECT_EQ(err.substr(from, to - from), c.want_dump);
  // This matters for the rows whose file sets a password. The dump has no password field, and this
  // check covers the rest of the log as well.
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << "the password must stay out of the log";
}

// The rows fix the order flag, environment, file, default, where an empty variable or a YAML key
// without a value counts as not given. They also fix how numbers are read: 0x10 is 16, 0x1e is 30,
// 010 is octal 8, and 12.9 in JSON drops to 12. In link_settings_environment_over_file the port
// 0x0cea is 3306, equal to the default, yet it must still beat the 3307 in the file.
INSTANTIATE_TEST_SUITE_P(
    Binary, SettingsSources,
    ::testing::Values(
        SourceCase{"environment_over_file",
                   "d.yaml",
                   "dbhost: db2\n",
                   {{"DBHOST", "db1"}},
                   {},
                   Dump("db1")},
        SourceCase{"flag_over_environment_and_file",
                   "d.yaml",
                   "dbhost: db2\n",
                   {{"DBHOST", "db1"}},
                   {"--dbhost", "db3"},
                   Dump("db3")},
        SourceCase{"flag_given_with_its_default_still_wins",
                   "",
                   "",
                   {{"DBHOST", "db1"}},
                   {"--dbhost", "localhost"},
                   Dump("localhost")},
        SourceCase{"empty_environment_falls_to_file",
                   "d.yaml",
                   "dbhost: db2\n",
                   {{"DBHOST", ""}},
                   {},
                   Dump("db2")},
        SourceCase{"yaml_key_without_value_is_absent",
                   "d.yaml",
                   "dbhost:\ndbuser: pbx\n",
                   {},
                   {},
                   Dump("localhost", "10", "3600", "pbx")},
        SourceCase{"keys_match_without_case",
                   "d.json",
                   "{\"DBHost\": \"j1\", \"Interval\": 12.9, \"password\": \"s3cret\"}",
                   {},
                   {},
                   Dump("j1", "12")},
        SourceCase{"dotenv_by_suffix",
                   "d.env",
                   "DBHOST=e1\nRELOAD=0x10\n",
                   {},
                   {},
                   Dump("e1", "10", "16")},
        SourceCase{
            "toml_by_suffix", "d.toml", "dbhost = \"t1\"\ninterval = 7\n", {}, {}, Dump("t1", "7")},
        SourceCase{"ini_keys_before_the_first_section_are_top_level",
                   "d.ini",
                   "dbhost = i1\ninterval = 0x1e\n[main]\ndbhost = i2\n",
                   {},
                   {},
                   Dump("i1", "30")},
        SourceCase{"ini_without_sections",
                   "d.ini",
                   "dbhost = i1\ndbuser: pbx\n",
                   {},
                   {},
                   Dump("i1", "10", "3600", "pbx")},
        SourceCase{"ini_default_section_is_top_level",
                   "d.ini",
                   "[main]\ndbhost = i2\n[default]\nreload = 60\n",
                   {},
                   {},
                   Dump("localhost", "10", "60")},
        SourceCase{"prefixed_interval_from_environment",
                   "",
                   "",
                   {{"INTERVAL", "0x1e"}},
                   {},
                   Dump("localhost", "30")},
        SourceCase{"octal_interval_from_environment",
                   "",
                   "",
                   {{"INTERVAL", "010"}},
                   {},
                   Dump("localhost", "8")},
        SourceCase{
            "zero_fraction_dropped", "", "", {{"INTERVAL", "10.00"}}, {}, Dump("localhost", "10")},
        SourceCase{"reload_at_the_top_of_its_range",
                   "",
                   "",
                   {{"RELOAD", "2147483647"}},
                   {},
                   Dump("localhost", "10", "2147483647")},
        SourceCase{"password_from_file_not_dumped",
                   "d.yml",
                   "password: s3cret\n",
                   {},
                   {},
                   Dump("localhost")},
        SourceCase{"metrics_and_maxage_from_file",
                   "d.yaml",
                   "metrics: 127.0.0.1:9551\nmaxage: 0x3c\n",
                   {},
                   {},
                   Dump("localhost", "10", "3600", "root", "127.0.0.1:9551", "60")},
        SourceCase{"metrics_and_maxage_environment_over_file",
                   "d.toml",
                   "metrics = \"127.0.0.1:9551\"\nmaxage = 60\n",
                   {{"METRICS", "[::1]:9552"}, {"MAXAGE", "90"}},
                   {},
                   Dump("localhost", "10", "3600", "root", "[::1]:9552", "90")},
        // The database link's settings follow the same rules.
        SourceCase{"link_settings_from_file",
                   "d.yaml",
                   "dbport: 3307\ndbtls: verify\ndbca: /etc/vantorel/ca.pem\n",
                   {},
                   {},
                   WithLink(Dump("localhost"), "3307", "verify", "/etc/vantorel/ca.pem")},
        SourceCase{"link_settings_environment_over_file",
                   "d.yaml",
                   "dbport: 3307\ndbtls: verify\n",
                   {{"DBPORT", "0x0cea"}, {"DBTLS", "required"}},
                   {"--dbca", "ca.pem"},
                   WithLink(Dump("localhost"), "3306", "required", "ca.pem")},
        // So do the source of changes and the replica id, shown like the rest.
        SourceCase{"changes_and_serverid_environment_over_file",
                   "d.yaml",
                   "changes: poll\nserverid: 5\n",
                   {{"CHANGES", "binlog"}, {"SERVERID", "4294967295"}},
                   {},
                   [] {
                     // Dump has no parameters for these two settings, so the row patches the
                     // finished text. The id 4294967295 is the largest that fits in 32 unsigned
                     // bits; RefusedCases holds the next one up.
                     std::string dump = Dump("localhost");
                     // The two settings stand next to each other at the end of the dump, so one
                     // replacement covers both.
                     const std::string defaults = "changes:poll serverid:0";
                     return dump.replace(dump.find(defaults), defaults.size(),
                                         "changes:binlog serverid:4294967295");
                   }()}),
    [](const ::testing::TestParamInfo<SourceCase>& param_info) { return param_info.param.name; });

// Settings that cannot be used end the run before any work: one error line
// that names the setting or the file, status 1, nothing on standard output,
// no run log at all.
struct RefusedCase {
  // Becomes part of the gtest name. Names built in loops add the label of the bad text, and the
  // file suffix where there is one, to stay unique.
  std::string name;
  std::string file_name;  // empty: no file written
  std::string file_content;
  std::map<std::string, std::string> env;
  std::string want_err;    // {file} stands for the quoted path
  // The default lets rows stop after want_err. A row that sets it to false still needs a
  // file_name, because the path is built from that.
  bool write_file = true;  // false: the path is named but no file is made
};

// Builds the table in code because most rows are combinations: each bad text is crossed with four
// variables and eight file formats. The expected messages are complete, with only the path left
// open as {file}.
std::vector<RefusedCase> RefusedCases() {
  std::vector<RefusedCase> cases;
  // What a setting counted in seconds takes, after the reader's words.
  const std::string kSeconds = " (a whole number of seconds was expected)";
  // Follows the wording of Go's strconv errors. For "10s" it gives: strconv.ParseInt: parsing
  // "10s": invalid syntax.
  const auto parse_int = [](const std::string& text) {
    return "strconv.ParseInt: parsing \"" + text + "\": invalid syntax";
  };
  struct Bad {
    // The label goes into test names, so it is kept to letters, digits and underscores; the text
    // is what the setting is given.
    std::string label, text;
  };
  // Two of these begin with digits. They must be refused as a whole: reading "10s" as 10 or "1h"
  // as 1 would hide that units are not understood.
  const std::vector<Bad> bad = {{"unit_seconds", "10s"}, {"unit_hours", "1h"}, {"word", "ten"}};
  for (const auto& b : bad) {
    cases.push_back({"env_interval_" + b.label,
                     "",
                     "",
                     {{"INTERVAL", b.text}},
                     "Error: invalid value \"" + b.text +
                         "\" for \"interval\" from environment variable INTERVAL: " +
                         parse_int(b.text) + kSeconds + "\n"});
    cases.push_back({"env_maxage_" + b.label,
                     "",
                     "",
                     {{"MAXAGE", b.text}},
                     "Error: invalid value \"" + b.text +
                         "\" for \"maxage\" from environment variable MAXAGE: " +
                         parse_int(b.text) + kSeconds + "\n"});
    // A port is not a time, so this message ends without the words about seconds.
    cases.push_back(
        {"env_dbport_" + b.label,
         "",
         "",
         {{"DBPORT", b.text}},
         "Error: invalid value \"" + b.text +
             "\" for \"dbport\" from environment variable DBPORT: " + parse_int(b.text) + "\n"});
    cases.push_back({"env_reload_" + b.label,
                     "",
                     "",
                     {{"RELOAD", b.text}},
                     "Error: invalid value \"" + b.text +
                         "\" for \"reload\" from environment variable RELOAD: " +
                         parse_int(b.text) + kSeconds + "\n"});
    // The same text in every file format, in the way each writes a value.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"yaml", "interval: " + b.text + "\n"},         {"yml", "interval: \"" + b.text + "\"\n"},
        {"json", "{\"interval\": \"" + b.text + "\"}"}, {"toml", "interval = \"" + b.text + "\"\n"},
        {"hcl", "interval = \"" + b.text + "\"\n"},     {"properties", "interval=" + b.text + "\n"},
        {"env", "INTERVAL=" + b.text + "\n"},           {"ini", "interval = " + b.text + "\n"},
    };
    // The suffix selects the format, so it is both the file name's ending and part of the test
    // name. All formats must give the same message, naming the file where the rows above name a
    // variable. The yaml row leaves the value bare and the yml row quotes it, which must make no
    // difference.
    for (const auto& [suffix, content] : files) {
      cases.push_back({"file_" + suffix + "_interval_" + b.label,
                       "d." + suffix,
                       content,
                       {},
                       "Error: invalid value \"" + b.text +
                           "\" for \"interval\" in configuration file {file}: " +
                           parse_int(b.text) + kSeconds + "\n"});
    }
  }
  // Integers the setting cannot hold, which once wrapped to other values.
  const auto range = [](const std::string& text) {
    // Same opening as parse_int but another ending: these texts are well-formed integers that are
    // too large or too small.
    return "strconv.ParseInt: parsing \"" + text + "\": value out of range";
  };
  // The limits are those of a signed 32-bit integer. 2147483648 is one more than the value that
  // reload_at_the_top_of_its_range accepts, and 4294967296 cut to 32 bits would turn into 0.
  const std::vector<Bad> beyond = {{"one_past_the_top", "2147483648"},
                                   {"two_to_the_32", "4294967296"},
                                   {"one_below_the_bottom", "-2147483649"}};
  for (const auto& b : beyond) {
    cases.push_back({"env_reload_" + b.label,
                     "",
                     "",
                     {{"RELOAD", b.text}},
                     "Error: invalid value \"" + b.text +
                         "\" for \"reload\" from environment variable RELOAD: " + range(b.text) +
                         kSeconds + "\n"});
  }
  // YAML gives this value as a bare number, so the message shows it without quotes and without the
  // strconv words. It is 2^32 + 10, which would pass for a plausible 10 seconds if it were cut to
  // 32 bits.
  cases.push_back({"file_yaml_reload_out_of_range",
                   "d.yaml",
                   "reload: 4294967306\n",
                   {},
                   "Error: invalid value 4294967306 for \"reload\" in configuration file {file}: "
                   "value out of range (a whole number of seconds was expected)\n"});
  // The source of changes and the replica id: a value no source reads, or an
  // id the replication protocol cannot carry, is refused as it is given.
  const std::vector<RefusedCase> sources = {
      {"env_changes_misspelled",
       "",
       "",
       {{"CHANGES", "binlg"}},
       "Error: invalid value \"binlg\" for \"changes\": poll or binlog\n"},
      {"file_changes_in_capitals",
       "d.yaml",
       "changes: BINLOG\n",
       {},
       "Error: invalid value \"BINLOG\" for \"changes\": poll or binlog\n"},
      {"env_serverid_negative",
       "",
       "",
       {{"SERVERID", "-1"}},
       "Error: invalid value \"-1\" for \"serverid\": 0 to 4294967295\n"},
      {"env_serverid_past_32_bits",
       "",
       "",
       {{"SERVERID", "4294967296"}},
       "Error: invalid value \"4294967296\" for \"serverid\": 0 to 4294967295\n"},
  };
  // The messages of these rows name the setting but not where it came from: a bad changes value
  // reads the same from the environment as from a file.
  cases.insert(cases.end(), sources.begin(), sources.end());
  // Here the file as a whole is at fault, so no setting is named. Parser messages are quoted in
  // full with their positions, so a library that changes its wording breaks these rows. In
  // broken_toml, column 10 is the newline after "dbhost = ".
  const std::vector<RefusedCase> files = {
      {"broken_yaml",
       "d.yaml",
       "dbhost: [db1\n",
       {},
       "Error: configuration file {file}: invalid YAML: yaml-cpp: error at line 2, column 1: end "
       "of sequence flow not found\n"},
      {"broken_json",
       "d.json",
       "{\"dbhost\": ",
       {},
       "Error: configuration file {file}: invalid JSON: [json.exception.parse_error.101] parse "
       "error at line 1, column 12: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal\n"},
      {"broken_toml",
       "d.toml",
       "dbhost = \n",
       {},
       "Error: configuration file {file}: invalid TOML: line 1, column 10: Error while parsing "
       "key-value pair: expected value, saw "
       "'\\n'\n"},
      {"broken_hcl",
       "d.hcl",
       "dbhost = \"db1\n",
       {},
       "Error: configuration file {file}: unterminated string\n"},
      {"broken_properties",
       "d.properties",
       "unicode = \\u12G4\n",
       {},
       "Error: configuration file {file}: invalid unicode escape\n"},
      {"broken_dotenv",
       "d.env",
       "not a setting\n",
       {},
       "Error: configuration file {file}: invalid line in dotenv file\n"},
      {"broken_ini",
       "d.ini",
       "[main\ndbhost = i1\n",
       {},
       "Error: configuration file {file}: invalid section header\n"},
      {"unknown_suffix",
       "d.conf",
       "dbhost: c1\n",
       {},
       "Error: configuration file {file}: unsupported type \"conf\" (the suffix must be one of "
       "yaml, yml, json, toml, hcl, tfvars, properties, props, prop, dotenv, env, ini)\n"},
      {"suffix_case_matters",
       "d.YAML",
       "dbhost: c1\n",
       {},
       "Error: configuration file {file}: unsupported type \"YAML\" (the suffix must be one of "
       "yaml, yml, json, toml, hcl, tfvars, properties, props, prop, dotenv, env, ini)\n"},
      {"missing_named_file",
       "none.yaml",
       "",
       {},
       "Error: configuration file {file}: cannot open: No such file or directory\n",
       false},
      // The file comes before the environment: its fault is the one named.
      {"broken_file_before_bad_env",
       "d.json",
       "{",
       {{"INTERVAL", "ten"}},
       "Error: configuration file {file}: invalid JSON: [json.exception.parse_error.101] parse "
       "error at line 1, column 2: syntax error while parsing object key - unexpected end of "
       "input; expected string literal\n"},
  };
  cases.insert(cases.end(), files.begin(), files.end());
  return cases;
}

// gtest finds this by argument-dependent lookup when it prints a parameter, so it must stay in the
// namespace of RefusedCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SettingsRefusedRun : public ::testing::TestWithParam<RefusedCase> {
 protected:
  testsupport::TempDir scratch_{"dialstow-settings"};
  const std::string dir_ = scratch_.Path();
};

// Compares standard error as a whole, so even one debug line before or after the error fails. This
// is what shows that the settings are checked before anything is logged.
TEST_P(SettingsRefusedRun, error_line_and_status_one_before_any_work) {
  const RefusedCase& c = GetParam();
  // Built even when the row writes no file, so that missing_named_file names a path inside the
  // scratch directory where nothing exists.
  const std::string path = c.file_name.empty() ? "" : dir_ + "/" + c.file_name;
  if (!c.file_name.empty() && c.write_file) std::ofstream(path) << c.file_content;
  std::string want = c.want_err;
  // The message puts the path in quotes, so they are added with it; 6 is the length of "{file}".
  // Rows about environment variables have no placeholder and are compared as they stand.
  if (const auto at = want.find("{file}"); at != std::string::npos) {
    want.replace(at, 6, "\"" + path + "\"");
  }
  // The three commands share the same rules for settings, so each must refuse the row with the
  // same text.
  for (const std::string command : {"load", "watch", "list"}) {
    SCOPED_TRACE(command);
    testsupport::RunOptions options;
    options.env = c.env;
    options.env["VERBOSE"] = "debug";
    // Nothing listens here: a run that got as far as its work would say so.
    options.env["MEMCACHED"] = "127.0.0.1:1";
    options.env["DBHOST"] = "127.0.0.1";
    // A watch that accepted the bad setting would go on running. The limit turns that into a
    // failed timed_out check instead of a test that hangs.
    options.timeout = std::chrono::milliseconds(10000);
    auto r = testsupport::Run({command, "--config", path}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Binary, SettingsRefusedRun, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& param_info) {
                           return param_info.param.name;
                         });

TEST(SettingsDefaultFile, absent_default_file_is_silent_but_a_named_one_is_not) {
  testsupport::RunOptions options;
  options.env["MEMCACHED"] = "127.0.0.1:1";
  options.env["VERBOSE"] = "debug";
  // The built-in path does not exist on a test machine: the run goes on.
  ASSERT_NE(::access(DIALSTOW_CONFIG_PATH, F_OK), 0);
  // No --config here, unlike the tests above, so the program falls back to its built-in path.
  auto quiet = testsupport::Run({"list", "--item", "x"}, options);
  EXPECT_EQ(quiet.err.find("Error:"), std::string::npos) << quiet.err;
  // The absence of an error alone would not show much. The dump proves that the run got past
  // reading its settings.
  EXPECT_NE(testsupport::StripColours(quiet.err).find(" DBG config {"), std::string::npos)
      << quiet.err;
  // The same path named on the command line must be there.
  auto named = testsupport::Run({"list", "--item", "x", "-c", DIALSTOW_CONFIG_PATH}, options);
  EXPECT_EQ(named.status, 1);
  // The path macro is a string literal and is joined to its neighbours at compile time. The
  // comparison is exact although VERBOSE is debug, so no log line may come with the error.
  EXPECT_EQ(named.err, "Error: configuration file \"" DIALSTOW_CONFIG_PATH
                       "\": cannot open: "
                       "No such file or directory\n");
}

TEST(SetupRejects, unusable_database_host_ends_the_run) {
  testsupport::RunOptions options;
  options.env["PASSWORD"] = "s3cret";
  // The space makes the host unusable as a name and as an address, so it is refused before a
  // connection is tried.
  auto r = testsupport::Run({"load", "--dbhost", "bad host", "--verbose", "debug"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto err = testsupport::StripColours(r.err);
  // The log quotes a value that contains spaces and escapes the quotes inside it, hence the
  // doubled escapes here. The user and database shown are the defaults, since the run sets
  // neither.
  EXPECT_NE(err.find(" ERR could not connect to the database app=dialstow database=pbxconf "
                     "dbhost=\"bad host\" error=\"invalid database connection parameters: the "
                     "host \\\"bad host\\\" is neither a host name nor an address\" user=root\n"),
            std::string::npos)
      << err;
  // The password was given through the environment, and the failure line lists the connection's
  // other parameters, so this is where it could slip out.
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  // The process ends inside setup: no setup, loadCmd or main timing line.
  EXPECT_EQ(err.find("func setup"), std::string::npos) << err;
  EXPECT_EQ(err.find("func main"), std::string::npos) << err;
}

// The database link's settings are checked with the other connection
// parameters: the same line, status 1, nothing contacted.
TEST(SetupRejects, unusable_link_settings_end_the_run) {
  struct LinkCase {
    const char* name;
    std::vector<std::string> args;
    // Written as it appears inside the quoted error field, so quotes within it carry a backslash.
    std::string error;
  };
  // Each row breaks one rule: the mode must be a known one, verify needs a CA file, that file must
  // be readable, and a port cannot exceed 65535.
  const std::vector<LinkCase> cases = {
      {"unknown_tls_mode",
       {"--dbtls", "yes"},
       "the TLS mode \\\"yes\\\" is none of off, required and verify"},
      {"verify_without_ca", {"--dbtls", "verify"}, "TLS verify needs a CA file"},
      {"verify_with_a_missing_ca",
       {"--dbtls", "verify", "--dbca", "/nonexistent/pbx-ca.pem"},
       "the CA file \\\"/nonexistent/pbx-ca.pem\\\" cannot be read: No such file or directory"},
      {"port_out_of_range", {"--dbport", "70000"}, "the port 70000 is out of range"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The host itself is well-formed, so the link settings are what gets refused. The .example
    // domain is reserved and belongs to no real server.
    std::vector<std::string> args = {"load", "--dbhost", "db.example"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(args, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto err = testsupport::StripColours(r.err);
    // Unlike "bad host" above, this host has no spaces, so the log shows it without quotes.
    EXPECT_NE(err.find(" ERR could not connect to the database app=dialstow database=pbxconf "
                       "dbhost=db.example error=\"invalid database connection parameters: " +
                       c.error + "\" user=root\n"),
              std::string::npos)
        << err;
  }
}

}  // namespace

namespace {

// The lines of a run's standard error at one level, without colours and
// without the clock: "WRN <message> app=dialstow <fields>".
std::vector<std::string> LevelLines(const std::string& err, const std::string& level) {
  // Keeps the order of the log, which lets callers pick a line by its index. An empty result means
  // that nothing was logged at that level.
  std::vector<std::string> lines;
  std::istringstream in(testsupport::StripColours(err));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" " + level + " ");
    // Skips the leading space and drops all before it, so "<clock> WRN text app=dialstow" becomes
    // "WRN text app=dialstow". The spaces around the level keep it from matching inside a longer
    // word.
    if (at != std::string::npos) lines.push_back(line.substr(at + 1));
  }
  return lines;
}

// One row per way of giving a name or value that no setting can use. Such input must not end the
// run, in contrast to the rows of RefusedCase.
struct UnreadCase {
  std::string name;
  std::string file_name;  // empty: --config ""
  std::string file_content;
  std::map<std::string, std::string> env;
  std::vector<std::string> flags;
  std::string want;  // the one warning line; {file} stands for the path
};

class SettingsUnreadRun : public ::testing::TestWithParam<UnreadCase> {
 protected:
  testsupport::TempDir scratch_{"dialstow-unread"};
};

// One warning line naming what no setting reads and the known name nearest
// to it; the run goes on with what it could read (here to the cache, which
// does not answer).
TEST_P(SettingsUnreadRun, one_warning_line_with_the_nearest_name_and_the_run_goes_on) {
  // Rows set no VERBOSE variable: the warning has to show without debug output being asked for.
  const UnreadCase& c = GetParam();
  // Write makes the file and returns its path, which serves both as the argument and as the text
  // expected in the warning.
  const std::string path = c.file_name.empty() ? "" : scratch_.Write(c.file_name, c.file_content);
  testsupport::RunOptions options;
  options.env = c.env;
  options.env["MEMCACHED"] = "127.0.0.1:1";
  std::vector<std::string> args{"list", "--item", "x", "--config", path};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  auto r = testsupport::Run(args, options);
  std::string want = c.want;
  // The log field holds the bare path, so no quotes are added here, unlike in SettingsRefusedRun.
  if (const auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, path);
  // Comparing with a list of one line fails on a missing warning and on a second one alike.
  EXPECT_EQ(LevelLines(r.err, "WRN"), std::vector<std::string>{want}) << r.err;
  // The refused connection proves that the run reached its work after the warning. It must also be
  // the only error, so the unread setting is not reported again at this level.
  EXPECT_EQ(LevelLines(r.err, "ERR"),
            std::vector<std::string>{"ERR dial tcp 127.0.0.1:1: connect: connection refused "
                                     "app=dialstow server=memcached"})
      << r.err;
  // The status comes from the cache that does not answer, not from the warning.
  EXPECT_EQ(r.status, 1);
}

// What gets named depends on the nesting. In TOML the unknown table db is reported itself and not
// its host key, while an INI key is reported with its section, as mysql.host. A known name that
// holds a mapping gets a message of its own without a closest field, since the name is right and
// only the value is unusable.
INSTANTIATE_TEST_SUITE_P(
    Binary, SettingsUnreadRun,
    ::testing::Values(
        UnreadCase{"file_key_typo",
                   "dialstow.yaml",
                   "dbhots: db1\n",
                   {},
                   {},
                   "WRN unknown setting in the configuration file, ignored app=dialstow "
                   "closest=dbhost file={file} setting=dbhots"},
        UnreadCase{"nested_key_under_an_unknown_one",
                   "dialstow.toml",
                   "[db]\nhost = \"db1\"\n",
                   {},
                   {},
                   "WRN unknown setting in the configuration file, ignored app=dialstow "
                   "closest=dbca file={file} setting=db"},
        UnreadCase{"nested_key_under_a_known_one",
                   "dialstow.json",
                   R"({"database": {"name": "pbx"}})",
                   {},
                   {},
                   "WRN setting in the configuration file holds a list or a mapping, read as "
                   "empty app=dialstow file={file} setting=database"},
        UnreadCase{"ini_section_key",
                   "dialstow.ini",
                   "[mysql]\nhost = db1\n",
                   {},
                   {},
                   "WRN unknown setting in the configuration file, ignored app=dialstow "
                   "closest=dbhost file={file} setting=mysql.host"},
        // As /etc/default/dialstow hands it to the service.
        UnreadCase{"environment_file_variable",
                   "",
                   "",
                   {{"DB_HOST", "db1"}},
                   {},
                   "WRN environment variable names no setting, ignored app=dialstow "
                   "closest=DBHOST variable=DB_HOST"},
        UnreadCase{"verbose_flag_value",
                   "",
                   "",
                   {},
                   {"--verbose", "debgu"},
                   "WRN unknown verbose value, read as info app=dialstow closest=debug "
                   "verbose=debgu"}),
    [](const ::testing::TestParamInfo<UnreadCase>& param_info) { return param_info.param.name; });

// The configuration file read, or none, is named at debug; when the
// built-in file is missing and nothing else set anything, at info, since the
// built-in defaults then explain the first error.
TEST(SettingsDefaultFile, the_file_read_or_its_absence_is_named) {
  testsupport::TempDir scratch{"dialstow-unread"};
  const std::string file = scratch.Write("dialstow.yaml", "memcached: 127.0.0.1:1\n");
  testsupport::RunOptions options;
  options.env["VERBOSE"] = "debug";
  auto read = testsupport::Run({"list", "--item", "x", "-c", file}, options);
  // Index 1 is the second debug line, so the position is part of the check: a new debug line
  // logged before this one would shift it.
  EXPECT_EQ(LevelLines(read.err, "DBG")[1], "DBG configuration file read app=dialstow file=" + file)
      << read.err;
  // An empty path asks for no file at all, so the line expected below has no file field.
  auto none =
      testsupport::Run({"list", "--item", "x", "-c", "", "--memcached", "127.0.0.1:1"}, options);
  EXPECT_EQ(LevelLines(none.err, "DBG")[1], "DBG no configuration file app=dialstow") << none.err;
  ASSERT_NE(::access(DIALSTOW_CONFIG_PATH, F_OK), 0);
  // Without -c the built-in path is tried, and though it is missing the line names it. That tells
  // this run apart from the one with an empty path.
  auto set = testsupport::Run({"list", "--item", "x", "--memcached", "127.0.0.1:1"}, options);
  EXPECT_EQ(LevelLines(set.err, "DBG")[1],
            "DBG no configuration file app=dialstow file=" DIALSTOW_CONFIG_PATH)
      << set.err;
  // The address flag and VERBOSE both count as something set, so the absence stays at debug level.
  EXPECT_TRUE(LevelLines(set.err, "INF").empty()) << set.err;
  // Nothing set: the database default (root on localhost) is refused or
  // absent, and the line before says why the run went there.
  auto bare = testsupport::Run({"load"});
  // The run gets no flags and no options, so this line must appear without VERBOSE. A single
  // setting from a flag or the environment would move it to debug, as in the run before.
  EXPECT_EQ(LevelLines(bare.err, "INF"),
            std::vector<std::string>{
                "INF no configuration file, and no setting from a flag or the environment: every "
                "setting is its built-in default app=dialstow file=" DIALSTOW_CONFIG_PATH})
      << bare.err;
  // The status comes from the database login that fails with the defaults; the missing built-in
  // file is not an error in itself.
  EXPECT_EQ(bare.status, 1);
}

}  // namespace
