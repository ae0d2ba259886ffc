/*
 * Shows a month calendar in a popup and writes the chosen day to the current screen of the manager
 * as a link's expiry date. Two pages take turns: each change of the popup's date switches to the
 * other page, which fills itself from that date before it is shown, and the page left behind is
 * emptied. The month and year being viewed live in the text of two labels, which the navigation
 * and the selection read back. Each close starts a short timer that returns the popup to today's
 * month.
 */
#include "ui/kit/calendar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "base/logger.h"
#include "base/screen_ids.h"
#include "client/client.h"
#include "ui/kit/icon_font.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/overlay.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"

namespace orvacloud::utils_ui {

namespace {

const std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};

// The weeks of a month with 0 outside it, Monday first.
MonthLayout month_calendar(int year, int month) {
    // dayOfWeek counts Monday as 1. February 2024 starts on a Thursday, so the offset is 3 and the
    // first week is 0 0 0 1 2 3 4; its 29 days end in a fifth week, 26 27 28 29 0 0 0.
    const int offset = QDate(year, month, 1).dayOfWeek() - 1;  // Monday 0
    const int length = days_in_month(year, month);
    MonthLayout weeks;
    std::array<int, 7> week{};
    int column = offset;
    for (int day = 1; day <= length; ++day) {
        week[column] = day;
        if (++column == 7) {
            weeks.push_back(week);
            week = {};
            column = 0;
        }
    }
    // A month that ends on a Sunday has already stored its last week, and pushing again would add
    // a row of zeros.
    if (column != 0) weeks.push_back(week);
    return weeks;
}

const char* kInvalidDate = "Invalid Date";

}  // namespace

int days_in_month(int year, int month) { return QDate(year, month, 1).daysInMonth(); }

// The last week of one month and the first of the next are the same calendar week when the month
// changes midweek, so each zero is filled from the same column. February 2024 becomes 29 30 31 1 2
// 3 4 at the top and 26 27 28 29 1 2 3 at the bottom.
MonthLayout fill_month(int year, int month) {
    const auto before = month == 1 ? month_calendar(year - 1, 12) : month_calendar(year, month - 1);
    const auto after = month == 12 ? month_calendar(year + 1, 1) : month_calendar(year, month + 1);
    MonthLayout current = month_calendar(year, month);
    for (int i = 0; i < 7; ++i) {
        if (current.front()[i] == 0) current.front()[i] = before.back()[i];
        if (current.back()[i] == 0) current.back()[i] = after.front()[i];
    }
    return current;
}

std::string month_name(int month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : ""; }

// The inverse of month_name, matching the full name exactly; 0 means no match.
int month_number(const std::string& name) {
    for (int i = 0; i < 12; ++i) {
        if (name == kMonths[i]) return i + 1;
    }
    return 0;
}

// 5 March 2024 becomes "05 Mar 2024". The date must be valid, since its month indexes the name
// table.
std::string format_day(const QDate& date) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d %.3s %04d", date.day(), kMonths[date.month() - 1],
                  date.year());
    return buf;
}

namespace {
// A day set through set_today replaces the system date for the whole calendar until nullopt is
// set; the mutex guards both access paths.
std::mutex g_today_mutex;
std::optional<QDate> g_today;
}  // namespace

QDate today() {
    std::lock_guard lock(g_today_mutex);
    return g_today ? *g_today : QDate::currentDate();
}

void set_today(std::optional<QDate> day) {
    std::lock_guard lock(g_today_mutex);
    g_today = day;
}

// ---- DateButton ----

DateButton::DateButton(int day, CalendarPopup* owner, QWidget* parent)
    : QPushButton(QString::number(day), parent), root_(owner) {
    setObjectName("date_button");
    look::set_role(this, look::Role::icon);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(look::px(34), look::px(30));
    // button_month is read at the click because update_calendar sets it after construction. A day
    // of a neighbouring month only turns the page and selects nothing: "right" goes back a month,
    // "left" goes forward. For the current month the button's text is the day number, so it must
    // stay a plain number.
    QObject::connect(this, &QPushButton::clicked, this, [this] {
        if (!root_) return;
        if (button_month == "before") {
            root_->change_month("right");
        } else if (button_month == "after") {
            root_->change_month("left");
        } else {
            root_->select_date(text().toInt());
        }
    });
}

// ---- CalendarScreen ----

