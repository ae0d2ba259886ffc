/*
 * Turns each interface call into a kind and a JSON object of arguments, appended to one list under
 * a mutex, so that tests can read back in order what core code asked for. Calls that carry a
 * callback also run it on the calling thread once they are recorded. Tests get copies of the list,
 * and the canned reply of ask() shares the same mutex. clear_tray_models() is separate and resets
 * the shared models of ui_bridge.
 */
#include "support/recording_bridge.h"

namespace orvacloud::testing {

// Takes the mutex itself, which is not recursive, so a caller must not hold it.
void RecordingBridge::record(std::string kind, Json args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(kind), std::move(args)});
}

void RecordingBridge::create_graphics(const std::string& screen, const std::string& widget_id,
                                      const std::string& attribute, const Json& value) {
    record("create_graphics",
           Json{{"screen", screen}, {"id", widget_id}, {"attribute", attribute}, {"value", value}});
}
void RecordingBridge::refresh_activity_list(bool backup) {
    record("refresh_activity_list", Json{{"backup", backup}});
}
void RecordingBridge::switch_screen(const std::string& screen, const std::string& side) {
    record("switch_screen", Json{{"screen", screen}, {"side", side}});
}
void RecordingBridge::open_popup(const std::string& kind, const Json& args) {
    record("open_popup", Json{{"kind", kind}, {"args", args}});
}
void RecordingBridge::close_popup(const std::string& kind) {
    record("close_popup", Json{{"kind", kind}});
}
void RecordingBridge::notify(const std::string& title, const std::string& message, int timeout,
                             int icon_code) {
    record("notify", Json{{"title", title},
                          {"message", message},
                          {"timeout", timeout},
                          {"icon_code", icon_code}});
}

void RecordingBridge::ask(const std::string& title, const std::string& text,
                          std::function<void(bool)> answer) {
    // The reply is copied in a scope of its own, as record() below locks the same mutex and would
    // deadlock if this lock were still held.
    bool yes = false;
    {
        std::lock_guard lock(mutex_);
        yes = answer_;
    }
    record("ask", Json{{"title", title}, {"text", text}});
    // No lock is held here, so the callback may call the bridge again.
    if (answer) answer(yes);
}

void RecordingBridge::show_window() { record("show_window", Json::object()); }

void RecordingBridge::set_answer(bool yes) {
    std::lock_guard lock(mutex_);
    answer_ = yes;
}

void RecordingBridge::show_alert(const std::string& title, const std::string& text) {
    record("show_alert", Json{{"title", title}, {"text", text}});
}
void RecordingBridge::queue_notification(const std::string& message, int priority,
                                         const std::string& title, const std::string& content) {
    record(
        "queue_notification",
        Json{{"message", message}, {"priority", priority}, {"title", title}, {"content", content}});
}
void RecordingBridge::queue_notification_once(const std::string& message, int priority,
                                              const std::string& title,
                                              const std::string& content) {
    // Shares its kind with queue_notification(), so calls_of("queue_notification") returns both
    // and only the "once" key tells them apart. Repeats are not merged.
    record("queue_notification", Json{{"message", message},
                                      {"priority", priority},
                                      {"title", title},
                                      {"content", content},
                                      {"once", true}});
}
void RecordingBridge::run_on_ui(std::function<void()> fn) {
    // Recorded before `fn` runs, so calls made inside `fn` come after this entry.
    record("run_on_ui", Json::object());
    if (fn) fn();
}

std::vector<RecordingBridge::Call> RecordingBridge::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<RecordingBridge::Call> RecordingBridge::calls_of(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.kind == kind) out.push_back(c);
    return out;
}

// Drops the calls only; a reply chosen with set_answer() stays.
void RecordingBridge::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void clear_tray_models() {
    auto& m = ui_bridge::models();
    std::lock_guard lock(m.models_mutex);
    m.display_data.clear();
    m.backup_display_data.clear();
    m.tray_rv_data.clear();
    m.backup_mode = false;
}

}  // namespace orvacloud::testing
