// A layered settings reader: for each key, a flag given on the command line,
// then a non-empty environment variable (the key in capitals), then the
// configuration file, then the flag's default. Keys match without regard to
// case. A file that cannot be read or parsed, and an integer setting whose
// text does not read, are failures that name the file or the setting, its
// source and the text, so that a typo never runs on a silent default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform::settings {

// A value as a file format types it. Null: the key was named without a value
// (it counts as absent). Composite: a list or a mapping.
struct Null {
  bool operator==(const Null&) const = default;
};
struct Composite {
  bool operator==(const Composite&) const = default;
};
using FileValue = std::variant<Null, std::string, std::int64_t, double, bool, Composite>;
// Top-level keys, lower-cased.
using FileValues = std::map<std::string, FileValue>;

// A configuration file larger than this is not read at all: the cap keeps a
// device or a runaway file from filling memory.
inline constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;

// Reads a configuration file; the type follows the text after the last "."
// of the path's last element, with exact case (yaml, yml, json, toml, hcl,
// tfvars, properties, props, prop, dotenv, env, ini). Fails on any other
// suffix, an unreadable file or content that does not parse; the failure's
// text starts with the quoted path. With kMissingIsEmpty a file that does
// not exist gives no values instead.
enum class Missing { kFails, kIsEmpty };
Result<FileValues> ReadFile(const std::string& path, Missing missing = Missing::kFails);
// Parses content of the named type (the accepted suffixes above: "yaml",
// "yml", "json", ...). Only top-level keys with single values keep their
// value; lists and mappings give Composite.
Result<FileValues> ParseContent(std::string_view type, std::string_view content);

// Conversions used when a text or file value fills an integer setting.
// Text: a fraction of zeros is dropped, then a prefixed signed integer
// (0x, 0o, 0, 0b; underscores between digits); anything else fails with the
// reason. File values: integers as they are, fractions cut toward zero,
// true 1, false 0; text as above; a list, a mapping or not-a-number fails.
Result<std::int64_t> TextToInt(std::string_view text);
Result<std::int64_t> FileValueToInt(const FileValue& value);
// A file value as text: numbers in shortest decimal form without exponent,
// truth values as true/false, lists and mappings as empty text.
std::string FileValueToText(const FileValue& value);

// What the reader needs of a command-line flag. It asks each time a key is
// looked up, so the answers are those of the command line as parsed by
// then. The program adapts the flags of its command-line parser to this,
// so that the settings need not know that parser.
class BoundFlag {
 public:
  // How the flag's text fills an integer setting: a value flag's text
  // reads as an integer, as TextToInt reads it; a switch gives 1 for
  // "true" and 0 for anything else.
  enum class Kind { kValue, kSwitch };

  virtual ~BoundFlag() = default;
  virtual Kind ValueKind() const = 0;
  // Given on the command line of this run, even with its default value.
  virtual bool Given() const = 0;
  // The value given, and the default, as text ("10" for an integer flag).
  virtual std::string ValueText() const = 0;
  virtual std::string DefaultText() const = 0;
};

class Reader {
 public:
  // Records the flag so that its command-line value and its default serve.
  void BindFlag(std::string key, std::unique_ptr<const BoundFlag> flag);
  // Reads environment variables named as the key in capitals.
  void AutomaticEnv() { automatic_env_ = true; }
  // Reads the file once; a failure leaves no file values.
  Status ReadConfigFile(const std::string& path, Missing missing = Missing::kFails);

  // Where a key's value comes from, in order of precedence.
  enum class Origin { kFlag, kEnvironment, kFile, kDefault };
  Origin OriginOf(std::string_view key) const;

  // What the reader was given but reads for no key, so that the program
  // can warn of a typo instead of running on a silent default.
  // The path of the file last read, and whether it was there (a missing
  // file that was allowed to be missing reads as no values).
  const std::string& FilePath() const { return file_path_; }
  bool FileFound() const { return file_found_; }
  // Each key of that file (lower-cased; a key of an .ini section other than
  // [default] as "section.key"), whether a flag is bound to it, and whether
  // its value is a list or a mapping, which no setting reads as such.
  struct FileKey {
    std::string name;
    bool bound = false;
    bool composite = false;
  };
  std::vector<FileKey> FileKeys() const;
  // The bound keys, in order.
  std::vector<std::string> BoundKeys() const;
  // With AutomaticEnv: the environment variables that spell a bound key
  // another way (other case, or "_", "-" or "." between its letters:
  // DB_HOST, dbhost for "dbhost"), which are not read. Each with that key.
  struct Misspelled {
    std::string variable;
    std::string key;
  };
  std::vector<Misspelled> MisspelledEnvironment() const;

  std::string GetString(std::string_view key) const;
  // A value that does not read as an integer fails with a text that names
  // the setting, where its value came from and the value.
  Result<std::int64_t> GetInt64(std::string_view key) const;
  // A value outside the type's range is an error, like one that does not
  // read as a number.
  Result<std::int32_t> GetInt32(std::string_view key) const;

 private:
  // The key's value, an error when it lies outside [min, max].
  Result<std::int64_t> GetIntIn(std::string_view key, std::int64_t min, std::int64_t max) const;
  // Where a key's value comes from, in order of precedence.
  struct Source {
    const BoundFlag* given = nullptr;  // the flag, given on the command line
    std::optional<std::string> env;    // a non-empty environment variable
    const FileValue* file = nullptr;   // a file value that is not null
    const BoundFlag* flag = nullptr;   // the bound flag, for its default
  };
  Source Lookup(std::string_view key) const;

  std::map<std::string, std::unique_ptr<const BoundFlag>> bindings_;
  FileValues file_;
  std::string file_path_;
  bool file_found_ = false;
  bool automatic_env_ = false;
};

}  // namespace platform::settings