CalendarScreen::CalendarScreen(const std::string& name, CalendarPopup* owner)
    : name_(name), owner_(owner) {
    setObjectName(QString::fromStdString(name));
    auto* box = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 5, 0, 5);
    for (const char* day : {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"}) {
        auto* label = new QLabel(day, this);
        label->setAlignment(Qt::AlignCenter);
        look::set_role(label, look::Role::hint);
        header->addWidget(label);
    }
    box->addLayout(header, 1);
    vert_layout = new QVBoxLayout();
    vert_layout->setContentsMargins(0, 0, 0, 20);
    box->addLayout(vert_layout, 9);
}

void CalendarScreen::on_pre_enter() {
    // first_run is true once a page may be filled on entry, not before its first use. The owner's
    // date has to be stored before the switch, as it decides the month drawn here.
    if (first_run && owner_ && owner_->date()) {
        update_calendar(owner_->date()->first, owner_->date()->second);
    }
}

void CalendarScreen::on_leave() { clear_rows(); }

void CalendarScreen::clear_rows() {
    while (QLayoutItem* item = vert_layout->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            // takeAt hands over the item, and deleting a layout item does not delete its widget.
            // The button has to go separately or it would remain a child of the page.
            while (QLayoutItem* cell = row->takeAt(0)) {
                delete cell->widget();
                delete cell;
            }
        }
        delete item;
    }
}

int CalendarScreen::week_count() const { return vert_layout->count(); }

// The pointers are valid only until the next clear_rows, which deletes the buttons.
std::vector<DateButton*> CalendarScreen::day_buttons() const {
    std::vector<DateButton*> out;
    for (int r = 0; r < vert_layout->count(); ++r) {
        QLayout* row = vert_layout->itemAt(r)->layout();
        for (int c = 0; row != nullptr && c < row->count(); ++c) {
            if (auto* b = dynamic_cast<DateButton*>(row->itemAt(c)->widget())) out.push_back(b);
        }
    }
    return out;
}

void CalendarScreen::update_calendar(int year, int month) {
    first_run = true;
    const MonthLayout weeks = fill_month(year, month);
    const int month_length = days_in_month(year, month);
    // Read once, so that all cells are compared with the same day even if midnight passes
    // meanwhile.
    const QDate shown_today = today();
    clear_rows();
    bool next_month = false;
    for (std::size_t index = 0; index < weeks.size(); ++index) {
        auto* row = new QHBoxLayout();
        row->setSpacing(look::px(4));
        for (int d : weeks[index]) {
            auto* button = new DateButton(d, owner_, this);
            // The mark of today's date: day, month and year.
            if (d == shown_today.day() && month == shown_today.month() &&
                year == shown_today.year()) {
                // This can also hit a spill-over cell, as the test knows only the day number: on
                // 29 February 2024 the leading 29 of January matches too. The branch for
                // neighbouring months below takes the mark off again.
                button->today_mark = true;
                look::set_role(button, look::Role::today);
            }
            // The month's own days in the first week are at most 7, so a larger number there
            // belongs to the month before.
            if (index == 0 && d > 7) {
                button->button_month = "before";
            } else if (index + 1 == weeks.size() && d == month_length) {
                next_month = true;
            }
            // Cells after the last day belong to the next month; the last day itself is excluded
            // because the flag was set on it just above. In 26 27 28 29 1 2 3 only 1, 2 and 3
            // become "after".
            if (next_month && d != month_length) button->button_month = "after";
            if (button->button_month.empty()) {
                button->button_month = "current";
            } else {
                button->today_mark = false;
                look::set_role(button, look::Role::faint);
            }
            row->addWidget(button);
        }
        vert_layout->addLayout(row);
    }
}

// ---- CalendarScreens ----

CalendarScreens::CalendarScreens(CalendarPopup* owner) {
    setObjectName("calendar_screens");
    screen_1 = new CalendarScreen("screen_1", owner);
    screen_2 = new CalendarScreen("screen_2", owner);
    // Nothing has filled this page yet, and without the flag on_pre_enter would leave it empty on
    // the first switch.
    screen_2->first_run = true;
    addWidget(screen_1);
    addWidget(screen_2);
    setCurrentWidget(screen_1);
}

CalendarScreen* CalendarScreens::current_screen() const {
    return static_cast<CalendarScreen*>(currentWidget());
}

std::string CalendarScreens::current() const { return current_screen()->name(); }

