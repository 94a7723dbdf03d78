#include "service/changes/schema_map.h"

#include <memory>
#include <set>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "platform/text/ascii.h"
#include "platform/text/split.h"

namespace dialstow::service {

namespace {

// The texts the map is built from: every routine of the schema (its text
// NULL where the user may not see it) with its change time, the views'
// texts (empty where the user may not see them) with the digest the polling
// source's change times read for them, and the schema's tables and views.
constexpr const char* kSchemaObjectsStatement =
    "select 'r', routine_name, routine_definition, cast(last_altered as char) from "
    "information_schema.routines where routine_schema = database() union all select 'v', "
    "table_name, view_definition, concat('#', md5(view_definition)) from information_schema.views "
    "where table_schema = database() union all select 't', table_name, table_type, null from "
    "information_schema.tables where table_schema = database() union all select 's', database(), "
    "null, null";

}  // namespace

void TellStatementsBuilt(const std::vector<std::string>& routines) {
  platform::log::Warn()
      .Str("procedures", platform::text::Join(routines, ","))
      .Msg(
          "these procedures build statements at run time (PREPARE, EXECUTE IMMEDIATE): the tables "
          "those read cannot be known, and a change to them reaches the cache only with another "
          "change of the dataset or the next full reload (reload)");
}

std::string SqlHexLiteral(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (const char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out + "'";
}

std::string SqlIdentifier(std::string_view name) {
  std::string out = "`";
  for (const char ch : name) {
    if (ch == '`') out += '`';
    out += ch;
  }
  return out + "`";
}

namespace {

using Row = std::vector<std::optional<std::string>>;

// Runs a statement and hands each row of width columns to take.
template <typename Take>
platform::Status eachRow(store::MysqlPool& database, const std::string& statement,
                         std::size_t width, Take take) {
  auto result = database.Query(statement);
  if (!result) return platform::Fail(result.error());
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  platform::ScopeExit close([&] { rows->Close(); });
  auto columns = rows->Columns();
  if (!columns) return platform::Fail(columns.error());
  if (columns->size() != width) return platform::Fail("the definitions came without columns");
  Row values(width);
  while (rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) return platform::Fail(scanned.error());
    take(values);
  }
  if (auto broken = rows->Err()) return platform::Fail(*broken);
  return {};
}

// The qualifiers of the dotted names in a text (`other` of other.t, and
// of t.c too, an alias: the server tells which are schemas).
void qualifiersIn(const std::string& text, std::set<std::string>& into) {
  for (const auto& chain : NamesInDefinition(text)) {
    if (chain.size() >= 2) into.insert(platform::text::Lower(chain[0]));
  }
}

void qualifiersIn(const ObjectsOfSchema& objects, std::set<std::string>& into) {
  for (const auto& [name, text] : objects.routines) {
    if (text) qualifiersIn(*text, into);
  }
  for (const auto& [name, text] : objects.viewDefinitions) qualifiersIn(text, into);
}

std::string inList(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += SqlHexLiteral(name);
  }
  return out;
}

// Another schema's objects, as the schema's own statement reads them; each
// schema by equality, which the server answers from that schema alone.
std::string elsewhereStatement(const std::vector<std::string>& schemas) {
  std::string statement;
  for (const auto& schema : schemas) {
    const std::string name = SqlHexLiteral(schema);
    if (!statement.empty()) statement += " union all ";
    statement +=
        "select 'r', routine_schema, routine_name, routine_definition, null from "
        "information_schema.routines where routine_schema = " +
        name +
        " union all select 'v', table_schema, table_name, view_definition, concat('#', "
        "md5(view_definition)) from information_schema.views where table_schema = " +
        name +
        " union all select 't', table_schema, table_name, table_type, null from "
        "information_schema.tables where table_schema = " +
        name;
  }
  return statement;
}

// Reads the other schemas the texts name, and those their texts name in
// turn. A qualifier that is no schema (an alias) costs only its lookup.
platform::Status readElsewhere(store::MysqlPool& database, SchemaRead& read) {
  const std::string own = platform::text::Lower(read.schema.schema);
  std::set<std::string> asked{own};
  std::set<std::string> named;
  qualifiersIn(read.schema, named);
  for (;;) {
    std::set<std::string> fresh;
    for (const auto& name : named) {
      if (!name.empty() && !asked.contains(name)) fresh.insert(name);
    }
    if (fresh.empty()) return {};
    asked.insert(fresh.begin(), fresh.end());
    // Schema names are compared as the server stores them; a qualifier of
    // another case finds its schema where the server folds names.
    std::vector<std::string> schemas;
    auto listed = eachRow(database,
                          "select schema_name from information_schema.schemata where "
                          "lower(schema_name) in (" +
                              inList(fresh) + ")",
                          1, [&](Row& row) {
                            if (row[0] && platform::text::Lower(*row[0]) != own) {
                              schemas.push_back(*row[0]);
                            }
                          });
    if (!listed) return listed;
    named.clear();
    if (schemas.empty()) return {};
    for (const auto& schema : schemas) read.schema.elsewhere[schema];
    auto objects = eachRow(database, elsewhereStatement(schemas), 5, [&](Row& row) {
      if (!row[0] || !row[1] || !row[2]) return;
      auto found = read.schema.elsewhere.find(*row[1]);
      if (found == read.schema.elsewhere.end()) return;
      ObjectsOfSchema& into = found->second;
      const std::string& name = *row[2];
      if (*row[0] == "r") {
        into.routines[name] = row[3];
      } else if (*row[0] == "v") {
        into.viewDefinitions[name] = row[3].value_or("");
        read.views[TableElsewhere(*row[1], name)] = row[4];
      } else if (*row[0] == "t") {
        into.tables[name] = row[3] && *row[3] == "VIEW";
      }
    });
    if (!objects) return objects;
    for (const auto& schema : schemas) qualifiersIn(read.schema.elsewhere[schema], named);
  }
}

}  // namespace

platform::Result<SchemaRead> ReadSchemaObjects(store::MysqlPool& database) {
  SchemaRead read;
  auto own = eachRow(database, kSchemaObjectsStatement, 4, [&](Row& values) {
    if (!values[0] || !values[1]) return;
    const std::string& kind = *values[0];
    const std::string& name = *values[1];
    if (kind == "r") {
      read.schema.routines[name] = values[2];
      read.altered[name] = values[3];
    } else if (kind == "v") {
      read.schema.viewDefinitions[name] = values[2].value_or("");
      read.views[name] = values[3];
    } else if (kind == "t") {
      read.schema.tables[name] = values[2] && *values[2] == "VIEW";
    } else if (kind == "s") {
      read.schema.schema = name;
    }
  });
  if (!own) return platform::Fail(own.error());
  if (auto others = readElsewhere(database, read); !others) return platform::Fail(others.error());
  return read;
}

}  // namespace dialstow::service
