// The layered lookup: flag given, environment, file, flag default.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/settings/formats.h"
#include "platform/settings/settings.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"

// POSIX leaves the declaration of this variable to the program. MisspelledEnvironment walks it,
// because getenv can only look up a name that is already known.
extern char** environ;

namespace platform::settings {
namespace {

// Which of a flag's two texts an integer setting reads.
enum class FlagText { kGiven, kDefault };

// Given value and default go through the same conversion, so both read alike. A switch cannot fail
// here: "true" gives 1 and other text gives 0. A value flag can fail, since its text may be no
// integer.
Result<std::int64_t> FlagInt(const BoundFlag& flag, FlagText which) {
  const std::string text = which == FlagText::kGiven ? flag.ValueText() : flag.DefaultText();
  switch (flag.ValueKind()) {
    case BoundFlag::Kind::kSwitch:
      return text == "true" ? 1 : 0;
    case BoundFlag::Kind::kValue:
      break;
  }
  return TextToInt(text);
}

// The value as the message shows it: text quoted, as the parser quotes a
// bad flag value; a number as its decimal text; a list or mapping by kind.
std::string Shown(const FileValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text::Quote(*text);
  // FileValueToText gives empty text for these, which would leave a gap in the message.
  if (std::holds_alternative<Composite>(value)) return "(a list or a mapping)";
  return FileValueToText(value);
}

}  // namespace

// The key is lower-cased because Lookup searches with a lower-cased key. Binding a key again
// replaces the earlier flag and destroys it. The flag must not be null: Lookup calls it without a
// check.
void Reader::BindFlag(std::string key, std::unique_ptr<const BoundFlag> flag) {
  bindings_[detail::Lower(key)] = std::move(flag);
}

Status Reader::ReadConfigFile(const std::string& path, Missing missing) {
  // The old state goes first, so that a failed read leaves no values, path or found mark of an
  // earlier file behind.
  file_.clear();
  file_path_.clear();
  file_found_ = false;
  auto values = ReadFile(path, missing);
  if (!values) return platform::Fail(values.error());
  file_ = std::move(*values);
  file_path_ = path;
  // A file allowed to be missing reads as no values; tell the two apart.
  file_found_ = !file_.empty() || ::access(path.c_str(), F_OK) == 0 || errno != ENOENT;
  return {};
}

// Goes through the same Lookup as the getters, so the answer matches the value they read. A key
// with no source at all also gives kDefault; GetString then returns empty text and the integer
// getters 0.
Reader::Origin Reader::OriginOf(std::string_view key) const {
  const Source source = Lookup(key);
  if (source.given != nullptr) return Origin::kFlag;
  if (source.env) return Origin::kEnvironment;
  if (source.file != nullptr) return Origin::kFile;
  return Origin::kDefault;
}

std::vector<Reader::FileKey> Reader::FileKeys() const {
  std::vector<FileKey> keys;
  for (const auto& [name, value] : file_) {
    // Both maps hold lower-cased names, so the name is looked up as it stands. A key with a null
    // value is listed too, although Lookup passes over it.
    keys.push_back({.name = name,
                    .bound = bindings_.contains(name),
                    .composite = std::holds_alternative<Composite>(value)});
  }
  return keys;
}

std::vector<std::string> Reader::BoundKeys() const {
  std::vector<std::string> keys;
  for (const auto& binding : bindings_) keys.push_back(binding.first);
  return keys;
}

std::vector<Reader::Misspelled> Reader::MisspelledEnvironment() const {
  std::vector<Misspelled> found;
  // Without AutomaticEnv, Lookup reads no variable, so no spelling can be the wrong one.
  if (!automatic_env_ || environ == nullptr) return found;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    std::string folded;
    for (char c : name) {
      if (c != '_' && c != '-' && c != '.') folded += text::LowerChar(c);
    }
    // With "dbhost" bound, DB_HOST folds to "dbhost" but differs from DBHOST, the spelling Lookup
    // asks for, so it is reported. DBHOST folds to the same key and is skipped, being the one that
    // is read.
    const auto bound = bindings_.find(folded);
    if (bound == bindings_.end() || name == text::Upper(bound->first)) continue;
    found.push_back({.variable = std::string(name), .key = bound->first});
  }
  return found;
}

