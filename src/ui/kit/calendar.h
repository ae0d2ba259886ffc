// The calendar date picker of the public link screen: a modal month
// calendar on two alternating pages; choosing a day writes the link's
// expiry date into the current screen.
#pragma once

#include <QDate>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace orvacloud::root {
class Root;
}

namespace orvacloud::utils_ui {

class CalendarPopup;

// The weeks (Monday first) of a month, 4 to 6 of them; the days before the
// 1st and after the last day are the neighbouring months' day numbers.
using MonthLayout = std::vector<std::array<int, 7>>;
MonthLayout fill_month(int year, int month);
int days_in_month(int year, int month);

// "January" .. "December" for 1..12, "" otherwise.
std::string month_name(int month);
// 1..12 for a full English month name, 0 otherwise.
int month_number(const std::string& name);
// "%d %b %Y" with English month abbreviations: "05 Jan 2027".
std::string format_day(const QDate& date);

// Today's date for the calendar and the link screen: the clock's, unless a
// test fixed the day with set_today (an empty optional returns to the
// clock), so that a run across midnight sees one date throughout.
QDate today();
void set_today(std::optional<QDate> day);

// One day of a page: "before" (previous month), "current" or "after" (next
// month); pressing it steps the popup or chooses the day.
class DateButton : public QPushButton {
public:
    DateButton(int day, CalendarPopup* owner, QWidget* parent);
    CalendarPopup* root() const { return root_; }
    std::string button_month;
    bool today_mark = false;

private:
    QPointer<CalendarPopup> root_;
};

// One month page: a weekday header and the week rows in `vert_layout`.
class CalendarScreen : public QWidget {
public:
    CalendarScreen(const std::string& name, CalendarPopup* owner);
    const std::string& name() const { return name_; }
    // While true, the page draws the popup's `date` each time it enters.
    bool first_run = false;
    void on_pre_enter();
    void on_leave();
    // Draws the month: rows of DateButtons built anew.
    void update_calendar(int year, int month);
    // Week rows currently drawn.
    int week_count() const;
    // The day buttons of the drawn month, row by row.
    std::vector<DateButton*> day_buttons() const;
    QVBoxLayout* vert_layout = nullptr;

private:
    void clear_rows();
    std::string name_;
    QPointer<CalendarPopup> owner_;
};

// The two pages; a switch draws the entering page first and empties the
// page that left.
class CalendarScreens : public QStackedWidget {
public:
    explicit CalendarScreens(CalendarPopup* owner);
    CalendarScreen* screen_1;
    CalendarScreen* screen_2;
    CalendarScreen* current_screen() const;
    std::string current() const;
    void set_current(const std::string& name);
    // Slide direction of the next switch ("left": the next page comes from
    // the right).
    std::string direction = "left";
};

class CalendarPopup : public QDialog {
public:
    // Writes its choice into the current screen of `manager`.
    explicit CalendarPopup(root::Root* manager, QWidget* parent = nullptr);

    // Keeps `parent_obj` for the caller and opens the popup.
    void open(QWidget* parent_obj);
    using QDialog::open;
    // "left" steps a month forward, anything else a month back.
    void change_month(const std::string& direction);
    // Chooses day `day` of the shown month.
    void select_date(int day);
    // The close hook: the display returns to the current month 0.15 s later.
    void on_dismiss();
    // That reset.
    void dismissal();

    // [year, month] of the month shown by the next page switch.
    std::optional<std::pair<int, int>> date() const { return date_; }
    void set_date(std::pair<int, int> value);
    void set_direction(const std::string& value);
    std::string direction() const { return direction_; }
    // The chosen day (local, 00:00).
    std::optional<QDate> selection() const { return selection_; }
    void set_selection(const QDate& value);

    CalendarScreens* calendar_screens;
    QPointer<QWidget> parent_obj;
    QDate current_date;
    QLabel* month;
    QLabel* year;
    QPushButton* prev_btn;
    QPushButton* next_btn;

protected:
    void done(int result) override;

private:
    void on_selection();
    QPointer<root::Root> manager_;
    std::optional<std::pair<int, int>> date_;
    std::string direction_;
    std::optional<QDate> selection_;
    QTimer reset_timer_;
};

}  // namespace orvacloud::utils_ui
