// The store module (alias `dbutils`): every read and write of the per-user
// database goes through its functions.
#pragma once

#include "local_store/records.h"
#include "local_store/state.h"
#include "local_store/tree.h"

namespace orvacloud {
namespace dbutils = local_store;
}
