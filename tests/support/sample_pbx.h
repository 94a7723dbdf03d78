// The sample PBX of db/ (tables, procedures, rows) that most server tests
// load: the one place that knows its files and their order.
#pragma once

#include <string>

#include "support/database.h"

namespace testsupport {

// Loads the sample PBX into a scratch database of the shared server.
void LoadSamplePbx(TestDatabase& db);

// The sample PBX as one SQL text, for a server of a test's own
// (PrivateDatabaseServer::Sql); it names no database.
std::string SamplePbxSql();

}  // namespace testsupport
