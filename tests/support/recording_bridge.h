// A UI bridge that records every call, for tests of core code that reaches
// the user interface.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/ui_bridge.h"

namespace orvacloud::testing {

using ui_bridge::UiBridge;

// Records every call; for tests.
class RecordingBridge : public UiBridge {
public:
    struct Call {
        std::string kind;
        Json args;
    };
    void create_graphics(const std::string& screen, const std::string& widget_id,
                         const std::string& attribute, const Json& value) override;
    void refresh_activity_list(bool backup) override;
    void switch_screen(const std::string& screen, const std::string& side) override;
    void open_popup(const std::string& kind, const Json& args) override;
    void close_popup(const std::string& kind) override;
    void show_alert(const std::string& title, const std::string& text) override;
    void queue_notification(const std::string& message, int priority, const std::string& title,
                            const std::string& content) override;
    // Recorded as a "queue_notification" whose arguments say "once".
    void queue_notification_once(const std::string& message, int priority, const std::string& title,
                                 const std::string& content) override;
    // Runs `fn` at once on the calling thread.
    void run_on_ui(std::function<void()> fn) override;
    void notify(const std::string& title, const std::string& message, int timeout,
                int icon_code) override;
    // Records the question and answers it at once with `answer_`.
    void ask(const std::string& title, const std::string& text,
             std::function<void(bool)> answer) override;
    void show_window() override;
    // What `ask` answers (false until set).
    void set_answer(bool yes);

    std::vector<Call> calls() const;
    std::vector<Call> calls_of(const std::string& kind) const;
    void clear();

private:
    void record(std::string kind, Json args);
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool answer_ = false;
};

// Empties the activity lists of the tray and leaves it in sync mode.
void clear_tray_models();

}  // namespace orvacloud::testing
