// Fixture of the store tests: a fresh database, empty module state and a
// memory handler that captures the log records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/logger.h"
#include "local_store/local_store.h"
#include "platform/secret_store.h"
#include "support/temp_dir.h"

namespace orvacloud::testing {

class LocalStoreTest : public FreshEnvironment {
protected:
    void SetUp() override {
        FreshEnvironment::SetUp();
        platform::use_file_secret_store(true);
        local_store::reset_state();
        logs_ = std::make_shared<logger::MemoryHandler>();
        logger::logger().add_handler(logs_);
    }
    void TearDown() override {
        logger::logger().remove_handler(logs_);
        local_store::reset_state();
        FreshEnvironment::TearDown();
    }

    std::shared_ptr<DesktopDB> db() { return DesktopDB::get_instance(); }
    database::Rows rows(const std::string& sql, const database::Params& p = {}) {
        return db()->select_query(sql, p);
    }
    std::int64_t count(const std::string& table) {
        return rows("SELECT count(*) FROM " + table)[0][0].as_int();
    }
    // Whether any captured record contains `text`.
    bool logged(const std::string& text) const {
        auto lines = logs_->lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Whether any captured record contains `text` at the given level name.
    bool logged_at(const std::string& level, const std::string& text) const {
        auto lines = logs_->lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("[" + level + "]") != std::string::npos &&
                   l.find(text) != std::string::npos;
        });
    }
    void clear_logs() { logs_->clear(); }
    // Makes every statement on `table` fail from now on.
    void break_table(const std::string& table) { db()->execute_script("DROP TABLE " + table); }

    std::shared_ptr<logger::MemoryHandler> logs_;
};

}  // namespace orvacloud::testing
