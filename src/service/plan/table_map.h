// Which tables (and routines) feed which dataset, learned from the
// procedures themselves: each dataset's procedure is read, and every table
// of the schema that its text names, or the text of a view or routine it
// names, feeds the dataset. A change source of any kind asks this map what
// a changed table or a replaced procedure reloads; the compiled-in map of
// SourceTables() always stays part of it, so a text that cannot be read or
// that names a table in a way the scanner misses never loses a table the
// program has always known.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/plan/cycle_plan.h"

namespace dialstow::service {

// The names a routine's or view's text mentions, each as the chain of its
// dotted parts (`db`.`t`.c gives {"db", "t", "c"}), quotes taken off.
// Comments and string literals are skipped; the text of an executable
// comment (/*! ... */) counts, as the server runs it. Double-quoted text
// counts as a name too: under ANSI_QUOTES it is one, and a string that
// happens to equal a table's name costs only a reload too many.
std::vector<std::vector<std::string>> NamesInDefinition(std::string_view text);

class TableMap {
 public:
  // The map built into the program: SourceTables(), and each dataset's own
  // procedure feeding its dataset.
  static TableMap Compiled();

  // Names are compared without regard to ASCII case.
  void FeedTable(std::string_view table, std::size_t dataset);
  void FeedRoutine(std::string_view routine, std::size_t dataset);
  PerDataset TableFeeds(std::string_view table) const;
  PerDataset RoutineFeeds(std::string_view routine) const;
  // The tables the map knows, each spelled as it was first fed.
  std::vector<std::string> Tables() const;

  bool operator==(const TableMap&) const = default;

 private:
  // By the lower-cased name.
  std::map<std::string, PerDataset> tables_;
  std::map<std::string, std::string> spelling_;
  std::map<std::string, PerDataset> routines_;
};

// A table (or view, or routine) of another schema, as the map and the
// change times name it: the schema's name, a NUL and the object's. No
// name may hold a NUL, so it never meets a name of the schema itself,
// however that one is spelled.
std::string TableElsewhere(std::string_view schema, std::string_view table);
// The schema and the name of such a name; nullopt for one of the schema
// itself.
std::optional<std::pair<std::string, std::string>> SplitElsewhere(std::string_view name);

// What one schema tells of its objects, as information_schema gives it.
struct ObjectsOfSchema {
  // Base tables and views of the schema; true for a view.
  std::map<std::string, bool> tables;
  // Empty where the server withholds the text.
  std::map<std::string, std::string> viewDefinitions;
  // Every routine's text; nullopt where the server withholds it (no right
  // to see it).
  std::map<std::string, std::optional<std::string>> routines;
};

struct SchemaObjects : ObjectsOfSchema {
  std::string schema;  // database()
  // The other schemas whose names the texts use to qualify a name
  // (`other`.`t`), by their names as the server spells them: a procedure
  // may join a table of another schema, and its values feed the dataset
  // as much as the schema's own.
  std::map<std::string, ObjectsOfSchema> elsewhere;
};

struct DerivedMap {
  TableMap map;
  // The routines a dataset reads whose text the server withholds: for
  // those datasets the compiled-in map alone stands.
  std::vector<std::string> unreadable;
  // The same for views the server lists with an empty text (no SHOW VIEW;
  // a view's own text is never empty).
  std::vector<std::string> unreadableViews;
  // The routines a dataset reads that build a statement at run time
  // (PREPARE ... FROM, EXECUTE IMMEDIATE): the tables it reads are in a
  // value, not in the text, and no map can know them.
  std::vector<std::string> dynamic;
};

// Whether a routine's text builds a statement at run time: PREPARE name
// FROM, or EXECUTE IMMEDIATE, outside comments and string literals.
bool BuildsStatements(std::string_view text);

// The procedure of a dataset: its statement's "call NAME".
std::string ProcedureOf(const Dataset& dataset);

// The map the procedures' texts give, with the compiled-in one inside it. A
// name counts when it stands alone or first in its chain (`t` of t.c), in
// the schema of the text it stands in, or second behind a schema's name
// (`db`.`t`), in that schema; views and routines it names are followed,
// each once. A table, view or routine of another schema goes into the map
// as TableElsewhere names it.
DerivedMap MapFromSchema(const SchemaObjects& schema);

}  // namespace dialstow::service
