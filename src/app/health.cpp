#include "app/health.h"

#include <boost/json/object.hpp>

#include "core/json_reply.h"
#include "store/db.h"

namespace tunnel {
namespace {

// Reads the schema page, so the database file itself must answer, not only
// a connection left open from before.
Status probeStore(store::Db& db) {
  auto read = db.queryOne("SELECT count(*) FROM sqlite_master", {}, [](store::Row&) { return Status{}; });
  return read ? Status{} : read.status();
}

// Built outside the coroutine: GCC 12 miscompiles braced JSON there.
boost::json::object healthObject(bool ok) {
  boost::json::object o;
  o["status"] = ok ? "ok" : "unavailable";
  return o;
}

}  // namespace

awaitable<void> healthHandler(Server& server, HttpContext& ctx) {
  Status probed = co_await server.store(&probeStore);
  boost::json::value body = healthObject(probed.ok());
  co_await writeJSON(ctx, probed.ok() ? 200 : 503, body);
}

}  // namespace tunnel
