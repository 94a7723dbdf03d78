#include "service/schema_map.h"

#include <memory>
#include <vector>

#include "platform/scope_exit.h"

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

platform::Result<SchemaRead> ReadSchemaObjects(store::MysqlPool& database) {
  auto result = database.Query(kSchemaObjectsStatement);
  if (!result) return platform::Fail(result.error());
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  platform::ScopeExit close([&] { rows->Close(); });
  auto columns = rows->Columns();
  if (!columns) return platform::Fail(columns.error());
  if (columns->size() != 4) return platform::Fail("the definitions came without columns");
  SchemaRead read;
  std::vector<std::optional<std::string>> values(4);
  while (rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) return platform::Fail(scanned.error());
    if (!values[0] || !values[1]) continue;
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
  }
  if (auto broken = rows->Err()) return platform::Fail(*broken);
  return read;
}

}  // namespace dialstow::service
