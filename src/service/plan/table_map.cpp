#include "service/plan/table_map.h"

#include <deque>
#include <set>

#include "platform/text/ascii.h"

namespace dialstow::service {

namespace {

bool nameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads one quoted text from at (the opening quote) on; the quote doubled
// stands for itself, and inside '...' and "..." a backslash takes the next
// byte (the server's default mode). Returns the position after the closing
// quote, or the text's end when it never closes.
std::size_t readQuoted(std::string_view text, std::size_t at, std::string* out) {
  const char quote = text[at];
  const bool escapes = quote != '`';
  std::size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (escapes && c == '\\' && i + 1 < text.size()) {
      if (out) *out += text[i + 1];
      i += 2;
      continue;
    }
    if (c == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        if (out) *out += quote;
        i += 2;
        continue;
      }
      return i + 1;
    }
    if (out) *out += c;
    ++i;
  }
  return i;
}

// One name part at i (bare, `quoted` or "quoted"); the position after it,
// or nullopt when no part starts there.
std::optional<std::size_t> readPart(std::string_view text, std::size_t i, std::string& part) {
  part.clear();
  if (i >= text.size()) return std::nullopt;
  const char c = text[i];
  if (c == '`' || c == '"') return readQuoted(text, i, &part);
  if (!nameByte(static_cast<unsigned char>(c))) return std::nullopt;
  std::size_t end = i;
  while (end < text.size() && nameByte(static_cast<unsigned char>(text[end]))) ++end;
  part.assign(text.substr(i, end - i));
  return end;
}

}  // namespace

std::vector<std::vector<std::string>> NamesInDefinition(std::string_view text) {
  std::vector<std::vector<std::string>> names;
  std::size_t i = 0;
  std::string part;
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '#' || (c == '-' && next == '-' &&
                     (i + 2 >= text.size() || blank(text[i + 2]) ||
                      static_cast<unsigned char>(text[i + 2]) < 0x20))) {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && next == '*') {
      // An executable comment's text is code: only its opening (and the
      // version after it) is skipped; its closing is passed over below.
      std::size_t body = i + 2;
      if (body < text.size() && text[body] == '!') {
        i = body + 1;
      } else if (body + 1 < text.size() && text[body] == 'M' && text[body + 1] == '!') {
        i = body + 2;
      } else {
        const auto close = text.find("*/", body);
        i = close == std::string_view::npos ? text.size() : close + 2;
        continue;
      }
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      continue;
    }
    if (c == '\'') {
      i = readQuoted(text, i, nullptr);
      continue;
    }
    auto after = readPart(text, i, part);
    if (!after) {
      ++i;
      continue;
    }
    std::vector<std::string> chain{part};
    i = *after;
    // A dotted chain may have blanks around its dots.
    for (;;) {
      std::size_t j = i;
      while (j < text.size() && blank(text[j])) ++j;
      if (j >= text.size() || text[j] != '.') break;
      ++j;
      while (j < text.size() && blank(text[j])) ++j;
      auto more = readPart(text, j, part);
      if (!more) break;
      chain.push_back(part);
      i = *more;
    }
    names.push_back(std::move(chain));
  }
  return names;
}

TableMap TableMap::Compiled() {
  TableMap map;
  for (const SourceTable& table : SourceTables()) {
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      if (table.feeds[d]) map.FeedTable(table.name, d);
    }
  }
  for (std::size_t d = 0; d < kDatasetCount; ++d) map.FeedRoutine(ProcedureOf(Datasets()[d]), d);
  return map;
}

void TableMap::FeedTable(std::string_view table, std::size_t dataset) {
  const std::string lower = platform::text::Lower(table);
  tables_[lower][dataset] = true;
  spelling_.emplace(lower, table);
}

void TableMap::FeedRoutine(std::string_view routine, std::size_t dataset) {
  routines_[platform::text::Lower(routine)][dataset] = true;
}

PerDataset TableMap::TableFeeds(std::string_view table) const {
  auto found = tables_.find(platform::text::Lower(table));
  return found == tables_.end() ? PerDataset{} : found->second;
}

PerDataset TableMap::RoutineFeeds(std::string_view routine) const {
  auto found = routines_.find(platform::text::Lower(routine));
  return found == routines_.end() ? PerDataset{} : found->second;
}

std::vector<std::string> TableMap::Tables() const {
  std::vector<std::string> out;
  for (const auto& [lower, name] : spelling_) out.push_back(name);
  return out;
}

std::string ProcedureOf(const Dataset& dataset) {
  std::string_view statement = dataset.statement;
  constexpr std::string_view kCall = "call ";
  if (statement.starts_with(kCall)) statement.remove_prefix(kCall.size());
  return std::string(statement);
}

std::string TableElsewhere(std::string_view schema, std::string_view table) {
  std::string out(schema);
  out += '\0';
  out += table;
  return out;
}

std::optional<std::pair<std::string, std::string>> SplitElsewhere(std::string_view name) {
  const auto cut = name.find('\0');
  if (cut == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(name.substr(0, cut)), std::string(name.substr(cut + 1))};
}

bool BuildsStatements(std::string_view text) {
  const auto names = NamesInDefinition(text);
  auto word = [&](std::size_t i, std::string_view want) {
    return i < names.size() && names[i].size() == 1 && platform::text::Lower(names[i][0]) == want;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (word(i, "prepare") && word(i + 2, "from")) return true;
    if (word(i, "execute") && word(i + 1, "immediate")) return true;
  }
  return false;
}

namespace {

// One schema's objects by their lower-cased names, back to the server's.
struct Lookup {
  const ObjectsOfSchema* objects = nullptr;
  std::string spelling;  // the schema's name; empty for the schema itself
  std::map<std::string, std::string> tables;
  std::map<std::string, std::string> routines;

