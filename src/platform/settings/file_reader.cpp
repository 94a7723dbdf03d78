// Reading a configuration file: the type from the path's suffix, a bounded
// read of a regular file only, then the parser of that type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings/formats.h"
#include "platform/settings/settings.h"
#include "platform/text/errno_text.h"
#include "platform/text/fd.h"
#include "platform/text/quote.h"

namespace platform::settings {
namespace {

constexpr std::string_view kKnownTypes[] = {"yaml", "yml",    "json",       "toml",
                                            "hcl",  "tfvars", "properties", "props",
                                            "prop", "dotenv", "env",        "ini"};

// The suffix of the path's last element, when it names a known type.
Result<std::string_view> TypeOf(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  std::string known_list;
  for (std::string_view known : kKnownTypes) {
    known_list += known_list.empty() ? "" : ", ";
    known_list += known;
  }
  if (dot == std::string_view::npos) {
    return Fail("the name has no type suffix (one of " + known_list + ")");
  }
  const std::string_view suffix = last.substr(dot + 1);
  for (std::string_view known : kKnownTypes) {
    if (suffix == known) return suffix;
  }
  return Fail("unsupported type " + text::Quote(suffix) + " (the suffix must be one of " +
              known_list + ")");
}

// Only a regular file is read, and only up to the size cap. The open does
// not block, so a FIFO with no writer cannot hold the program up. A file
// that does not exist gives nullopt.
Result<std::optional<std::string>> ReadRegularFile(const std::string& path) {
  const text::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    return Fail("cannot open: " + text::ErrnoText(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail("cannot examine: " + text::ErrnoText(errno));
  if (!S_ISREG(info.st_mode)) return Fail("not a regular file");
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kMaxFileSize) {
    return Fail("larger than the configuration file limit");
  }
  std::string content;
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      // The file grew while we read it; read on up to the cap.
      if (content.size() > kMaxFileSize) return Fail("larger than the configuration file limit");
      content.resize(std::min(content.size() * 2, kMaxFileSize + 1));
    }
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot read: " + text::ErrnoText(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return std::optional<std::string>(std::move(content));
}

}  // namespace

Result<FileValues> ParseContent(std::string_view type, std::string_view content) {
  try {
    if (type == "yaml" || type == "yml") return detail::ParseYaml(content);
    if (type == "json") return detail::ParseJson(content);
    if (type == "toml") return detail::ParseToml(content);
    if (type == "hcl" || type == "tfvars") return detail::ParseHcl(content);
    if (type == "properties" || type == "props" || type == "prop") {
      return detail::ParseProperties(content);
    }
    if (type == "dotenv" || type == "env") return detail::ParseDotenv(content);
    if (type == "ini") return detail::ParseIni(content);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory while parsing the configuration");
  } catch (const std::exception& e) {
    return Fail(std::string("cannot parse the configuration: ") + e.what());
  }
  return Fail("unsupported configuration type \"" + std::string(type) + "\"");
}

Result<FileValues> ReadFile(const std::string& path, Missing missing) {
  const auto failure = [&path](const Error& reason) {
    return Fail("configuration file " + text::Quote(path) + ": " + reason.text);
  };
  const auto type = TypeOf(path);
  if (!type) return failure(type.error());
  try {
    auto content = ReadRegularFile(path);
    if (!content) return failure(content.error());
    if (!*content) {
      if (missing == Missing::kIsEmpty) return FileValues{};
      return failure(Error{"cannot open: " + text::ErrnoText(ENOENT)});
    }
    auto values = ParseContent(*type, **content);
    if (!values) return failure(values.error());
    return values;
  } catch (const std::bad_alloc&) {
    return failure(Error{"out of memory while reading"});
  }
}

}  // namespace platform::settings