// Decides the precedence for the getters and OriginOf alike. At most one of given, env and file is
// set, because a hit returns before the next layer is tried. The field flag is set whenever a flag
// is bound, even if a higher layer wins, so callers must test it last.
Reader::Source Reader::Lookup(std::string_view key) const {
  Source source;
  const std::string lower = detail::Lower(key);
  if (const auto bound = bindings_.find(lower); bound != bindings_.end()) {
    source.flag = bound->second.get();
    if (source.flag->Given()) {
      source.given = source.flag;
      return source;
    }
  }
  if (automatic_env_) {
    const char* env = std::getenv(text::Upper(lower).c_str());
    // An empty variable counts as unset and lets the file or the default through.
    if (env != nullptr && *env != '\0') {
      source.env = env;
      return source;
    }
  }
  // A null value is passed over so that the flag's default can serve. The pointer leads into file_
  // and holds only until the next ReadConfigFile, which clears that map.
  if (const auto in_file = file_.find(lower);
      in_file != file_.end() && !std::holds_alternative<Null>(in_file->second)) {
    source.file = &in_file->second;
  }
  return source;
}

std::string Reader::GetString(std::string_view key) const {
  const Source source = Lookup(key);
  if (source.given != nullptr) return source.given->ValueText();
  if (source.env) return *source.env;
  // A list or a mapping still counts as the source: it gives empty text, and the default is not
  // used.
  if (source.file != nullptr) return FileValueToText(*source.file);
  if (source.flag != nullptr) return source.flag->DefaultText();
  return {};
}

Result<std::int64_t> Reader::GetInt64(std::string_view key) const {
  return GetIntIn(key, std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::max());
}

Result<std::int32_t> Reader::GetInt32(std::string_view key) const {
  auto value = GetIntIn(key, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max());
  if (!value) return platform::Fail(value.error());
  // The cast loses nothing, since GetIntIn has refused what lies outside the 32-bit range:
  // 2147483647 passes, 2147483648 fails.
  return static_cast<std::int32_t>(*value);
}

// Reads only the source that Lookup picked. A bad value there is an error and does not fall back
// to a lower layer, so a broken environment variable is not hidden by a good value in the file.
Result<std::int64_t> Reader::GetIntIn(std::string_view key, std::int64_t min,
                                      std::int64_t max) const {
  const Source source = Lookup(key);
  const std::string name = text::Quote(detail::Lower(key));
  // A value the setting cannot hold is refused like one that does not read
  // as a number: cut to its low bits it would mean something else entirely.
  // Told the way the number reader tells a text beyond 64 bits.
  const auto fits = [&](std::int64_t value) { return value >= min && value <= max; };
  const auto range = [](const std::string& text) {
    return "strconv.ParseInt: parsing " + text::Quote(text) + ": value out of range";
  };
  if (source.given != nullptr) {
    auto value = FlagInt(*source.given, FlagText::kGiven);
    if (value && !fits(*value)) {
      const std::string given = source.given->ValueText();
      return Fail("invalid argument " + text::Quote(given) + " for " +
                  text::Quote("--" + detail::Lower(key)) + " flag: " + range(given));
    }
    return value;
  }
  if (source.env) {
    auto value = TextToInt(*source.env);
    // The failed read must be tested first, as there is no number to compare with the range then.
    // The same order holds for the file value and the default below.
    if (!value || !fits(*value)) {
      return Fail("invalid value " + text::Quote(*source.env) + " for " + name +
                  " from environment variable " + text::Upper(detail::Lower(key)) + ": " +
                  (value ? range(*source.env) : value.error().text));
    }
    return value;
  }
  if (source.file != nullptr) {
    auto value = FileValueToInt(*source.file);
    if (!value || !fits(*value)) {
      const auto* text = std::get_if<std::string>(source.file);
      // Text is repeated in the reason as it was written. A number has no such text and is already
      // shown in the message, so a plain reason is enough.
      std::string why =
          value ? (text != nullptr ? range(*text) : "value out of range") : value.error().text;
      return Fail("invalid value " + Shown(*source.file) + " for " + name +
                  " in configuration file " + text::Quote(file_path_) + ": " + why);
    }
    return value;
  }
  if (source.flag != nullptr) {
    auto value = FlagInt(*source.flag, FlagText::kDefault);
    if (!value || !fits(*value)) {
      return Fail("invalid default " + text::Quote(source.flag->DefaultText()) + " for " + name +
                  ": " + (value ? range(source.flag->DefaultText()) : value.error().text));
    }
    return value;
  }
  // No flag, variable or file value for the key: that reads as 0, not as an error.
  return 0;
}

}  // namespace platform::settings
