// The layered lookup: flag given, environment, file, flag default.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/settings/formats.h"
#include "platform/settings/settings.h"
#include "platform/text/ascii.h"

namespace platform::settings {
namespace {

std::int64_t FlagInt(const cli::Flag& flag, bool given) {
  switch (flag.Type()) {
    case cli::FlagType::Int:
      return given ? flag.IntValue() : flag.IntDefault();
    case cli::FlagType::Bool:
      return (given ? flag.ValueText() : flag.DefaultText()) == "true" ? 1 : 0;
    case cli::FlagType::String:
      break;
  }
  return TextToInt(given ? flag.ValueText() : flag.DefaultText());
}

}  // namespace

void Reader::BindFlag(std::string key, const cli::Flag& flag) {
  bindings_[detail::Lower(key)] = &flag;
}

Status Reader::ReadConfigFile(const std::string& path) {
  file_.clear();
  auto values = ReadFile(path);
  if (!values) return std::unexpected(values.error());
  file_ = std::move(*values);
  return {};
}

Reader::Source Reader::Lookup(std::string_view key) const {
  Source source;
  const std::string lower = detail::Lower(key);
  if (const auto bound = bindings_.find(lower); bound != bindings_.end()) {
    source.flag = bound->second;
    if (source.flag->Changed()) {
      source.given = source.flag;
      return source;
    }
  }
  if (automatic_env_) {
    const char* env = std::getenv(text::Upper(lower).c_str());
    if (env != nullptr && *env != '\0') {
      source.env = env;
      return source;
    }
  }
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
  if (source.file != nullptr) return FileValueToText(*source.file);
  if (source.flag != nullptr) return source.flag->DefaultText();
  return {};
}

std::int64_t Reader::GetInt64(std::string_view key) const {
  const Source source = Lookup(key);
  if (source.given != nullptr) return FlagInt(*source.given, true);
  if (source.env) return TextToInt(*source.env);
  if (source.file != nullptr) return FileValueToInt(*source.file);
  if (source.flag != nullptr) return FlagInt(*source.flag, false);
  return 0;
}

std::int32_t Reader::GetInt32(std::string_view key) const {
  // Only the low 32 bits count, read as a signed number.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetInt64(key)));
}

}  // namespace platform::settings
