#include "cmd/root.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/list.h"
#include "cmd/load.h"
#include "cmd/watch.h"
#include "platform/log/log.h"
#include "platform/process/confine.h"
#include "platform/settings/settings.h"

namespace dialstow::cmd {

Config config;
std::string cfgFile;
int exitStatus = 0;

platform::cli::Command rootCmd("dialstow", "Dialstow moves database data into in memory cache",
                               "Dialstow loads data from mysql to memcached and periodically "
                               "updates the data");

namespace {

platform::settings::Reader& reader() {
  static platform::settings::Reader r;
  return r;
}

void bindFlag(const std::string& key, platform::cli::Command& command, bool persistent) {
  auto& flags = persistent ? command.PersistentFlags() : command.Flags();
  const platform::cli::Flag* flag = flags.Lookup(key);
  if (flag != nullptr) reader().BindFlag(key, *flag);
}

// The tree is put together in a fixed order, the way the commands' files
// register themselves, so that help and binding see the same flags.
void buildTree() {
  static bool built = false;
  if (built) return;
  built = true;

  addListCommand(rootCmd);
  addLoadCommand(rootCmd);

  auto& pf = rootCmd.PersistentFlags();
  pf.String("config", 'c', "/usr/local/etc/vantorel/dialstow.yaml", "Configuration file", &cfgFile);
  pf.String("dbhost", '\0', "localhost", "Database host");
  pf.String("dbuser", '\0', "root", "Database user");
  pf.String("password", '\0', "", "Database user's password");
  pf.String("database", '\0', "pbxconf", "Database");
  pf.String("verbose", '\0', "info", "Verbosity - info or debug");
  pf.String("memcached", '\0', "localhost:11212", "Memcached host with port");

  addWatchCommand(rootCmd);

  platform::cli::OnInitialize(initConfig);
  for (const char* key : {"dbhost", "dbuser", "password", "database", "verbose", "memcached"}) {
    bindFlag(key, rootCmd, true);
  }
  bindFlag("filter", listCmd, true);
  bindFlag("item", listCmd, true);
  bindFlag("interval", watchCmd, true);
  bindFlag("reload", watchCmd, true);
}

}  // namespace

platform::Status initConfig() {
  namespace settings = platform::settings;
  auto& r = reader();
  r.AutomaticEnv();
  if (!cfgFile.empty()) {
    // The built-in path is optional; a file the operator named, or any file
    // that is there but unusable, must not be passed over in silence.
    const platform::cli::Flag* named = rootCmd.PersistentFlags().Lookup("config");
    const bool optional = named == nullptr || !named->Changed();
    if (auto read = r.ReadConfigFile(
            cfgFile, optional ? settings::Missing::kIsEmpty : settings::Missing::kFails);
        !read) {
      return read;
    }
  }
  config.verbose = r.GetString("verbose");
  config.dbhost = r.GetString("dbhost");
  config.dbuser = r.GetString("dbuser");
  config.password = r.GetString("password");
  config.database = r.GetString("database");
  auto interval = r.GetInt64("interval");
  if (!interval) return platform::Fail(interval.error());
  config.interval = *interval;
  auto reload = r.GetInt32("reload");
  if (!reload) return platform::Fail(reload.error());
  config.reload = *reload;
  config.memcached = r.GetString("memcached");
  config.filter = r.GetString("filter");
  config.item = r.GetString("item");
  // From here on the process holds the password (and the environment may
  // hold it too): no core file of it, and no reading of its memory or
  // environment by other users. Done before any thread starts.
  const char* env_password = std::getenv("PASSWORD");
  if (!config.password.empty() || (env_password != nullptr && *env_password != '\0')) {
    (void)platform::process::ForbidDumps();
  }
  return {};
}

std::string ConfigDump(const Config& cfg) {
  std::string s = "{";
  s += "dbhost:" + cfg.dbhost;
  s += " dbuser:" + cfg.dbuser;
  s += " database:" + cfg.database;
  s += " memcached:" + cfg.memcached;
  s += " verbose:" + cfg.verbose;
  s += " interval:" + std::to_string(cfg.interval);
  s += " reload:" + std::to_string(cfg.reload);
  s += " filter:" + cfg.filter;
  s += " item:" + cfg.item;
  s += "}";
  return s;
}

void BeginAction() {
  namespace log = platform::log;
  log::SetThreshold(log::Level::Info);
  if (config.verbose == "debug") log::SetThreshold(log::Level::Debug);
  auto event = log::Debug();
  if (event.Enabled()) event.Msg("config " + ConfigDump(config));
}

int Execute(int argc, char** argv) {
  buildTree();
  // No child (nc) needs the database password; it stays in this process.
  platform::process::WithholdFromChildren("PASSWORD");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int rc = platform::cli::Execute(rootCmd, args, std::cout, std::cerr);
  std::cout.flush();
  if (rc != 0) return rc;
  return exitStatus;
}

}  // namespace dialstow::cmd
