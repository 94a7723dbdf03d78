/*
 * Runs command lines over a dialstow tree whose actions only write down what they were called
 * with, and holds the help and usage texts the tests expect. A tree publishes the addresses of its
 * journal and failure text in two file-level pointers; the initializers, registered once per
 * process, and the recording actions write through them. Run empties the journal, executes the
 * arguments against string streams and returns status, output and journal together. The last tree
 * built is the one recorded, so tests should use one tree at a time.
 */
#include "unit/cli_tree.h"

#include <mutex>
#include <sstream>

namespace clitest {
namespace {

using platform::cli::Command;

// Neither pointer owns anything: both point into the current DialstowTree and are null while there
// is none, which is why each use checks for null first.
std::vector<std::string>* current_journal = nullptr;
const std::string* current_init_failure = nullptr;

// There is no call here that takes an initializer back, so registering per tree would make the
// second tree journal "init 1" twice. The lambdas capture nothing and read the pointers when they
// run, so one registration serves every later tree.
void RegisterInitializersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::cli::OnInitialize([]() -> platform::Status {
      // Recorded before the failure check, so a run that fails here still shows that this
      // initializer was reached.
      if (current_journal != nullptr) current_journal->push_back("init 1");
      // An empty text means that no failure is wanted.
      if (current_init_failure != nullptr && !current_init_failure->empty()) {
        return platform::Fail(*current_init_failure);
      }
      return {};
    });
    platform::cli::OnInitialize([]() -> platform::Status {
      if (current_journal != nullptr) current_journal->push_back("init 2");
      return {};
    });
  });
}

// The action finds the journal when it runs, not when it is made. It has to, because the
// constructor calls this before it sets the pointer.
Command::Action Recorder() {
  return [](Command& command, const std::vector<std::string>& args) {
    if (current_journal != nullptr) current_journal->push_back(ActionRecord(command, args));
  };
}

}  // namespace

// Writes the command, its leftover words and the flags that were given: `load extra --dbhost h
// words` becomes "run load [extra words] {dbhost=h}". Words are joined by single blanks without
// quoting, so one word "a b" looks the same as two.
std::string ActionRecord(Command& command, const std::vector<std::string>& args) {
  std::string record = "run " + command.Name() + " [";
  for (std::size_t i = 0; i < args.size(); ++i) record += (i > 0 ? " " : "") + args[i];
  record += "] {";
  bool first = true;
  // The fixed alphabetical list makes records independent of the order typed. A flag that is not
  // named here, such as `dbport`, leaves no trace in the record even when given.
  for (const char* name : {"config", "database", "dbhost", "dbuser", "filter", "interval", "item",
                           "memcached", "password", "reload", "verbose"}) {
    const platform::cli::Flag* flag = command.LookupFlag(name);
    // The lookup is null for flags this command cannot see, such as `filter` for `load`. Flags
    // left at their default are skipped, so only those given appear.
    if (flag == nullptr || !flag->Changed()) continue;
    record += (first ? "" : " ") + std::string(name) + "=" + flag->ValueText();
    first = false;
  }
  return record + "}";
}

// The pointers hold addresses of this object's members, so the tree must stay where it was built
// for as long as it runs commands.
DialstowTree::DialstowTree()
    : tree_({.list = Recorder(), .load = Recorder(), .watch = Recorder(), .version = Recorder()}) {
  RegisterInitializersOnce();
  current_journal = &journal;
  current_init_failure = &init_failure;
}

// Clears a pointer only if it is still this tree's own. If a second tree was built meanwhile, the
// pointers are that one's and must survive the end of the first.
DialstowTree::~DialstowTree() {
  if (current_journal == &journal) current_journal = nullptr;
  if (current_init_failure == &init_failure) current_init_failure = nullptr;
}

