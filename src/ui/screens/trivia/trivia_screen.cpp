/*
 * Builds three onboarding pages on one shared frame and leads the user through them. The base
 * constructor lays out the picture, the texts, an empty column body_ and the page dots; page 3
 * fills that column with its own controls. Timers carry pages 1 and 2 forward through
 * auto_screen_change, which first checks that its page is still the current screen. Navigation
 * goes through root::running_root(), and without a root it is left undone. The start-at-login
 * choice is read on entry to page 3, stored at each click and applied on Continue.
 */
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
#include "ui/kit/illustration.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/screens/trivia/ids.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

namespace {

namespace tv_ids = trivia_ids;

// Both delays are milliseconds for QTimer::singleShot. A new value counts for timers started
// afterwards; one already running keeps its old delay.
std::atomic<int> g_trivia_show_ms{300};
std::atomic<int> g_trivia_advance_ms{4000};

// Page 2 gives "trivia2". go_to pushes this name and auto_screen_change compares it with the
// current screen, so it has to agree with the literals used in on_pre_enter and load_screen.
std::string trivia_name(int page) { return "trivia" + std::to_string(page); }

}  // namespace

void TriviaPage::set_delays_ms(int show, int advance) {
    g_trivia_show_ms = show;
    g_trivia_advance_ms = advance;
}
int TriviaPage::show_ms() { return g_trivia_show_ms.load(); }
int TriviaPage::advance_ms() { return g_trivia_advance_ms.load(); }

namespace {

utils_ui::Illustration::Scene scene_of(int page) {
    using Scene = utils_ui::Illustration::Scene;
    return page == 1 ? Scene::sync : page == 2 ? Scene::share : Scene::ready;
}

}  // namespace

TriviaPage::TriviaPage(int page, const char* title, const char* text) : page_(page) {
    using utils_ui::look::px;
    using utils_ui::look::Role;
    // The picture on the left; the words, the page's own controls and the
    // page dots on the right.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(px(28), px(28), px(28), px(24));
    layout->setSpacing(px(28));
    // Stretch 5 here against 6 for the column: side by side, 1100 free pixels split into about 500
    // for the picture and 600 for the words, as far as minimum sizes allow.
    layout->addWidget(new utils_ui::Illustration(scene_of(page), this), 5);
    utils_ui::side_by_side_when_wide(this, layout);
    auto* column = new QVBoxLayout();
    column->setSpacing(px(12));
    layout->addLayout(column, 6);
    // This stretch and the equal one after body_ centre the words vertically and leave the dots at
    // the bottom.
    column->addStretch(1);
    trivia_title = utils_ui::look::label(this, tv_ids::trivia_title, title, Role::title);
    trivia_title->setTextFormat(Qt::PlainText);
    trivia_title->setWordWrap(true);
    column->addWidget(trivia_title);
    trivia_text = utils_ui::look::label(this, tv_ids::trivia_text, text, Role::body);
    trivia_text->setTextFormat(Qt::PlainText);
    column->addWidget(trivia_text);
    // Still empty when it joins the column; a derived constructor runs later and adds its controls
    // here, between the text and the dots.
    body_ = new QVBoxLayout();
    body_->setSpacing(px(12));
    column->addSpacing(px(8));
    column->addLayout(body_);
    column->addStretch(1);
    auto* radios = new QHBoxLayout();
    radios->setSpacing(px(4));
    radio1 = new QRadioButton(this);
    radio2 = new QRadioButton(this);
    radio3 = new QRadioButton(this);
    const char* ids[] = {tv_ids::radio1, tv_ids::radio2, tv_ids::radio3};
    QRadioButton* buttons[] = {radio1, radio2, radio3};
    for (int i = 0; i < 3; ++i) {
        buttons[i]->setObjectName(ids[i]);
        // Radio buttons with the same parent exclude each other, so checking one unchecks the
        // other two.
        buttons[i]->setChecked(i + 1 == page_);
        buttons[i]->setCursor(Qt::PointingHandCursor);
        buttons[i]->setToolTip(QString("Page %1 of 3").arg(i + 1));
        utils_ui::look::set_role(buttons[i], Role::dot);
        radios->addWidget(buttons[i]);
        const int target = i + 1;
        if (target != page_) {
            // On page 2, dot 1 slides "right" and dot 3 slides "left". The page's own dot gets no
            // connection, so clicking it pushes nothing.
            QObject::connect(buttons[i], &QRadioButton::clicked, this,
                             [this, target] { go_to(target, target < page_ ? "right" : "left"); });
        }
    }
    radios->addStretch(1);
    column->addLayout(radios);
}

