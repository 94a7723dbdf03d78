// Where the settings of a run come from, seen through the built binary's
// configuration dump: flags, environment, the configuration file by its
// suffix, and defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

struct SourceCase {
  std::string name;
  std::string file_name;  // empty: no file written
  std::string file_content;
  std::map<std::string, std::string> env;
  std::vector<std::string> flags;
  std::string want_dump;  // the text between "config " and " app="
};

std::string Dump(const std::string& dbhost, const std::string& interval = "10",
                 const std::string& reload = "3600", const std::string& dbuser = "root") {
  return "{dbhost:" + dbhost + " dbuser:" + dbuser +
         " database:pbxconf memcached:127.0.0.1:1 verbose:debug interval:" + interval +
         " reload:" + reload + " filter: item:x}";
}

class SettingsSources : public ::testing::TestWithParam<SourceCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dialstow-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_P(SettingsSources, dump_shows_the_winning_source) {
  const SourceCase& c = GetParam();
  std::string path = dir_ + "/" + (c.file_name.empty() ? "none.yaml" : c.file_name);
  if (!c.file_name.empty()) std::ofstream(path) << c.file_content;

  testsupport::RunOptions options;
  options.env = c.env;
  // Nothing listens on port 1: the item read fails at once, after the dump.
  options.env["MEMCACHED"] = "127.0.0.1:1";
  options.env["VERBOSE"] = "debug";
  std::vector<std::string> args{"list", "--item", "x", "--config", path};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  auto r = testsupport::Run(args, options);

  auto err = testsupport::StripColours(r.err);
  auto at = err.find(" DBG config ");
  ASSERT_NE(at, std::string::npos) << err;
  auto from = at + std::string(" DBG config ").size();
  auto to = err.find(" app=dialstow\n", from);
  ASSERT_NE(to, std::string::npos) << err;
  EXPECT_EQ(err.substr(from, to - from), c.want_dump);
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << "the password must stay out of the log";
}

INSTANTIATE_TEST_SUITE_P(
    Binary, SettingsSources,
    ::testing::Values(
        SourceCase{"environment_over_file", "d.yaml", "dbhost: db2\n", {{"DBHOST", "db1"}}, {},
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
        SourceCase{"empty_environment_falls_to_file", "d.yaml", "dbhost: db2\n",
                   {{"DBHOST", ""}}, {}, Dump("db2")},
        SourceCase{"yaml_key_without_value_is_absent", "d.yaml", "dbhost:\ndbuser: pbx\n", {}, {},
                   Dump("localhost", "10", "3600", "pbx")},
        SourceCase{"keys_match_without_case", "d.json",
                   "{\"DBHost\": \"j1\", \"Interval\": 12.9, \"password\": \"s3cret\"}", {}, {},
                   Dump("j1", "12")},
        SourceCase{"dotenv_by_suffix", "d.env", "DBHOST=e1\nRELOAD=0x10\n", {}, {},
                   Dump("e1", "10", "16")},
        SourceCase{"toml_by_suffix", "d.toml", "dbhost = \"t1\"\ninterval = 7\n", {}, {},
                   Dump("t1", "7")},
        SourceCase{"unknown_suffix_reads_no_file", "d.conf", "dbhost: c1\n", {}, {},
                   Dump("localhost")},
        SourceCase{"suffix_case_matters", "d.YAML", "dbhost: c1\n", {}, {}, Dump("localhost")},
        SourceCase{"ini_keys_belong_to_sections", "d.ini", "dbhost = i1\n[main]\ndbhost = i2\n",
                   {}, {}, Dump("localhost")},
        SourceCase{"broken_file_is_skipped_silently", "d.json", "{\"dbhost\": ", {}, {},
                   Dump("localhost")},
        SourceCase{"prefixed_interval_from_environment", "", "", {{"INTERVAL", "0x1e"}}, {},
                   Dump("localhost", "30")},
        SourceCase{"octal_interval_from_environment", "", "", {{"INTERVAL", "010"}}, {},
                   Dump("localhost", "8")},
        SourceCase{"unreadable_interval_is_zero", "", "", {{"INTERVAL", "abc"}}, {},
                   Dump("localhost", "0")},
        SourceCase{"zero_fraction_dropped", "", "", {{"INTERVAL", "10.00"}}, {},
                   Dump("localhost", "10")},
        SourceCase{"reload_keeps_low_32_bits", "", "", {{"RELOAD", "4294967306"}}, {},
                   Dump("localhost", "10", "10")},
        SourceCase{"password_from_file_not_dumped", "d.yml", "password: s3cret\n", {}, {},
                   Dump("localhost")}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST(SetupRejects, unusable_database_host_ends_the_run) {
  testsupport::RunOptions options;
  options.env["PASSWORD"] = "s3cret";
  auto r = testsupport::Run({"load", "--dbhost", "bad host", "--verbose", "debug"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto err = testsupport::StripColours(r.err);
  EXPECT_NE(err.find(" ERR could not connect to the database app=dialstow database=pbxconf "
                     "dbhost=\"bad host\" error=\"invalid database connection parameters: the "
                     "host \\\"bad host\\\" is neither a host name nor an address\" user=root\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  // The process ends inside setup: no setup, loadCmd or main timing line.
  EXPECT_EQ(err.find("func setup"), std::string::npos) << err;
  EXPECT_EQ(err.find("func main"), std::string::npos) << err;
}

}  // namespace