void CalendarScreens::set_current(const std::string& name) {
    CalendarScreen* out = current_screen();
    // Any name other than "screen_1" means the second page.
    CalendarScreen* in = name == "screen_1" ? screen_1 : screen_2;
    if (in == out) return;
    // The new page is filled before it is shown and the old one emptied after it is hidden, so no
    // empty grid appears in between.
    in->on_pre_enter();
    setCurrentWidget(in);
    out->on_leave();
}

// ---- CalendarPopup ----

CalendarPopup::CalendarPopup(root::Root* manager, QWidget* parent)
    : QDialog(parent), manager_(manager) {
    setObjectName("CalendarPopup");
    setModal(true);
    setWindowFlag(Qt::FramelessWindowHint);
    auto* vert_layout = new QVBoxLayout(this);
    vert_layout->setObjectName("vert_layout");

    auto* header = new QHBoxLayout();
    prev_btn = new QPushButton(this);
    prev_btn->setObjectName("prev_month");
    next_btn = new QPushButton(this);
    next_btn->setObjectName("next_month");
    const QString icons = icon_font_family();
    for (auto [b, glyph, fallback] :
         {std::tuple{prev_btn, U'\u00AC', "\u2039"}, std::tuple{next_btn, U'M', "\u203A"}}) {
        look::set_role(b, look::Role::icon);
        b->setCursor(Qt::PointingHandCursor);
        b->setFixedSize(look::px(32), look::px(30));
        // Without the icon font its glyphs would show as unrelated characters, so ordinary
        // arrow-like characters stand in.
        if (icons.isEmpty()) {
            b->setText(QString::fromUtf8(fallback));
        } else {
            const char32_t shown = icon_glyph(glyph);
            b->setText(QString::fromUcs4(&shown, 1));
            QFont f(icons);
            f.setPixelSize(utils_ui::look::px(14));
            b->setFont(f);
        }
    }
    month = new QLabel(this);
    month->setObjectName("month");
    month->setAlignment(Qt::AlignCenter);
    header->addWidget(prev_btn, 15);
    header->addWidget(month, 70);
    header->addWidget(next_btn, 15);
    vert_layout->addLayout(header);

    year = new QLabel(this);
    year->setObjectName("year");
    // Never shown: the label keeps the viewed year as text for change_month and select_date.
    year->setVisible(false);
    vert_layout->addWidget(year);

    calendar_screens = new CalendarScreens(this);
    vert_layout->addWidget(calendar_screens, 1);

    QObject::connect(prev_btn, &QPushButton::clicked, this, [this] { change_month("right"); });
    QObject::connect(next_btn, &QPushButton::clicked, this, [this] { change_month("left"); });

    reset_timer_.setSingleShot(true);
    reset_timer_.setInterval(150);
    QObject::connect(&reset_timer_, &QTimer::timeout, this, [this] { dismissal(); });

    current_date = today();
    month->setText(QString::fromStdString(month_name(current_date.month())) + " " +
                   QString::number(current_date.year()));
    year->setText(QString::number(current_date.year()));
    // Fills the first page directly and leaves date_ alone, so the first set_date moves on to the
    // second page.
    calendar_screens->screen_1->update_calendar(current_date.year(), current_date.month());
}

// Returns at once, since the dialog is shown and not executed; the outcome arrives through done.
void CalendarPopup::open(QWidget* parent) {
    parent_obj = parent;
    // As large as its month needs, inside the window it belongs to.
    adjustSize();
    QSize size = sizeHint().expandedTo(minimumSizeHint());
    if (embed_in_window(this)) {
        centre_in_window(this, size);
    } else if (QWidget* over = parentWidget(); over != nullptr && over->isVisible()) {
        const QRect area = over->geometry();
        // The popup never exceeds its parent. In a parent of 800 x 600 at (100, 50) a popup of 300
        // x 320 lands at (350, 190).
        size = size.boundedTo(area.size());
        resize(size);
        move(area.x() + (area.width() - size.width()) / 2,
             area.y() + (area.height() - size.height()) / 2);
    } else {
        resize(size);
    }
    show();
    raise();
}

void CalendarPopup::set_direction(const std::string& value) {
    direction_ = value;
    calendar_screens->direction = value;
}

// The value is stored before the switch because the entering page reads it. Setting the same month
// again keeps the page.
void CalendarPopup::set_date(std::pair<int, int> value) {
    if (date_ == value) return;
    date_ = value;
    calendar_screens->set_current(calendar_screens->current() == "screen_1" ? "screen_2"
                                                                            : "screen_1");
}

