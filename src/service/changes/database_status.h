// The database's status and system type, read the same way whatever
// source of changes a run follows: one statement, and fixed texts in the
// log so that operators can search for them.
#pragma once

#include "service/changes/change_source.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// Reads the system type; a failure is logged and prints "error in
// dbstatus" on standard output.
DatabaseStatus ReadDatabaseStatus(store::MysqlPool& database);

}  // namespace dialstow::service
