// The storage plan popups (buy storage, leave the family plan) and the
// family storage popup.
#pragma once

#include <QPointer>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ui/popups/popups.h"

class QListWidget;

namespace orvacloud::main {

// OK opens the provider's plans page in the default browser.
class BuyStoragePop : public Popup {
public:
    explicit BuyStoragePop(std::optional<std::string> folder_path = std::nullopt);
    void on_ok();
    std::optional<std::string> folder_path;
    QLabel* pop_title;
    QLabel* popup_content;
};

// OK leaves the family plan; after a successful leave the self-care page
// opens in the default browser and the tray panel follows.
class PaidPlanRemoveConfirmPop : public Popup {
public:
    explicit PaidPlanRemoveConfirmPop(std::optional<std::string> folder_path = std::nullopt);
    // Leaves the plan behind the loading popup.
    void on_ok();
    void on_cancel();
    std::optional<std::string> folder_path;
    QLabel* pop_title;
    QLabel* popup_content;
    QLabel* popup_content2;
    QLabel* error_label;
};

// After a successful leave: the self-care page written to a private
// temporary file (removed once the browser had time to read it), then the
// tray panel.  Runs the service call off the UI thread.
void after_leave();

// Lists the members of the family storage share.
class FamilyStoragePop : public Popup {
public:
    FamilyStoragePop();
    void restore_settings_screen();
    void network_restore_settings_screen();
    QListWidget* rv_family_storage;

protected:
    void on_open() override;
};

// Writes the self-care page (UTF-8 HTML) to a file readable by the user
// alone, removed once the browser had time to read it, and opens it in the
// default browser; false when the browser could not be started.  Throws
// when the page cannot be written.
bool open_self_care_page(const std::string& page);

// How long a self-care page file is kept for the browser (tests shorten it).
void set_self_care_page_lifetime_ms(int ms);

}  // namespace orvacloud::main