  // An object's name as the map names it.
  std::string named(const std::string& name) const {
    return spelling.empty() ? name : TableElsewhere(spelling, name);
  }
  // An object's name as the lines that tell of it name it.
  std::string qualified(const std::string& name) const {
    return spelling.empty() ? name : spelling + "." + name;
  }
};

Lookup lookupOf(const ObjectsOfSchema& objects, std::string spelling) {
  Lookup out{.objects = &objects, .spelling = std::move(spelling), .tables = {}, .routines = {}};
  for (const auto& [name, isView] : objects.tables) out.tables[platform::text::Lower(name)] = name;
  for (const auto& [name, text] : objects.routines) {
    out.routines[platform::text::Lower(name)] = name;
  }
  return out;
}

// By the lower-cased name of the schema; the schema itself under "".
using Lookups = std::map<std::string, Lookup>;

Lookups lookupsOf(const SchemaObjects& schema) {
  Lookups schemas;
  schemas.emplace("", lookupOf(schema, ""));
  for (const auto& [name, objects] : schema.elsewhere) {
    const std::string lower = platform::text::Lower(name);
    if (lower.empty() || lower == platform::text::Lower(schema.schema)) continue;
    schemas.emplace(lower, lookupOf(objects, name));
  }
  return schemas;
}

// What the walks from the datasets' procedures find: the map, and the
// routines and views whose text is withheld or builds statements.
struct Found {
  TableMap map = TableMap::Compiled();
  std::set<std::string> unreadable;
  std::set<std::string> unreadableViews;
  std::set<std::string> dynamic;
};

// One dataset's walk through the texts it reads.
struct Walk {
  std::size_t dataset = 0;
  // Each text read once per dataset: a view or routine named twice, or
  // naming itself, is followed once.
  std::set<std::pair<std::string, std::string>> seen;
  // A text, and the schema its bare names stand in.
  std::deque<std::pair<const std::string*, std::string>> texts;
};

// A table or view of schema in that a dataset's texts name: it feeds the
// dataset, and a view's text is read in turn.
void followTable(const Lookup& objects, const std::string& in, const std::string& name, Walk& walk,
                 Found& found) {
  found.map.FeedTable(objects.named(name), walk.dataset);
  if (!objects.objects->tables.at(name)) return;
  auto view = objects.objects->viewDefinitions.find(name);
  if (view == objects.objects->viewDefinitions.end()) return;
  if (view->second.empty()) {
    found.unreadableViews.insert(objects.qualified(view->first));
  } else {
    walk.texts.emplace_back(&view->second, in);
  }
}

// A routine of schema in that a dataset's texts name: it feeds the
// dataset, and its text is read in turn.
void followRoutine(const Lookup& objects, const std::string& in, const std::string& name,
                   Walk& walk, Found& found) {
  found.map.FeedRoutine(objects.named(name), walk.dataset);
  const auto& text = objects.objects->routines.at(name);
  if (!text) {
    found.unreadable.insert(objects.qualified(name));
    return;
  }
  walk.texts.emplace_back(&*text, in);
  if (BuildsStatements(*text)) found.dynamic.insert(objects.qualified(name));
}

// The object a name (lower-cased) stands for in schema in, when the
// schema has one by that name.
void follow(const Lookups& schemas, const std::string& in, const std::string& lower, Walk& walk,
            Found& found) {
  auto where = schemas.find(in);
  if (where == schemas.end()) return;
  if (!walk.seen.insert({in, lower}).second) return;
  const Lookup& objects = where->second;
  if (auto t = objects.tables.find(lower); t != objects.tables.end()) {
    followTable(objects, in, t->second, walk, found);
  } else if (auto r = objects.routines.find(lower); r != objects.routines.end()) {
    followRoutine(objects, in, r->second, walk, found);
  }
}

// A dataset's walk, from its procedure through every text it reads.
void walkDataset(const Lookups& schemas, const std::string& schemaName, std::size_t d,
                 Found& found) {
  // The schema a qualifier names: "" for the schema's own name.
  auto schemaKey = [&](const std::string& qualifier) {
    const std::string lower = platform::text::Lower(qualifier);
    return lower == schemaName ? std::string() : lower;
  };
  const std::string procedure = ProcedureOf(Datasets()[d]);
  // A procedure the server does not list (dropped, or no right on it
  // at all) is not called with success either: its call tells why.
  if (!schemas.at("").routines.contains(platform::text::Lower(procedure))) return;
  Walk walk{.dataset = d, .seen = {}, .texts = {}};
  follow(schemas, "", platform::text::Lower(procedure), walk, found);
  while (!walk.texts.empty()) {
    const auto [text, in] = walk.texts.front();
    walk.texts.pop_front();
    for (const auto& chain : NamesInDefinition(*text)) {
      follow(schemas, in, platform::text::Lower(chain[0]), walk, found);
      if (chain.size() >= 2) {
        follow(schemas, schemaKey(chain[0]), platform::text::Lower(chain[1]), walk, found);
      }
    }
  }
}

}  // namespace

DerivedMap MapFromSchema(const SchemaObjects& schema) {
  const Lookups schemas = lookupsOf(schema);
  const std::string schemaName = platform::text::Lower(schema.schema);
  Found found;
  for (std::size_t d = 0; d < kDatasetCount; ++d) walkDataset(schemas, schemaName, d, found);
  return DerivedMap{.map = std::move(found.map),
                    .unreadable = {found.unreadable.begin(), found.unreadable.end()},
                    .unreadableViews = {found.unreadableViews.begin(), found.unreadableViews.end()},
                    .dynamic = {found.dynamic.begin(), found.dynamic.end()}};
}

}  // namespace dialstow::service
