/*
 * Feeds the sample database's SQL files, in one fixed order, either straight into a test database
 * or into a single string.
 */
#include "support/sample_pbx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/paths.h"

namespace testsupport {
namespace {

constexpr const char* kFiles[] = {"schema.sql", "procedures.sql", "sample.sql"};

std::string PathOf(const char* file) { return testsupport::SourceDir() + "/db/" + file; }

}  // namespace

void LoadSamplePbx(TestDatabase& db) {
  for (const char* file : kFiles) db.LoadFile(PathOf(file));
}

std::string SamplePbxSql() {
  std::string sql;
  for (const char* file : kFiles) {
    std::ifstream in(PathOf(file), std::ios::binary);
    if (!in) ADD_FAILURE() << "cannot read " << PathOf(file);
    std::ostringstream text;
    text << in.rdbuf();
    // The added newline keeps the last line of one file from running into the first line of the
    // next.
    sql += text.str() + "\n";
  }
  return sql;
}

}  // namespace testsupport
