/*
 * Builds the command tree that the parser runs on: a root with four subcommands, each given its
 * help text and the caller's action. Flags shared by the commands hang on the root, while those of
 * one command hang on that command. Apart from the path of the configuration file, the values
 * reach the actions through the settings reader bound to these flags, which fills Config. The
 * defaults written here are therefore the program's defaults.
 */
#include "cmd/tree.h"

#include <utility>

#include "cmd/root.h"
#include "cmd/version.h"

namespace dialstow::cmd {

// Each action is moved out of the by-value parameter into its one command; the root gets none. The
// body then stores the address of cfgFile in a flag, so the tree has to stay where it was built,
// which the deleted copy operations ensure.
CommandTree::CommandTree(TreeActions actions)
    : root("dialstow", "Dialstow moves database data into in memory cache",
           "Dialstow loads data from mysql to memcached and periodically updates the data"),
      list("list", "Display the content of the cache",
           "Displays all the keys in memcached. With --filter, only the keys whose line of the "
           "listing\n"
           "(\"ITEM <key> [<bytes> b; <expiry> s]\") matches the regular expression (RE2) "
           "anywhere. With\n"
           "--item, the value stored under that key.",
           std::move(actions.list)),
      load("load", "Load data from MySQL database into memcached",
           "Reads the PBX configuration through the database's procedures, formats it so that the "
           "Asterisk\ndialplan reads each record from one cache item, and loads it into memcached.",
           std::move(actions.load)),
      watch("watch", "Update memcached from database at specified interval",
            "Update memcached using database at specified time interval", std::move(actions.watch)),
      version("version", "Print the version and the libraries it was built with",
              "Prints the program's version, then the version of each library it was built "
              "with, one per line",
              std::move(actions.version)) {
  root.AddCommand(list);
  list.PersistentFlags().String("filter", '\0', "", "Regex to use when listing item keys");
  list.PersistentFlags().String("item", '\0', "", "Item key");

  root.AddCommand(load);

  // A reference, since flags added to a copy would never reach the root.
  auto& global = root.PersistentFlags();
  // The built-in path follows the prefix the program is built for
  // (/etc/vantorel/ for /usr, <prefix>/etc/vantorel/ otherwise), so that an
  // installed program finds the file its install laid out.
  global.String("config", 'c', DIALSTOW_CONFIG_PATH, "Configuration file", &cfgFile);
  global.String("dbhost", '\0', "localhost", "Database host");
  global.Int("dbport", '\0', 3306, "Database server's TCP port");
  global.String("dbtls", '\0', "off", "TLS to the database - off, required or verify")
      .OfferValues({"off", "required", "verify"});
  global.String("dbca", '\0', "",
                "CA file that signs the database server's certificate (dbtls verify)");
  global.String("dbuser", '\0', "root", "Database user");
  global.String("password", '\0', "", "Database user's password");
  global.String("database", '\0', "pbxconf", "Database");
  global.String("verbose", '\0', "info", "Verbosity - info or debug")
      .OfferValues({"debug", "info"});
  global.String("memcached", '\0', "localhost:11212", "Memcached host with port");

  root.AddCommand(watch);
  // IntervalOf later bounds the number, so a value below 0 ends up as 0.
  watch.PersistentFlags()
      .Int("interval", '\0', 10, "Interval (secs) for reading the database and updating cache")
      .Expects(kSeconds);
  watch.PersistentFlags()
      .Int("reload", '\0', 3600, "Interval (secs) for full cache reload")
      .Expects(kSeconds);
  watch.PersistentFlags().String("metrics", '\0', "",
                                 "Address (host:port) serving /metrics and /healthz; empty: none");
  // With 0 the bound follows the interval: the default 10 gives 30, raised to 60, while an
  // interval of 30 gives 90.
  watch.PersistentFlags()
      .Int("maxage", '\0', 0,
           "Seconds since the cache was last complete after which /healthz "
           "fails; 0: three intervals, at least 60")
      .Expects(kSeconds);
  // These words repeat the names in kChangesValues; a new source needs both.
  watch.PersistentFlags()
      .String("changes", '\0', "poll",
              "Source of changes - poll (the tables' stamps each interval) or binlog (the "
              "database's binary log)")
      .OfferValues({"binlog", "poll"});
  // The range in the help text is the one OpenLoadCycle draws from, 3000000000 plus 0 to
  // 999999999, and has to change with it.
  watch.PersistentFlags().Int("serverid", '\0', 0,
                              "Replica server id for --changes binlog; 0: drawn at start from "
                              "3000000000-3999999999");

  root.AddCommand(version);
  root.SetVersion(VersionText());
}

}  // namespace dialstow::cmd
