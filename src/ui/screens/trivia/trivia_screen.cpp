#include "ui/screens/trivia/trivia_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <string>

#include "client/client.h"
#include "client/onboarding.h"
#include "client/settings_prefs.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/screens/trivia/ids.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

namespace {

namespace tv_ids = trivia_ids;

std::atomic<int> g_trivia_show_ms{300};
std::atomic<int> g_trivia_advance_ms{4000};

std::string trivia_name(int page) { return "trivia" + std::to_string(page); }

}  // namespace

void TriviaPage::set_delays_ms(int show, int advance) {
    g_trivia_show_ms = show;
    g_trivia_advance_ms = advance;
}
int TriviaPage::show_ms() { return g_trivia_show_ms.load(); }
int TriviaPage::advance_ms() { return g_trivia_advance_ms.load(); }

TriviaPage::TriviaPage(int page, const char* title, const char* text) : page_(page) {
    setStyleSheet(
        "QLabel#trivia_title { font-size: 20px; font-weight: bold; color: #0C5273; }"
        "QLabel#trivia_text { font-size: 14px; color: #333333; }"
        "QPushButton#trivia_continue { background: #0178AD; color: white; border: none;"
        " border-radius: 4px; padding: 8px 28px; font-weight: bold; }"
        "QPushButton#trivia_get_started { color: #0178AD; border: none; }");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 24, 40, 24);
    layout->setSpacing(14);
    layout->addStretch(2);
    trivia_title = new QLabel(title, this);
    trivia_title->setObjectName(tv_ids::trivia_title);
    trivia_title->setWordWrap(true);
    trivia_title->setAlignment(Qt::AlignCenter);
    layout->addWidget(trivia_title);
    trivia_text = new QLabel(text, this);
    trivia_text->setObjectName(tv_ids::trivia_text);
    trivia_text->setWordWrap(true);
    trivia_text->setAlignment(Qt::AlignCenter);
    layout->addWidget(trivia_text);
    body_ = new QVBoxLayout();
    layout->addLayout(body_);
    layout->addStretch(1);
    auto* radios = new QHBoxLayout();
    radios->addStretch(1);
    radio1 = new QRadioButton(this);
    radio2 = new QRadioButton(this);
    radio3 = new QRadioButton(this);
    const char* ids[] = {tv_ids::radio1, tv_ids::radio2, tv_ids::radio3};
    QRadioButton* buttons[] = {radio1, radio2, radio3};
    for (int i = 0; i < 3; ++i) {
        buttons[i]->setObjectName(ids[i]);
        buttons[i]->setChecked(i + 1 == page_);
        buttons[i]->setCursor(Qt::PointingHandCursor);
        radios->addWidget(buttons[i]);
        const int target = i + 1;
        if (target != page_) {
            QObject::connect(buttons[i], &QRadioButton::clicked, this,
                             [this, target] { go_to(target, target < page_ ? "right" : "left"); });
        }
    }
    radios->addStretch(1);
    layout->addLayout(radios);
    layout->addStretch(1);
}

void TriviaPage::on_enter() {
    // The radio of this page shows where the user is.
    radio1->setChecked(page_ == 1);
    radio2->setChecked(page_ == 2);
    radio3->setChecked(page_ == 3);
}

void TriviaPage::go_to(int target, const char* direction) {
    auto* manager = root::running_root();
    if (manager == nullptr) return;
    manager->push(trivia_name(target), direction);
}

void TriviaPage::auto_screen_change() {
    auto* manager = root::running_root();
    if (manager != nullptr && manager->current() == trivia_name(page_)) {
        go_to(page_ + 1, "left");
    }
}

// ---- page 1 ----

TriviaWin1::TriviaWin1()
    : TriviaPage(1, "Your files, everywhere",
                 "Everything you put in your OrvaCloud folder is kept in step with your "
                 "OrvaCloud drive and your other devices.") {}

void TriviaWin1::on_pre_enter() { utils_ui::place_window_for("trivia1", this); }

void TriviaWin1::on_enter() {
    TriviaPage::on_enter();
    QTimer::singleShot(show_ms(), this, [this] { auto_show_window(); });
    if (auto* manager = root::running_root()) manager->load_screen("trivia3");
}

void TriviaWin1::auto_show_window() {
    if (auto* window = root::main_window()) {
        window->show();
        window->raise();
    }
    QTimer::singleShot(advance_ms(), this, [this] { auto_screen_change(); });
}

// ---- page 2 ----

TriviaWin2::TriviaWin2()
    : TriviaPage(2, "Share in a click",
                 "Right-click a file or folder in your OrvaCloud folder to share it with "
                 "people or as a public link.") {}

void TriviaWin2::on_pre_enter() { utils_ui::place_window_for("trivia2", this); }

void TriviaWin2::on_enter() {
    TriviaPage::on_enter();
    QTimer::singleShot(advance_ms(), this, [this] { auto_screen_change(); });
}

// ---- page 3 ----

TriviaWin3::TriviaWin3()
    : TriviaPage(3, "You are all set",
                 "Choose the folders to keep on this computer next. You can change them "
                 "later in the settings.") {
    auto* choice = new QHBoxLayout();
    choice->addStretch(1);
    checkbox_tick = new QCheckBox(this);
    checkbox_tick->setObjectName(tv_ids::checkbox_tick);
    choice->addWidget(checkbox_tick, 0, Qt::AlignTop);
    checkbox_text = new QLabel("Start OrvaCloud when I sign in", this);
    checkbox_text->setObjectName(tv_ids::checkbox_text);
    checkbox_text->setWordWrap(true);
    choice->addWidget(checkbox_text, 0);
    choice->addStretch(1);
    body_->addLayout(choice);
    trivia_continue = new QPushButton("Continue", this);
    trivia_continue->setObjectName(tv_ids::trivia_continue);
    trivia_continue->setCursor(Qt::PointingHandCursor);
    body_->addWidget(trivia_continue, 0, Qt::AlignCenter);
    trivia_get_started = new QPushButton("Change the folder location", this);
    trivia_get_started->setObjectName(tv_ids::trivia_get_started);
    trivia_get_started->setFlat(true);
    trivia_get_started->setCursor(Qt::PointingHandCursor);
    body_->addWidget(trivia_get_started, 0, Qt::AlignCenter);
    // A click of the user, not a state set by the page itself.
    QObject::connect(checkbox_tick, &QCheckBox::clicked, this,
                     [this](bool value) { checkbox_click(value); });
    QObject::connect(trivia_continue, &QPushButton::clicked, this, [this] { on_clicked(); });
    QObject::connect(trivia_get_started, &QPushButton::clicked, this, [this] { on_get_started(); });
}

void TriviaWin3::on_pre_enter() {
    const bool darwin = client::is_darwin();
    utils_ui::set_widget_attribute(checkbox_tick, "opacity", darwin ? 0 : 1);
    checkbox_tick->setVisible(!darwin);
    checkbox_text->setVisible(!darwin);
}

void TriviaWin3::on_enter() {
    TriviaPage::on_enter();
    if (!client::is_darwin()) checkbox_tick->setChecked(client::open_at_start());
}

void TriviaWin3::checkbox_click(bool value) {
    if (!client::is_darwin()) client::set_open_at_start(value);
}

void TriviaWin3::on_clicked() {
    // The system follows the stored choice (Windows; on macOS the login
    // item goes off), then the folder picker.
    client::apply_stored_start_choice();
    if (auto* manager = root::running_root()) manager->push("folder_picker");
}

void TriviaWin3::on_get_started() {
    if (auto* manager = root::running_root()) manager->push("home_loc");
}

}  // namespace orvacloud::main
