// The e-mail popup of the public link screen: addresses become chips, the
// send button e-mails the link to every chip.
#pragma once

#include <QPointer>
#include <string>

#include "ui/popups/popups.h"

class QLineEdit;
class QListWidget;

namespace orvacloud::main {

// A whole address (surrounding blanks ignored), letters in any case.
bool is_valid_email(const std::string& text);
// The share key of a link address: the text after its first "=", "" when
// there is none.
std::string share_key_of(const std::string& share_url);

class SharePop : public Popup {
public:
    SharePop();
    // A key pressed while the popup is open (Enter 13 always; space 32,
    // comma 44, semicolon 59 while the field has the focus); true when the
    // key is handled.
    bool validate_email_input(int key);
    void on_focus(bool value);
    // Checks the addresses and the link, then sends behind the loading
    // popup.
    void sharepop_button_press();
    void sharepop_send(const std::string& share_key);
    void remove_content(const std::string& del_value);
    // Shows the chips of open_link_email_data.
    void refresh_chips();

    QLineEdit* link_email;
    QListWidget* rv_email_storage;
    QPushButton* sharepop_button;
    QLabel* sharepop_error_label;

protected:
    void on_open() override;
    void on_dismiss() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void show_error(const char* text);
};

}  // namespace orvacloud::main
