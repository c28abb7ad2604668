// Opening the database at start-up: directory, schema, seed row, migrations.
#pragma once

#include <memory>
#include <string>

#include "store/db.h"
#include "util/result.h"

namespace tunnel::store {

// Creates the directory of `path` (0755, parents included), opens the
// database there, creates any missing table, seeds the settings row and adds
// the tunnel columns an older file lacks. Errors carry the failing step as a
// prefix: "create db directory: ", "open db: " or "exec schema: ". Safe to
// run on every start: on a current file it changes nothing.
Result<std::shared_ptr<Db>> InitDB(const std::string& path);

}  // namespace tunnel::store
