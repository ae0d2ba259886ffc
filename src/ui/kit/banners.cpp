/*
 * Fills the tray panel's banner by writing attributes onto named widgets of the tray screen. The
 * public functions choose the texts and button sizes, then go through two helpers:
 * set_now_or_queued, which acts at once when already on the UI thread, and set_oc_pop, which posts
 * its work even from there. On the UI thread the button changes are therefore in place before the
 * banner itself becomes visible. Posted work holds the screen through a QPointer, because the
 * screen can be destroyed before that work runs.
 */
#include "ui/kit/banners.h"

#include <QPointer>
#include <tuple>
#include <vector>

#include "client/client.h"
#include "ui/bridge/graphics.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"

namespace orvacloud::utils_ui {

namespace {

// Sets attributes of widgets of `tray` in order: at once on the UI thread,
// else queued there.
void set_now_or_queued(root::Screen* tray,
                       std::vector<std::tuple<std::string, std::string, Json>> changes) {
    QPointer<root::Screen> guard(tray);
    // The changes move into the closure because it may run after this call has returned.
    auto apply = [guard, changes = std::move(changes)] {
        if (!guard) return;
        for (const auto& [id, attrib, value] : changes) {
            set_widget_attribute(guard->widget(id), attrib, value);
        }
    };
    if (on_ui_thread()) {
        apply();
    } else {
        post_to_ui(apply, tray);
    }
}

// The size hint goes to btn_1 alone. Emptying btn_2 removes a second label such as the one
// show_disk_full_banner puts there.
void set_buttons(root::Screen* tray, const std::string& first, std::pair<double, double> hint) {
    set_now_or_queued(tray, {{"btn_1", "text", first},
                             {"btn_1", "size_hint", Json::array({hint.first, hint.second})},
                             {"btn_2", "text", ""}});
}

}  // namespace

// The font tag covers just the glyph, so the word Resume keeps the widget's own font.
std::string resume_toggle_text() {
    return "[font=" + client::resource_dir().string() +
           "/fonts/Vek-icofont.ttf]\xC9\x90 [/font]Resume";
}

void set_oc_pop(root::Screen* tray, const std::string& title, const std::string& content,
                std::pair<double, double> size, const Json& content_pos) {
    QPointer<root::Screen> guard(tray);
    post_to_ui(
        [guard, title, content, size, content_pos] {
            root::Screen* t = guard.data();
            set_widget_attribute(t->widget("tray_info_pop"), "disabled", false);
            set_widget_attribute(t->widget("tray_info_pop"), "opacity", 1);
            set_widget_attribute(t->widget("rv_box"), "size_hint",
                                 Json::array({size.first, size.second}));
            set_widget_attribute(t->widget("pop_title"), "text", title);
            set_widget_attribute(t->widget("popup_content"), "text", content);
            set_widget_attribute(t->widget("popup_content"), "pos_hint", content_pos);
            t->setProperty("is_oc_alert", true);
            QWidget* done = t->widget("sync_complete_layout");
            // The test is exact: a message that is missing or has an opacity other than 1 stays
            // where it is.
            if (done != nullptr && widget_attribute(done, "opacity") == 1.0) {
                set_widget_attribute(done, "pos_hint", Json{{"y", -0.2}});
            }
        },
        tray);
}

void show_pop_notification(root::Screen* tray, NotificationQueue& queue) {
    const auto head = queue.top();
    if (!head || tray == nullptr) return;
    // Refers into `head`, which lives until the function returns; posted work must capture copies,
    // not this reference.
    const std::string& kind = head->message;
    if (kind == "Pause") {
        set_oc_pop(tray, "Syncing Paused",
                   "Your files aren\u2019t syncing. Click Resume Syncing to\nensure everything is "
                   "up to date.");
        set_buttons(tray, "Resume Syncing", {0.36, 0.18});
        QPointer<root::Screen> guard(tray);
        // Built on the calling thread and captured by value, so the posted step only sets the
        // attribute.
        const std::string toggle = resume_toggle_text();
        post_to_ui(
            [guard, toggle] {
                set_widget_attribute(guard->widget("pause_resume_toggle"), "text", toggle);
            },
            tray);
    } else if (kind == "Upload") {
        set_oc_pop(tray, "Upload files easily to OrvaCloud",
                   "Just move your files into the OrvaCloud folder,\nand they\u2019ll be uploaded "
                   "automatically.");
        set_buttons(tray, "Try Now", {0.32, 0.16});
    } else if (kind == "Extension") {
        // The size equals the default and is spelled out only because the text position follows
        // it: y is 0.43 here instead of 0.4.
        set_oc_pop(tray, "Enable OrvaCloud Extension",
                   "To share files directly from your OrvaCloud folder,\nmake sure to enable the "
                   "OrvaCloud Finder extension.",
                   {1, 0.45}, Json{{"x", 0.1}, {"y", 0.43}});
        set_buttons(tray, "Enable Now", {0.32, 0.16});
    }
}

void show_disk_full_banner(root::Root* manager, root::Screen* tray) {
    const std::string title = "Sync paused due to insufficient disk space";
    const std::string text =
        "Your computer doesn't have any disk space for syncing,\nso we\u2019ve paused it to "
        "prevent any issues.";
    set_now_or_queued(tray, {{"btn_1", "text", "Learn More"},
                             {"btn_2", "text", "[ref=]Manage disk space[/ref]"}});
    // Neither set_oc_pop nor set_buttons touches cross_btn, so filling the banner below does not
    // bring it back.
    create_graphics(manager, "orva_cloud_tray", "cross_btn", "disabled", true);
    create_graphics(manager, "orva_cloud_tray", "cross_btn", "opacity", 0);
    set_now_or_queued(tray, {{"pause_resume_toggle", "text", resume_toggle_text()},
                             {"pause_resume_toggle", "disabled", true}});
    set_oc_pop(tray, title, text);
}

}  // namespace orvacloud::utils_ui
