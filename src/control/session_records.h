// The store's answer to a session record (status, traffic totals, log row)
// turned into log lines, and the retries of records the store kept because
// its file could not take them.
#pragma once

#include "core/server.h"
#include "store/records.h"

namespace tunnel {

// Says what happened to a record that was not written at once, and starts
// the retries when the store asks for them. Never waits.
void noteRecord(Server& server, const store::Recorded& recorded);

}  // namespace tunnel
