// Which tables feed which dataset, as the procedures' texts tell it: the
// names a routine's text mentions (comments and strings aside), and the
// map they make over a schema, views and called routines followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "service/plan/table_map.h"

namespace {

namespace service = dialstow::service;
using Chains = std::vector<std::vector<std::string>>;

// A chain in want holds the parts of one dotted name in order, so `pbx`.`user_extensions` is one
// chain of two parts and a bare word is a chain of one. Chains stand in text order, keywords
// included and repeats kept: the string case expects "and" twice.
struct ScanCase {
  const char* name;
  std::string text;
  Chains want;
};

TEST(NamesInDefinition, finds_names_outside_comments_and_strings) {
  // Quoting and comment edges decide where a name may begin. In the string case the C++ text
  // 'x\\'y' reaches the scanner as x\'y; a scanner that ended the string at the escaped quote
  // would report y as a name. An unclosed comment or string swallows the rest of the text. In an
  // executable comment the version digits after the exclamation mark must not come back as a name,
  // only b and d.
  const std::vector<ScanCase> cases = {
      {.name = "bare_names",
       .text = "SELECT a FROM t",
       .want = {{"SELECT"}, {"a"}, {"FROM"}, {"t"}}},
      {.name = "backquoted_with_a_doubled_quote",
       .text = "from `odd``name` x",
       .want = {{"from"}, {"odd`name"}, {"x"}}},
      {.name = "schema_qualified",
       .text = "from `pbx`.`user_extensions` u",
       .want = {{"from"}, {"pbx", "user_extensions"}, {"u"}}},
      {.name = "column_of_a_table_with_blanks_around_the_dot",
       .text = "t . c",
       .want = {{"t", "c"}}},
      {.name = "line_comment_dash", .text = "a -- b\nc", .want = {{"a"}, {"c"}}},
      {.name = "double_dash_without_blank_is_minus", .text = "a--b", .want = {{"a"}, {"b"}}},
      {.name = "line_comment_hash", .text = "a # b c\nd", .want = {{"a"}, {"d"}}},
      {.name = "block_comment", .text = "a /* b\n c */ d", .want = {{"a"}, {"d"}}},
      {.name = "unclosed_block_comment", .text = "a /* b", .want = {{"a"}}},
      {.name = "executable_comment_is_code",
       .text = "a /*!50001 b */ c /*M!100300 d */",
       .want = {{"a"}, {"b"}, {"c"}, {"d"}}},
      {.name = "string_literal_skipped",
       .text = "a = 'tenants' and b = 'it''s' and c = 'x\\'y'",
       .want = {{"a"}, {"and"}, {"b"}, {"and"}, {"c"}}},
      {.name = "double_quoted_counts_as_a_name", .text = "\"queues\"", .want = {{"queues"}}},
      {.name = "unclosed_string", .text = "a 'b c", .want = {{"a"}}},
      {.name = "non_ascii_bytes_are_name_bytes",
       .text = "from t\xc3\xa9l x",
       .want = {{"from"}, {"t\xc3\xa9l"}, {"x"}}},
      {.name = "empty", .text = "", .want = {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(service::NamesInDefinition(tc.text), tc.want) << tc.name;
  }
}

// The sample's procedures, in the server's form: what the compiled-in map
// says, plus what a procedure's text adds.
service::SchemaObjects Schema() {
  service::SchemaObjects schema;
  schema.schema = "pbx";
  // The value tells a base table (false) from a view (true). Extension_Counts is in mixed case so
  // that the lookups below, by EXTENSION_COUNTS in a text and extension_counts in a query, work
  // only if case is folded.
  for (const char* table : {"tenants", "user_extensions", "user_settings", "queues", "conferences",
                            "trunks", "pbxconf_version", "Extension_Counts"}) {
    schema.tables[table] = false;
  }
  schema.tables["tenant_view"] = true;
  // The server's form qualifies everything, so the text yields chains such as pbx.t.tenant, where
  // t is an alias, next to the real tables pbx.tenants and pbx.Extension_Counts. The
  // through_a_view case reaches Extension_Counts by this text alone.
  schema.viewDefinitions["tenant_view"] =
      "select `pbx`.`t`.`tenant` AS `tenant` from (`pbx`.`tenants` `t` join "
      "`pbx`.`Extension_Counts` `c`)";
  schema.routines["load_userinfo"] = "BEGIN SELECT u.name FROM user_extensions u; END";
  schema.routines["load_queueinfo"] = "BEGIN SELECT q.name FROM queues q; END";
  schema.routines["load_conferenceinfo"] = "BEGIN SELECT c.conference FROM conferences c; END";
  schema.routines["load_trunkinfo"] = "BEGIN SELECT r.name FROM trunks r; END";
  schema.routines["load_tenantinfo"] = "BEGIN SELECT t.tenant FROM tenants t; END";
  // Another schema the texts may name: a table, a view over it and a
  // routine whose bare names stand in that schema.
  auto& shared = schema.elsewhere["Shared"];
  shared.tables["tenant_notes"] = false;
  // The same bare name as a table of pbx. A text naming shared.queues must leave the feeds of
  // pbx's own queues at dataset 2 alone.
  shared.tables["queues"] = false;
  shared.tables["notes_view"] = true;
  shared.viewDefinitions["notes_view"] =
      "select `Shared`.`n`.`note` from `Shared`.`tenant_notes` `n`";
  // The bare tenant_notes resolves here because the routine stands in Shared; the same bare name
  // in a procedure of pbx must feed nothing, as the case bare_name_here_is_not_another_schemas
  // checks.
  shared.routines["helper"] = "BEGIN SELECT note FROM tenant_notes; END";
  return schema;
}

service::PerDataset Feeds(std::initializer_list<std::size_t> datasets) {
  // The braces start every flag as false, so Feeds({}) means a table that feeds no dataset.
  service::PerDataset out{};
  for (auto d : datasets) out[d] = true;
  return out;
}

// Datasets: 0 users, 1 tenants, 2 queues, 3 conferences, 4 trunks.
TEST(MapFromSchema, each_table_a_procedure_names_feeds_its_dataset) {
  struct Case {
    const char* name;
    std::string tenantsText;  // load_tenantinfo's text
    std::string table;
    service::PerDataset want;
  };
  // Each want is the whole set of feeds, not just what the tenants text adds. For user_extensions,
  // dataset 0 is fed without that text and the count in it adds 1, giving {0, 1}. In the cases
  // that expect something to be ignored, a wrong reading shows as an extra 1: trunks named only in
  // a comment must stay at {4}.
  const std::vector<Case> cases = {
      {.name = "counted_users_feed_tenants",
       .tenantsText = "BEGIN SELECT t.tenant, (SELECT count(*) FROM user_extensions u WHERE "
                      "u.tenant_id = t.id) FROM tenants t; END",
       .table = "user_extensions",
       .want = Feeds({0, 1})},
      {.name = "schema_qualified_in_backquotes",
       .tenantsText = "BEGIN SELECT 1 FROM `PBX`.`queues`; END",
       .table = "queues",
       .want = Feeds({1, 2})},
      {.name = "another_schemas_table_is_not_this_one",
       .tenantsText = "BEGIN SELECT 1 FROM shared.queues; END",
       .table = "queues",
       .want = Feeds({2})},
      {.name = "another_schemas_table_feeds_under_its_schema",
       .tenantsText = "BEGIN SELECT n.note FROM `shared`.`tenant_notes` n; END",
       .table = service::TableElsewhere("Shared", "tenant_notes"),
       .want = Feeds({1})},
      {.name = "through_a_view_of_another_schema",
       .tenantsText = "BEGIN SELECT * FROM Shared.notes_view; END",
       .table = service::TableElsewhere("Shared", "tenant_notes"),
       .want = Feeds({1})},
      {.name = "bare_name_in_a_routine_of_another_schema_stands_there",
       .tenantsText = "BEGIN CALL Shared.helper(); END",
       .table = service::TableElsewhere("Shared", "tenant_notes"),
       .want = Feeds({1})},
      {.name = "bare_name_here_is_not_another_schemas",
       .tenantsText = "BEGIN SELECT 1 FROM tenant_notes; END",
       .table = service::TableElsewhere("Shared", "tenant_notes"),
       .want = Feeds({})},
      {.name = "alias_is_no_schema",
       .tenantsText = "BEGIN SELECT shared_alias.queues FROM tenants shared_alias; END",
       .table = service::TableElsewhere("shared_alias", "queues"),
       .want = Feeds({})},
      {.name = "named_in_a_comment_only",
       .tenantsText = "BEGIN -- FROM trunks\n SELECT 1 /* conferences */; END",
       .table = "trunks",
       .want = Feeds({4})},
      {.name = "named_in_a_string_only",
       .tenantsText = "BEGIN SELECT 'trunks'; END",
       .table = "trunks",
       .want = Feeds({4})},
      {.name = "case_folded",
       .tenantsText = "BEGIN SELECT 1 FROM EXTENSION_COUNTS; END",
       .table = "extension_counts",
       .want = Feeds({1})},
      {.name = "through_a_view",
       .tenantsText = "BEGIN SELECT * FROM tenant_view; END",
       .table = "Extension_Counts",
       .want = Feeds({1})},
      {.name = "through_a_called_routine",
       .tenantsText = "BEGIN CALL load_queueinfo(); END",
       .table = "queues",
       .want = Feeds({1, 2})},
      {.name = "compiled_in_map_stays",
       .tenantsText = "BEGIN SELECT 1; END",
       .table = "tenants",
       .want = Feeds({0, 1, 2, 3, 4})},
  };
  for (const auto& tc : cases) {
    // Built anew for each case, so that one case's tenants text can't leave feeds behind for the
    // next.
    auto schema = Schema();
    schema.routines["load_tenantinfo"] = tc.tenantsText;
    const auto derived = service::MapFromSchema(schema);
    EXPECT_TRUE(derived.unreadable.empty()) << tc.name;
    EXPECT_EQ(derived.map.TableFeeds(tc.table), tc.want) << tc.name;
  }
}

// A table of another schema is named apart from every table of this one,
// whatever its spelling, and the map tells it among its tables.
TEST(TableElsewhere, never_meets_a_name_of_the_schema_itself) {
  const std::string name = service::TableElsewhere("Shared", "tenant_notes");
  // A backquoted table name may itself contain a dot, so a plain join of schema and table could be
  // mistaken for a table of this schema. For the same reason SplitElsewhere gives nullopt for the
  // dotted spelling below.
  EXPECT_NE(name, "Shared.tenant_notes");
  EXPECT_EQ(service::SplitElsewhere(name),
            (std::pair<std::string, std::string>{"Shared", "tenant_notes"}));
  EXPECT_EQ(service::SplitElsewhere("Shared.tenant_notes"), std::nullopt);
  auto schema = Schema();
  // The text spells the schema in lower case while name was built from "Shared", so finding name
  // among the tables also shows that the map uses the spelling the schema is listed under.
  schema.routines["load_tenantinfo"] = "BEGIN SELECT 1 FROM shared.tenant_notes; END";
  const auto tables = service::MapFromSchema(schema).map.Tables();
  EXPECT_NE(std::find(tables.begin(), tables.end(), name), tables.end());
}

TEST(BuildsStatements, prepare_from_or_execute_immediate_outside_comments_and_strings) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // It takes the pair of words to count: PREPARE with its FROM, or EXECUTE with IMMEDIATE, in
  // either case of letters. EXECUTE s alone only runs what a PREPARE built, and prepared is a
  // different word from PREPARE. A literal after FROM counts as well, since names inside strings
  // are skipped by the scan and trunks would go unnoticed.
  const std::vector<Case> cases = {
      {"prepare_from_a_variable", "BEGIN PREPARE s FROM @q; EXECUTE s; END", true},
      {"prepare_from_a_literal", "BEGIN PREPARE s FROM 'SELECT * FROM trunks'; END", true},
      {"execute_immediate", "BEGIN execute immediate concat('select 1 from ', t); END", true},
      {"in_a_comment", "BEGIN /* PREPARE s FROM @q */ SELECT 1; END", false},
      {"in_a_string", "BEGIN SELECT 'EXECUTE IMMEDIATE x'; END", false},
      {"execute_of_a_prepared_name_alone", "BEGIN EXECUTE s; END", false},
      {"a_column_named_prepared", "BEGIN SELECT prepared FROM queues; END", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(service::BuildsStatements(tc.text), tc.want) << tc.name;
  }
}

// A routine a dataset reads that builds statements is told by name, the
// dataset's own procedure or one it calls, here or in another schema; one
// no dataset reads is nobody's concern.
TEST(MapFromSchema, routines_building_statements_are_told) {
  auto schema = Schema();
  schema.routines["load_tenantinfo"] = "BEGIN PREPARE s FROM @q; EXECUTE s; END";
  // This procedure builds nothing itself, so the expected list names the helper it calls and not
  // load_queueinfo.
  schema.routines["load_queueinfo"] = "BEGIN CALL Shared.helper(); END";
  schema.elsewhere["Shared"].routines["helper"] = "BEGIN EXECUTE IMMEDIATE @q; END";
  schema.routines["unused"] = "BEGIN EXECUTE IMMEDIATE @q; END";
  // The vectors are compared in order: "Shared.helper" comes first although it is reached from
  // dataset 2 and load_tenantinfo belongs to dataset 1. A routine of another schema carries its
  // schema's name, one of pbx stands bare.
  EXPECT_EQ(service::MapFromSchema(schema).dynamic,
            (std::vector<std::string>{"Shared.helper", "load_tenantinfo"}));
  EXPECT_TRUE(service::MapFromSchema(Schema()).dynamic.empty());
}

TEST(MapFromSchema, unreadable_procedure_keeps_the_compiled_in_map) {
  auto schema = Schema();
  // A null text means the routine is listed but its text is withheld; the erased entry on the next
  // line means there is no such routine. Only the first may appear in unreadable.
  schema.routines["load_tenantinfo"] = std::nullopt;
  schema.routines.erase("load_trunkinfo");
  const auto derived = service::MapFromSchema(schema);
  // A procedure that is not there is not one whose text is withheld.
  EXPECT_EQ(derived.unreadable, (std::vector<std::string>{"load_tenantinfo"}));
  EXPECT_EQ(derived.map.TableFeeds("tenants"), Feeds({0, 1, 2, 3, 4}));
  // With load_trunkinfo erased, no text in the schema names trunks, so this feed can come only
  // from the compiled-in map.
  EXPECT_EQ(derived.map.TableFeeds("trunks"), Feeds({4}));
  // A procedure feeds its own dataset whatever its text says.
  EXPECT_EQ(derived.map.RoutineFeeds("LOAD_TENANTINFO"), Feeds({1}));
  // The table is in the schema, but no procedure's text names it, and being listed is not enough
  // to feed a dataset.
  EXPECT_EQ(derived.map.TableFeeds("pbxconf_version"), service::PerDataset{});
}

// The server lists a view whose text it withholds (no SHOW VIEW) with an
// empty text: told, not taken for a view that names nothing.
TEST(MapFromSchema, withheld_view_text_is_told_and_keeps_the_compiled_in_map) {
  auto schema = Schema();
  schema.viewDefinitions["tenant_view"] = "";
  schema.routines["load_tenantinfo"] = "BEGIN SELECT * FROM tenant_view; END";
  const auto derived = service::MapFromSchema(schema);
  EXPECT_TRUE(derived.unreadable.empty());
  // Views have a list of their own; unreadable, checked above, stays for routines.
  EXPECT_EQ(derived.unreadableViews, (std::vector<std::string>{"tenant_view"}));
  // The tables behind the view can't be learned, but the view's own name still feeds the dataset
  // whose procedure reads it.
  EXPECT_EQ(derived.map.TableFeeds("tenant_view"), Feeds({1}));
  EXPECT_EQ(derived.map.TableFeeds("tenants"), Feeds({0, 1, 2, 3, 4}));
  // A withheld view no dataset reads is nobody's concern.
  schema.routines["load_tenantinfo"] = "BEGIN SELECT 1 FROM tenants; END";
  EXPECT_TRUE(service::MapFromSchema(schema).unreadableViews.empty());
}

TEST(MapFromSchema, view_naming_itself_is_followed_once) {
  auto schema = Schema();
  // The view names itself before trunks, so the walk must neither loop on the first name nor stop
  // there: dataset 1 gets trunks only if the rest of the text is still followed, and 4 is the
  // trunks' own dataset.
  schema.viewDefinitions["tenant_view"] = "select * from tenant_view join trunks";
  schema.routines["load_tenantinfo"] = "BEGIN SELECT * FROM tenant_view; END";
  const auto derived = service::MapFromSchema(schema);
  EXPECT_EQ(derived.map.TableFeeds("trunks"), Feeds({1, 4}));
}

}  // namespace
