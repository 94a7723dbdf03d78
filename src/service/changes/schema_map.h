// Reading the schema's objects that the map of tables is built from (the
// routines' and views' texts, the tables), in one statement, for any source
// of changes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "service/plan/table_map.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

struct SchemaRead {
  SchemaObjects schema;
  // Each routine's change time, as information_schema gives it.
  std::map<std::string, std::optional<std::string>> altered;
  // Each view's text digest, as the change times read it (another
  // schema's by its TableElsewhere name).
  std::map<std::string, std::optional<std::string>> views;
};

// The schema's objects, and those of the other schemas its texts name to
// qualify a name (and so on, for their texts); the failure that stopped
// the read.
platform::Result<SchemaRead> ReadSchemaObjects(store::MysqlPool& database);

// The one warning, for either source, that names the routines building
// statements at run time, whose tables the map cannot know.
void TellStatementsBuilt(const std::vector<std::string>& routines);

// A name as a hex literal: no byte of it can end the literal or change its
// meaning, whatever the server's SQL mode.
std::string SqlHexLiteral(std::string_view name);
// name as a quoted identifier (`a``b`), for the statements that cannot
// take a literal in its place.
std::string SqlIdentifier(std::string_view name);

}  // namespace dialstow::service