// The month is the first word of the label, so the label must begin with the English name. "left"
// turns December 2024 into January 2025; every other value goes back, turning January 2024 into
// December 2023.
void CalendarPopup::change_month(const std::string& dir) {
    set_direction(dir);
    const int m = month_number(month->text().section(' ', 0, 0).toStdString());
    int y = year->text().toInt();
    int shown = m;
    if (dir == "left") {
        if (m < 12) {
            shown = m + 1;
        } else {
            ++y;
            shown = 1;
        }
    } else if (m > 1) {
        shown = m - 1;
    } else {
        --y;
        shown = 12;
    }
    // Set before the month label, which takes the year from this text.
    year->setText(QString::number(y));
    month->setText(QString::fromStdString(month_name(shown)) + " " + year->text());
    set_date({year->text().toInt(), month_number(month->text().section(' ', 0, 0).toStdString())});
}

void CalendarPopup::select_date(int day) {
    const QDate chosen(year->text().toInt(),
                       month_number(month->text().section(' ', 0, 0).toStdString()), day);
    // Choosing the selected day again just closes the popup as rejected and leaves the screen
    // untouched. dismissal does not clear the selection, so this holds after reopening as well.
    if (selection_ == chosen) {
        done(QDialog::Rejected);
        return;
    }
    set_selection(chosen);
}

void CalendarPopup::set_selection(const QDate& value) {
    if (selection_ == value) return;
    // Stored first, as on_selection reads the day from here.
    selection_ = value;
    on_selection();
}

void CalendarPopup::on_selection() {
    namespace link_ids = screen_ids::openlink;
    const std::string text = format_day(*selection_);
    // Closing comes before the widgets are touched, so a failure below cannot keep the popup open.
    done(QDialog::Accepted);
    try {
        root::Screen* target = manager_ ? manager_->current_screen() : nullptr;
        if (target == nullptr) throw std::runtime_error("no current screen");
        // A missing widget ends the update through the catch below, where it is logged. Attributes
        // set before that point stay changed.
        auto need = [target](const char* id) {
            QWidget* w = target->widget(id);
            if (w == nullptr) {
                throw std::runtime_error("screen " + target->name() + " has no " + id);
            }
            return w;
        };
        // Today itself still counts as a valid expiry date; only earlier days disable the two
        // buttons and show the invalid text.
        if (*selection_ >= today()) {
            set_widget_attribute(need(link_ids::link_expiry_date), "text", text);
            for (const char* id : {link_ids::copy_link_btn, link_ids::send_email_btn}) {
                set_widget_attribute(need(id), "disabled", false);
                set_widget_attribute(need(id), "opacity", 1);
            }
        } else {
            for (const char* id : {link_ids::copy_link_btn, link_ids::send_email_btn}) {
                set_widget_attribute(need(id), "disabled", true);
                set_widget_attribute(need(id), "opacity", 0.8);
            }
            set_widget_attribute(need(link_ids::link_expiry_date), "text",
                                 "[color=#EB3224][font=" + client::resource_dir().string() +
                                     "/fonts/Vek-icofont.ttf]\xC9\x92[/font]" + kInvalidDate +
                                     "[/color]");
        }
    } catch (const std::exception&) {
        logger::logger().exception("Exception occurred while setting date");
    }
}

// Every close, by a choice or by the dialog itself, leads to the reset.
void CalendarPopup::done(int result) {
    QDialog::done(result);
    on_dismiss();
}

// Starting the timer again while it runs begins the 150 ms anew, so closes in quick succession
// lead to one reset.
void CalendarPopup::on_dismiss() { reset_timer_.start(); }

void CalendarPopup::dismissal() {
    for (CalendarScreen* page : {calendar_screens->screen_1, calendar_screens->screen_2}) {
        page->on_leave();
    }
    // Switches directly instead of through set_current, which would fill the entering page from
    // the old date.
    calendar_screens->setCurrentWidget(calendar_screens->screen_1);
    current_date = today();
    month->setText(QString::fromStdString(month_name(current_date.month())) + " " +
                   QString::number(current_date.year()));
    year->setText(QString::number(current_date.year()));
    calendar_screens->screen_1->update_calendar(current_date.year(), current_date.month());
    // If the popup was closed on another month, or no date was set yet, this switches to the
    // second page, which fills itself with today's month while the first is emptied. If the date
    // already matches, the first page filled above stays.
    set_date({current_date.year(), current_date.month()});
}

}  // namespace orvacloud::utils_ui
