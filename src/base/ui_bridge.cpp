/*
 * Holds the installed bridge and the list models, and passes model changes on to the screen. A
 * change is written under `models_mutex`; the redraw request and the change bell follow once that
 * lock is released, so a bridge that locks the models at once does not deadlock. `g_mutex` guards
 * only the bridge pointer.
 */
#include "base/ui_bridge.h"

#include "base/change_bell.h"

#include <algorithm>

namespace orvacloud::ui_bridge {

void UiBridge::notify(const std::string&, const std::string&, int, int) {}

void UiBridge::queue_notification_once(const std::string& message, int priority,
                                       const std::string& title, const std::string& content) {
    queue_notification(message, priority, title, content);
}

void UiBridge::ask(const std::string&, const std::string&, std::function<void(bool)> answer) {
    // Answering false, as for Cancel, lets a caller that continues inside `answer` finish.
    if (answer) answer(false);
}

void UiBridge::show_window() {}

namespace {

class NullBridge : public UiBridge {
public:
    void create_graphics(const std::string&, const std::string&, const std::string&,
                         const Json&) override {}
    void refresh_activity_list(bool) override {}
    void switch_screen(const std::string&, const std::string&) override {}
    void open_popup(const std::string&, const Json&) override {}
    void close_popup(const std::string&) override {}
    void show_alert(const std::string&, const std::string&) override {}
    void queue_notification(const std::string&, int, const std::string&,
                            const std::string&) override {}
    void run_on_ui(std::function<void()> fn) override {
        // Runs at once on the calling thread, so locks the caller holds are still held inside
        // `fn`.
        if (fn) fn();
    }
};

std::mutex g_mutex;
std::shared_ptr<UiBridge> g_bridge;

}  // namespace

std::shared_ptr<UiBridge> bridge() {
    // Kept apart from `g_bridge`, so callers get a usable object even after `install(nullptr)`.
    static const std::shared_ptr<UiBridge> null_bridge = std::make_shared<NullBridge>();
    std::lock_guard lock(g_mutex);
    if (g_bridge) return g_bridge;
    return null_bridge;
}

void install(std::shared_ptr<UiBridge> b) {
    std::lock_guard lock(g_mutex);
    g_bridge = std::move(b);
}

void refresh_tray_rows() {
    auto& m = models();
    bool backup;
    {
        std::lock_guard lock(m.models_mutex);
        backup = m.backup_mode;
        m.tray_rv_data = backup ? m.backup_display_data : m.display_data;
    }
    bridge()->refresh_activity_list(backup);
    change_bell::ring();
}

AppModels& models() {
    static AppModels m;
    return m;
}

void set_backup_mode(bool backup) {
    auto& m = models();
    {
        std::lock_guard lock(m.models_mutex);
        // `tray_rv_data` keeps the previous mode's rows until `refresh_tray_rows` or
        // `prepend_activity_row` copies again.
        m.backup_mode = backup;
    }
    change_bell::ring();
}

void prepend_activity_row(const Json& row, std::size_t limit) {
    auto& m = models();
    bool backup;
    {
        std::lock_guard lock(m.models_mutex);
        // In place: the rows already shown move down, none is copied.
        auto& rows = m.display_data;
        // A limit of 0 counts as 1, so the new row survives. With limit 50 and 50 rows, the insert
        // makes 51 and the resize drops the last.
        const std::size_t keep = std::max<std::size_t>(limit, 1);
        rows.insert(rows.begin(), row);
        if (rows.size() > keep) rows.resize(keep);
        backup = m.backup_mode;
        m.tray_rv_data = backup ? m.backup_display_data : m.display_data;
    }
    bridge()->refresh_activity_list(backup);
    change_bell::ring();
}

}  // namespace orvacloud::ui_bridge
