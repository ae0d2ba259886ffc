/*
 * Passes each call on to the platform's secret store with a fresh list for its notes, then logs
 * that list and hands the store's result back unchanged.
 */
#include "token_store/token_store.h"

#include "base/logger.h"

namespace orvacloud::token_store {

namespace {

// The secret store's notes are failures, except the one that says which
// store is in use.
void log_notes(const platform::Notes& notes) {
    for (const auto& n : notes) {
        // Told apart by how the text starts: a note reworded on the platform side would be logged
        // as an error instead.
        if (n.starts_with("Tokens are kept") || n.starts_with("No Secret Service answers")) {
            logger::logger().info(n, &log_params);
        } else {
            logger::logger().error(n, &log_params);
        }
    }
}

}  // namespace

bool store(const std::string& user_id, const Tokens& tokens) {
    platform::Notes notes;
    bool ok = platform::store_tokens(user_id, tokens, &notes);
    log_notes(notes);
    return ok;
}

std::optional<Tokens> load(const std::string& user_id) {
    platform::Notes notes;
    auto tokens = platform::load_tokens(user_id, &notes);
    log_notes(notes);
    return tokens;
}

bool clear(const std::string& user_id) {
    platform::Notes notes;
    bool ok = platform::clear_tokens(user_id, &notes);
    log_notes(notes);
    return ok;
}

}  // namespace orvacloud::token_store
