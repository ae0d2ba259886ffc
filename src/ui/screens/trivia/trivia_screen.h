// The three onboarding pages after the sync folder was made: pages 1 and 2
// move on by themselves a few seconds after they show (if still shown),
// every page has a radio button per page, and page 3 holds the start-at-
// login choice, goes on to the folder picker or back to home_loc.
#pragma once

#include <QPointer>

#include "ui/shell/screen.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace orvacloud::main {

// What every page shows: a title, a text and the three radio buttons.
class TriviaPage : public root::Screen {
public:
    TriviaPage(int page, const char* title, const char* text);
    QLabel* trivia_title;
    QLabel* trivia_text;
    QRadioButton* radio1;
    QRadioButton* radio2;
    QRadioButton* radio3;

    // The delays (tests shorten them): page 1 shows the window after
    // `show_ms`; pages 1 and 2 move on `advance_ms` later.
    static void set_delays_ms(int show_ms, int advance_ms);
    static int show_ms();
    static int advance_ms();

protected:
    // To page `target` (1 to 3), sliding from `direction`.
    void go_to(int target, const char* direction);
    // Moves on to the next page when this page is still shown.
    void auto_screen_change();
    void on_enter() override;
    int page_;
    QVBoxLayout* body_ = nullptr;
};

class TriviaWin1 : public TriviaPage {
public:
    TriviaWin1();
    void on_pre_enter() override;
    void on_enter() override;
    void auto_show_window();
};

class TriviaWin2 : public TriviaPage {
public:
    TriviaWin2();
    void on_pre_enter() override;
    void on_enter() override;
};

class TriviaWin3 : public TriviaPage {
public:
    TriviaWin3();
    void on_pre_enter() override;
    void on_enter() override;
    // The check box changed by the user: the choice is stored at once.
    void checkbox_click(bool value);
    // Continue: start at login registered as stored, then the folder
    // picker.  Back: to home_loc.
    void on_clicked();
    void on_get_started();

    QCheckBox* checkbox_tick;
    QLabel* checkbox_text;
    QPushButton* trivia_continue;
    QPushButton* trivia_get_started;
};

}  // namespace orvacloud::main
