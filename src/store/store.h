// Everything the rest of the server uses from the store, in one include.
#pragma once

#include "store/db.h"
#include "store/identifiers.h"
#include "store/logs.h"
#include "store/port_mappings.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/ssl_config.h"
#include "store/tunnels.h"