Outcome DialstowTree::Run(const std::vector<std::string>& args) {
  // Lets one tree run several times, with each outcome holding the entries of its own run.
  journal.clear();
  std::ostringstream out, err;
  Outcome outcome;
  outcome.status = platform::cli::Execute(root, args, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  // A copy, so the outcome stays valid after the next run or the end of the tree.
  outcome.journal = journal;
  return outcome;
}

// The built-in configuration path is the build's own (it follows the install
// prefix).
const std::string kConfigLine =
    "  -c, --config string      Configuration file (default \"" DIALSTOW_CONFIG_PATH "\")\n";

// Built from kConfigLine, and used in turn by the usage texts below. Strings at namespace scope in
// one source file are initialized in the order they are defined, so this order must be kept.
const std::string kGlobalFlags =
    "Global Flags:\n" + kConfigLine + R"(      --database string    Database (default "pbxconf")
      --dbca string        CA file that signs the database server's certificate (dbtls verify)
      --dbhost string      Database host (default "localhost")
      --dbport int         Database server's TCP port (default 3306)
      --dbtls string       TLS to the database - off, required or verify (default "off")
      --dbuser string      Database user (default "root")
      --memcached string   Memcached host with port (default "localhost:11212")
      --password string    Database user's password
      --verbose string     Verbosity - info or debug (default "info")
)";

// Spells the flags out instead of appending kGlobalFlags: for the root they are its own flags
// under "Flags:", with `help` and `version` sorted in among them. A change to a shared flag has to
// be made in both texts.
const std::string kRootUsage = R"(Usage:
  dialstow [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  list        Display the content of the cache
  load        Load data from MySQL database into memcached
  version     Print the version and the libraries it was built with
  watch       Update memcached from database at specified interval

Flags:
)" + kConfigLine + R"(      --database string    Database (default "pbxconf")
      --dbca string        CA file that signs the database server's certificate (dbtls verify)
      --dbhost string      Database host (default "localhost")
      --dbport int         Database server's TCP port (default 3306)
      --dbtls string       TLS to the database - off, required or verify (default "off")
      --dbuser string      Database user (default "root")
  -h, --help               help for dialstow
      --memcached string   Memcached host with port (default "localhost:11212")
      --password string    Database user's password
      --verbose string     Verbosity - info or debug (default "info")
  -v, --version            version for dialstow

Use "dialstow [command] --help" for more information about a command.
)";

// The raw string opens directly after the parenthesis, so the text does not start with a line
// break. The empty line at its end separates the command's flags from the global ones.
const std::string kListUsage = R"(Usage:
  dialstow list [flags]

Flags:
      --filter string   Regex to use when listing item keys
  -h, --help            help for list
      --item string     Item key

)" + kGlobalFlags;

const std::string kLoadUsage = R"(Usage:
  dialstow load [flags]

Flags:
  -h, --help   help for load

)" + kGlobalFlags;

// Flags whose default is zero or empty, here `maxage`, `metrics` and `serverid`, get no "(default
// ...)" note; their descriptions say what that value means.
const std::string kWatchUsage = R"(Usage:
  dialstow watch [flags]

Flags:
      --changes string   Source of changes - poll (the tables' stamps each interval) or binlog (the database's binary log) (default "poll")
  -h, --help             help for watch
      --interval int     Interval (secs) for reading the database and updating cache (default 10)
      --maxage int       Seconds since the cache was last complete after which /healthz fails; 0: three intervals, at least 60
      --metrics string   Address (host:port) serving /metrics and /healthz; empty: none
      --reload int       Interval (secs) for full cache reload (default 3600)
      --serverid int     Replica server id for --changes binlog; 0: drawn at start from 3000000000-3999999999

)" + kGlobalFlags;

// Each help text is the long description, an empty line and then the usage text, so a change to a
// usage constant carries over to the help.
const std::string kRootHelp =
    "Dialstow loads data from mysql to memcached and periodically updates the data\n\n" +
    kRootUsage;

const std::string kListHelp =
    "Displays all the keys in memcached. With --filter, only the keys whose line of the listing\n"
    "(\"ITEM <key> [<bytes> b; <expiry> s]\") matches the regular expression (RE2) anywhere. With\n"
    "--item, the value stored under that key."
    "\n\n" +
    kListUsage;

const std::string kLoadHelp =
    "Reads the PBX configuration through the database's procedures, formats it so that the "
    "Asterisk\ndialplan reads each record from one cache item, and loads it into memcached."
    "\n\n" +
    kLoadUsage;

const std::string kWatchHelp =
    "Update memcached using database at specified time interval\n\n" + kWatchUsage;

}  // namespace clitest