// A click on another dot checks it on the page being left. Without setting the marks again, page 2
// left through dot 3 would come back with dot 3 checked.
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

// The timer cannot know that the user has moved on by a dot meanwhile; without the name check it
// would pull them away from the screen they chose. There is no upper bound on page_ + 1, so page 3
// must not call this.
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
    // The two timers run one after the other: with the default delays the window shows 300 ms
    // after entry and the page moves on 4000 ms after that. Passing this as context drops the call
    // if the page is destroyed first.
    QTimer::singleShot(show_ms(), this, [this] { auto_show_window(); });
    if (auto* manager = root::running_root()) manager->load_screen("trivia3");
}

void TriviaWin1::auto_show_window() {
    if (auto* window = root::main_window()) {
        window->show();
        window->raise();
    }
    // Started even when there is no main window to show, so the pages still advance.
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
    using utils_ui::look::Role;
    auto* choice = new QHBoxLayout();
    choice->setSpacing(utils_ui::look::px(2));
    checkbox_tick = new QCheckBox(this);
    checkbox_tick->setObjectName(tv_ids::checkbox_tick);
    // Keeps the box level with the first line when the text beside it needs several.
    choice->addWidget(checkbox_tick, 0, Qt::AlignTop);
    checkbox_text = utils_ui::look::label(this, tv_ids::checkbox_text,
                                          "Start OrvaCloud when I sign in", Role::body);
    checkbox_text->setTextFormat(Qt::PlainText);
    choice->addWidget(checkbox_text, 1);
    body_->addLayout(choice);
    // The main action, and under it the way back, so the words keep their
    // room beside the picture.
    trivia_continue =
        utils_ui::look::button(this, tv_ids::trivia_continue, "Continue", Role::primary);
    trivia_continue->setMinimumWidth(utils_ui::look::px(160));
    body_->addWidget(trivia_continue, 0, Qt::AlignLeft);
    trivia_get_started = utils_ui::look::button(this, tv_ids::trivia_get_started,
                                                "Change the folder location", Role::link);
    body_->addWidget(trivia_get_started, 0, Qt::AlignLeft);
    // A click of the user, not a state set by the page itself.
    QObject::connect(checkbox_tick, &QCheckBox::clicked, this,
                     [this](bool value) { checkbox_click(value); });
    QObject::connect(trivia_continue, &QPushButton::clicked, this, [this] { on_clicked(); });
    QObject::connect(trivia_get_started, &QPushButton::clicked, this, [this] { on_get_started(); });
}

// On macOS the choice is hidden, and on_enter and checkbox_click leave the stored value alone
// there too.
void TriviaWin3::on_pre_enter() {
    const bool darwin = client::is_darwin();
    utils_ui::set_widget_attribute(checkbox_tick, "opacity", darwin ? 0 : 1);
    checkbox_tick->setVisible(!darwin);
    checkbox_text->setVisible(!darwin);
}

void TriviaWin3::on_enter() {
    TriviaPage::on_enter();
    // Read again at each entry. setChecked does not emit clicked, so showing the stored value does
    // not write it back.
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

// A choice ticked before going back stays stored but is not applied here; that happens in
// on_clicked.
void TriviaWin3::on_get_started() {
    if (auto* manager = root::running_root()) manager->push("home_loc");
}

}  // namespace orvacloud::main
