// Reading the schema's objects that the map of tables is built from (the
// routines' and views' texts, the tables), in one statement, for any source
// of changes.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/error.h"
#include "service/table_map.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

struct SchemaRead {
  SchemaObjects schema;
  // Each routine's change time, as information_schema gives it.
  std::map<std::string, std::optional<std::string>> altered;
  // Each view's text digest, as the change times read it.
  std::map<std::string, std::optional<std::string>> views;
};

// The schema's objects; the failure that stopped the read.
platform::Result<SchemaRead> ReadSchemaObjects(store::MysqlPool& database);

}  // namespace dialstow::service
