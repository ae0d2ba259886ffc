// A check the tree-cache tests share: a refresh gives what a whole refill of
// the same rows gives.
#pragma once

#include <gtest/gtest.h>

#include "local_store/local_store.h"

namespace orvacloud::testing {

// Refreshes the tree caches, expects the kind of refresh `how`, then refills
// them whole and expects the same caches.  Gives the refreshed caches.
inline auto expect_refresh_equals_refill(local_store::TreeCacheRefresh how) {
    auto& caches = local_store::state().caches;
    auto refresh = local_store::refresh_object_metadata_cache();
    EXPECT_TRUE(refresh.ok());
    if (refresh.ok()) {
        EXPECT_EQ(*refresh, how);
    }
    auto refreshed = caches.tree_copy();
    EXPECT_EQ(local_store::cache_object_metadata(), ReturnCode::success);
    const auto rebuilt = caches.tree_copy();
    EXPECT_EQ(refreshed.first, rebuilt.first);
    EXPECT_EQ(refreshed.second, rebuilt.second);
    return refreshed;
}

}  // namespace orvacloud::testing
