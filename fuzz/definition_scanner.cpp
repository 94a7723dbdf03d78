// The scanner of a procedure's or view's text, which whoever may create
// routines in the schema writes: any bytes end in a list of names without
// a crash, a hang or a read past the text, and the map built from them
// keeps the compiled-in one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/plan/table_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace service = dialstow::service;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& chain : service::NamesInDefinition(text)) {
    if (chain.empty()) std::abort();
  }
  service::SchemaObjects schema;
  schema.schema = "pbx";
  schema.tables = {{"tenants", false}, {"user_extensions", false}, {"v", true}};
  schema.viewDefinitions["v"] = text;
  for (const auto& dataset : service::Datasets()) {
    schema.routines[service::ProcedureOf(dataset)] = text;
  }
  const auto derived = service::MapFromSchema(schema);
  const auto compiled = service::TableMap::Compiled();
  for (const auto& table : compiled.Tables()) {
    const auto have = derived.map.TableFeeds(table);
    const auto want = compiled.TableFeeds(table);
    for (std::size_t d = 0; d < want.size(); ++d) {
      if (want[d] && !have[d]) std::abort();
    }
  }
  return 0;
}
