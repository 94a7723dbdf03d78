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
#include <vector>

#include "service/cycle.h"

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

// What the schema tells of its objects, as information_schema gives it.
struct SchemaObjects {
  std::string schema;  // database()
  // Base tables and views of the schema; true for a view.
  std::map<std::string, bool> tables;
  // Empty where the server withholds the text.
  std::map<std::string, std::string> viewDefinitions;
  // Every routine's text; nullopt where the server withholds it (no right
  // to see it).
  std::map<std::string, std::optional<std::string>> routines;
};

struct DerivedMap {
  TableMap map;
  // The routines a dataset reads whose text the server withholds: for
  // those datasets the compiled-in map alone stands.
  std::vector<std::string> unreadable;
  // The same for views the server lists with an empty text (no SHOW VIEW;
  // a view's own text is never empty).
  std::vector<std::string> unreadableViews;
};

// The procedure of a dataset: its statement's "call NAME".
std::string ProcedureOf(const Dataset& dataset);

// The map the procedures' texts give, with the compiled-in one inside it. A
// name counts when it stands alone or first in its chain (`t` of t.c), or
// second behind the schema's own name (`db`.`t`); views and routines it
// names are followed, each once.
DerivedMap MapFromSchema(const SchemaObjects& schema);

}  // namespace dialstow::service
