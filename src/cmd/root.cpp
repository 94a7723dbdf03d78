#include "cmd/root.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flag_binding.h"
#include "cmd/list.h"
#include "cmd/load.h"
#include "cmd/tree.h"
#include "cmd/version.h"
#include "cmd/watch.h"
#include "platform/log/log.h"
#include "platform/process/confine.h"
#include "platform/settings/settings.h"
#include "platform/text/ascii.h"
#include "platform/text/nearest.h"
#include "service/plan/schedule.h"

namespace dialstow::cmd {

namespace {

void bindFlag(platform::settings::Reader& reader, const std::string& key,
              platform::cli::Command& command) {
  const platform::cli::Flag* flag = command.PersistentFlags().Lookup(key);
  if (flag != nullptr) reader.BindFlag(key, SettingsView(*flag));
}

// One warning line for each name the settings were given that no setting
// reads, and for a verbose value the program does not know, each with the
// known name nearest to it: a typo then shows instead of running on a
// silent default. The run goes on.
void warnUnread(const platform::settings::Reader& r, const Config& config) {
  namespace log = platform::log;
  const std::vector<std::string> known = r.BoundKeys();
  for (const auto& key : r.FileKeys()) {
    if (!key.bound) {
      log::Warn()
          .Str("file", r.FilePath())
          .Str("setting", key.name)
          .Str("closest", platform::text::Nearest(key.name, known))
          .Msg("unknown setting in the configuration file, ignored");
    } else if (key.composite) {
      log::Warn()
          .Str("file", r.FilePath())
          .Str("setting", key.name)
          .Msg("setting in the configuration file holds a list or a mapping, read as empty");
    }
  }
  for (const auto& misspelled : r.MisspelledEnvironment()) {
    log::Warn()
        .Str("variable", misspelled.variable)
        .Str("closest", platform::text::Upper(misspelled.key))
        .Msg("environment variable names no setting, ignored");
  }
  const std::vector<std::string> levels(std::begin(kVerboseValues), std::end(kVerboseValues));
  if (std::find(levels.begin(), levels.end(), config.verbose) == levels.end()) {
    log::Warn()
        .Str("verbose", config.verbose)
        .Str("closest", platform::text::Nearest(config.verbose, levels))
        .Msg("unknown verbose value, read as info");
  }
}

// A refused value of a setting counted in seconds, with what it takes in
// plain words after the reader's own.
platform::Error inSeconds(platform::Error refused) {
  refused.text += std::string(" (") + kSeconds + " was expected)";
  return refused;
}

// The built-in path is optional; a file the operator named, or any file
// that is there but unusable, must not be passed over in silence.
platform::Status readConfigFile(platform::settings::Reader& r, const std::string& cfgFile,
                                platform::cli::Command& root) {
  if (cfgFile.empty()) return {};
  namespace settings = platform::settings;
  const platform::cli::Flag* named = root.PersistentFlags().Lookup("config");
  const bool optional = named == nullptr || !named->Changed();
  return r.ReadConfigFile(cfgFile,
                          optional ? settings::Missing::kIsEmpty : settings::Missing::kFails);
}

// The settings only `watch` reads, the ones that can be refused. They are
// read in this order, so that of several refused values the first is told.
platform::Status readWatchSettings(platform::settings::Reader& r, Config& config) {
  auto interval = r.GetInt64("interval");
  if (!interval) return platform::Fail(inSeconds(interval.error()));
  config.intervalGiven = *interval;
  config.interval = IntervalOf(*interval);
  auto reload = r.GetInt32("reload");
  if (!reload) return platform::Fail(inSeconds(reload.error()));
  config.reload = std::chrono::seconds(*reload);
  auto maxage = r.GetInt64("maxage");
  if (!maxage) return platform::Fail(inSeconds(maxage.error()));
  config.maxage = std::chrono::seconds(*maxage);
  const std::string changes = r.GetString("changes");
  const auto* kind =
      std::find_if(std::begin(kChangesValues), std::end(kChangesValues),
                   [&changes](const ChangesValue& value) { return changes == value.name; });
  if (kind == std::end(kChangesValues)) {
    return platform::Fail("invalid value \"" + changes + "\" for \"changes\": poll or binlog");
  }
  config.changes = kind->kind;
  auto serverid = r.GetInt64("serverid");
  if (!serverid) return platform::Fail(serverid.error());
  if (*serverid < 0 || *serverid > 4294967295) {
    return platform::Fail("invalid value \"" + std::to_string(*serverid) +
                          "\" for \"serverid\": 0 to 4294967295");
  }
  config.serverid = *serverid;
  return {};
}

}  // namespace

std::chrono::seconds IntervalOf(std::int64_t seconds) {
  return std::chrono::seconds(
      std::clamp<std::int64_t>(seconds, 0, service::kLongestInterval.count()));
}

void BindSettings(platform::settings::Reader& reader, CommandTree& tree) {
  for (const char* key : {"dbhost", "dbport", "dbuser", "password", "database", "dbtls", "dbca",
                          "verbose", "memcached"}) {
    bindFlag(reader, key, tree.root);
  }
  bindFlag(reader, "filter", tree.list);
  bindFlag(reader, "item", tree.list);
  bindFlag(reader, "interval", tree.watch);
  bindFlag(reader, "reload", tree.watch);
  bindFlag(reader, "metrics", tree.watch);
  bindFlag(reader, "maxage", tree.watch);
  bindFlag(reader, "changes", tree.watch);
  bindFlag(reader, "serverid", tree.watch);
}

// The settings from flags, environment, the configuration file and
// defaults. Fails, naming the file or the setting, when the file cannot be
// used or an integer setting does not read.
platform::Result<Config> InitConfig(platform::settings::Reader& r, const std::string& cfgFile,
                                    platform::cli::Command& root) {
  namespace settings = platform::settings;
  r.AutomaticEnv();
  if (auto read = readConfigFile(r, cfgFile, root); !read) return platform::Fail(read.error());
  Config config;
  config.verbose = r.GetString("verbose");
  config.dbhost = r.GetString("dbhost");
  config.dbuser = r.GetString("dbuser");
  config.password = r.GetString("password");
  config.database = r.GetString("database");
  auto dbport = r.GetInt64("dbport");
  if (!dbport) return platform::Fail(dbport.error());
  config.dbport = *dbport;
  config.dbtls = r.GetString("dbtls");
  config.dbca = r.GetString("dbca");
  config.memcached = r.GetString("memcached");
  config.filter = r.GetString("filter");
  config.item = r.GetString("item");
  config.metrics = r.GetString("metrics");
  if (auto read = readWatchSettings(r, config); !read) return platform::Fail(read.error());
  config.configFile = cfgFile.empty() ? std::string() : r.FilePath();
  config.configFileFound = !cfgFile.empty() && r.FileFound();
  for (const std::string& key : r.BoundKeys()) {
    if (key != "verbose" && r.OriginOf(key) != settings::Reader::Origin::kDefault) {
      config.anySettingGiven = true;
    }
  }
  warnUnread(r, config);
  // From here on the process holds the password (and the environment may
  // hold it too): no core file of it, and no reading of its memory or
  // environment by other users. Done before any thread starts.
  const char* env_password = std::getenv("PASSWORD");
  if (!config.password.empty() || (env_password != nullptr && *env_password != '\0')) {
    (void)platform::process::ForbidDumps();
  }
  return config;
}

namespace {

RunEnd VersionAction(const Config&) {
  std::cout << VersionText();
  std::cout.flush();
  return {.status = 0, .epilogue = Epilogue::Skip};
}

}  // namespace

std::string WithPriority(std::string_view text, char priority) {
  std::string out;
  bool lineStart = true;
  for (char ch : text) {
    if (lineStart) {
      out += '<';
      out += priority;
      out += '>';
    }
    out += ch;
    lineStart = ch == '\n';
  }
  return out;
}

std::string ConfigDump(const Config& cfg) {
  std::string s = "{";
  s += "dbhost:" + cfg.dbhost;
  s += " dbport:" + std::to_string(cfg.dbport);
  s += " dbuser:" + cfg.dbuser;
  s += " database:" + cfg.database;
  s += " dbtls:" + cfg.dbtls;
  s += " dbca:" + cfg.dbca;
  s += " memcached:" + cfg.memcached;
  s += " verbose:" + cfg.verbose;
  s += " interval:" + std::to_string(cfg.intervalGiven);
  s += " reload:" + std::to_string(cfg.reload.count());
  s += " filter:" + cfg.filter;
  s += " item:" + cfg.item;
  s += " metrics:" + cfg.metrics;
  s += " maxage:" + std::to_string(cfg.maxage.count());
  for (const ChangesValue& v : kChangesValues) {
    if (v.kind == cfg.changes) s += std::string(" changes:") + v.name;
  }
  s += " serverid:" + std::to_string(cfg.serverid);
  s += "}";
  return s;
}

void BeginAction(const Config& config) {
  namespace log = platform::log;
  log::SetThreshold(log::Level::Info);
  if (config.verbose == "debug") log::SetThreshold(log::Level::Debug);
  auto event = log::Debug();
  if (event.Enabled()) event.Msg("config " + ConfigDump(config));
  if (config.configFile.empty()) {
    log::Debug().Msg("no configuration file");
  } else if (config.configFileFound) {
    log::Debug().Str("file", config.configFile).Msg("configuration file read");
  } else if (!config.anySettingGiven) {
    // Nothing set anything: a missing file is then the likely reason the
    // run goes to localhost as root for pbxconf.
    log::Info()
        .Str("file", config.configFile)
        .Msg(
            "no configuration file, and no setting from a flag or the environment: every "
            "setting is its built-in default");
  } else {
    log::Debug().Str("file", config.configFile).Msg("no configuration file");
  }
}

RunEnd Execute(int argc, char** argv) {
  // The run's settings, read once the command line is parsed and before
  // the action runs; the action gets them as its argument.
  Config config;
  // What a run that only shows help comes to; an action replaces it.
  RunEnd end;
  auto ending = [&end, &config](RunEnd (*action)(const Config&)) {
    return [&end, &config, action](platform::cli::Command&, const std::vector<std::string>&) {
      end = action(config);
    };
  };
  CommandTree tree({
      .list = ending(ListAction),
      .load = ending(LoadAction),
      .watch = ending(WatchAction),
      .version = ending(VersionAction),
  });

  platform::settings::Reader reader;
  BindSettings(reader, tree);
  tree.root.OnInitialize([&]() -> platform::Status {
    auto read = InitConfig(reader, tree.cfgFile, tree.root);
    if (!read) return platform::Fail(read.error());
    config = std::move(*read);
    return {};
  });

  // No child (nc) needs the database password; it stays in this process.
  platform::process::WithholdFromChildren("PASSWORD");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The parser answers 1 only when it refused the command line; that run
  // ends at once, without its timing line.
  // Under the journal, the parser's complaints need the error priority that
  // every other error line carries, or `journalctl -p err` misses exactly
  // the fatal ones; elsewhere they go out as they are, when they are made.
  const bool journal = platform::log::ConsoleStyleFromEnvironment().priority;
  std::ostringstream held;
  bool refused =
      platform::cli::Execute(tree.root, args, std::cout, journal ? held : std::cerr) != 0;
  std::cout.flush();
  if (journal && !held.view().empty()) {
    std::cerr << WithPriority(held.view(), '3');
    std::cerr.flush();
  }
  if (refused) return {.status = 1, .epilogue = Epilogue::Skip};
  return end;
}

}  // namespace dialstow::cmd
