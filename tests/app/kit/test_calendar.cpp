// The calendar date picker: month layouts, the day buttons, navigation and
// writing the chosen expiry date into the public link screen.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/app.h"
#include "app/app_fixture.h"
#include "shared_state/config.h"
#include "ui/kit/calendar.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

using utils_ui::CalendarPopup;
using utils_ui::DateButton;
using utils_ui::MonthLayout;

TEST(CalendarMonth, WeeksStartOnMondayAndBorrowTheNeighbouringMonthsDays) {
    struct Case {
        int year, month;
        // One inner list is one week, Monday first, with as many rows as the month needs. December
        // 2026 starts on a Tuesday, so 30 November fills the first cell and 1 to 3 January fill up
        // the fifth row.
        MonthLayout weeks;
    };
    const std::vector<Case> cases = {
        // 1 February 2027 is a Monday: four whole weeks.
        {2027,
         2,
         {{1, 2, 3, 4, 5, 6, 7},
          {8, 9, 10, 11, 12, 13, 14},
          {15, 16, 17, 18, 19, 20, 21},
          {22, 23, 24, 25, 26, 27, 28}}},
        {2026,
         12,
         {{30, 1, 2, 3, 4, 5, 6},
          {7, 8, 9, 10, 11, 12, 13},
          {14, 15, 16, 17, 18, 19, 20},
          {21, 22, 23, 24, 25, 26, 27},
          {28, 29, 30, 31, 1, 2, 3}}},
        {2026,
         3,
         {{23, 24, 25, 26, 27, 28, 1},
          {2, 3, 4, 5, 6, 7, 8},
          {9, 10, 11, 12, 13, 14, 15},
          {16, 17, 18, 19, 20, 21, 22},
          {23, 24, 25, 26, 27, 28, 29},
          {30, 31, 1, 2, 3, 4, 5}}},
        // January borrows from December of the year before.
        {2027,
         1,
         {{28, 29, 30, 31, 1, 2, 3},
          {4, 5, 6, 7, 8, 9, 10},
          {11, 12, 13, 14, 15, 16, 17},
          {18, 19, 20, 21, 22, 23, 24},
          {25, 26, 27, 28, 29, 30, 31}}},
        // A leap February that starts on a Monday of a leap year: 29 days.
        {2016,
         2,
         {{1, 2, 3, 4, 5, 6, 7},
          {8, 9, 10, 11, 12, 13, 14},
          {15, 16, 17, 18, 19, 20, 21},
          {22, 23, 24, 25, 26, 27, 28},
          {29, 1, 2, 3, 4, 5, 6}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils_ui::fill_month(c.year, c.month), c.weeks) << c.year << "-" << c.month;
    }
}

TEST(CalendarMonth, NamesAndTheChosenDayText) {
    EXPECT_EQ(utils_ui::format_day(QDate(2027, 1, 5)), "05 Jan 2027");
    EXPECT_EQ(utils_ui::format_day(QDate(2026, 9, 30)), "30 Sep 2026");
    EXPECT_EQ(utils_ui::month_number("December"), 12);
    // Only the full name is known; an unknown one gives 0, which cannot be mistaken for a month
    // because months count from 1.
    EXPECT_EQ(utils_ui::month_number("Dec"), 0);
    EXPECT_EQ(utils_ui::month_name(3), "March");
}

// The public link screen's fields that the picker writes.
class LinkFieldsStandIn : public root::Screen {
public:
    LinkFieldsStandIn() {
        auto* layout = new QVBoxLayout(this);
        auto* expiry = new QLabel(this);
        // The object names are what the lookups go by, so they must match the ids used by the
        // helpers below.
        expiry->setObjectName("link_expiry_date");
        layout->addWidget(expiry);
        for (const char* id : {"copy_link_btn", "send_email_btn"}) {
            auto* b = new QPushButton(id, this);
            b->setObjectName(id);
            layout->addWidget(b);
        }
    }
};

class CalendarTest : public AppTest {
protected:
    // The first of a month: yesterday lies in the month before.
    static inline const QDate kToday{2031, 3, 1};
    void SetUp() override {
        AppTest::SetUp();
        // One date for the whole case, whatever the clock does meanwhile
        // (a run across midnight), and not the clock's: the popup and the
        // link screen take theirs from it.
        utils_ui::set_today(kToday);
        root::register_screen_class("OpenLink",
                                    [] { return std::make_unique<LinkFieldsStandIn>(); });
        make_app();
        app_->root()->push("openlink");
        popup_ = new CalendarPopup(app_->root(), app_->window());
        popup_->open(link_screen()->widget("link_expiry_date"));
    }
    void TearDown() override {
        // The popup goes before the base fixture is torn down, as it was made with that
        // application's root and window. The registration and the fixed date live outside the
        // fixture and would otherwise carry over into the next test.
        delete popup_.data();
        root::unregister_screen_class("OpenLink");
        utils_ui::set_today(std::nullopt);
        AppTest::TearDown();
    }
    root::Screen* link_screen() { return app_->root()->get_screen("openlink"); }
    Json attr(const char* id, const char* a) {
        return utils_ui::widget_attribute(link_screen()->widget(id), a);
    }
    // The label holds rich text. Passing it through a document drops the markup, so the cases
    // compare only the words a user reads.
    std::string expiry_shown() {
        QTextDocument doc;
        doc.setHtml(qobject_cast<QLabel*>(link_screen()->widget("link_expiry_date"))->text());
        return doc.toPlainText().toStdString();
    }
    // Writes the labels only and draws no page. A case that needs the day buttons therefore starts
    // a month away and steps: show_month(2026, 11) followed by change_month("left") draws December
    // 2026.
    void show_month(int year, int month) {
        popup_->year->setText(QString::number(year));
        popup_->month->setText(QString::fromStdString(utils_ui::month_name(month)) + " " +
                               QString::number(year));
    }
    std::string shown_month() const { return popup_->month->text().toStdString(); }
    utils_ui::CalendarScreen* page() { return popup_->calendar_screens->current_screen(); }
    // Buttons run row by row, seven to a week, counted from zero: in December 2026 row 4, column 3
    // is index 31, the 31st.
    DateButton* button(int row, int column) { return page()->day_buttons()[row * 7 + column]; }

    // A QPointer turns null if the popup is destroyed elsewhere, for example along with a parent
    // widget, and deleting null in TearDown then does nothing.
    QPointer<CalendarPopup> popup_;
};

// "left" leads to the later month and "right" to the earlier one, as if the page were pushed that
// way. A step draws on the page that was hidden and empties the one that leaves, so the two pages
// take turns.
TEST_F(CalendarTest, StepsMonthsAcrossTheYearAndRedrawsOnTheOtherPage) {
    EXPECT_FALSE(popup_->date());
    EXPECT_EQ(popup_->calendar_screens->current(), "screen_1");
    show_month(2026, 12);
    popup_->change_month("left");
    EXPECT_EQ(shown_month(), "January 2027");
    EXPECT_EQ(popup_->year->text(), "2027");
    EXPECT_EQ(popup_->date(), std::make_pair(2027, 1));
    EXPECT_EQ(popup_->direction(), "left");
    EXPECT_EQ(popup_->calendar_screens->current(), "screen_2");
    EXPECT_EQ(popup_->calendar_screens->screen_1->week_count(), 0);  // the page that left
    EXPECT_EQ(button(0, 0)->text(), "28");                           // December 2026 drawn

    popup_->change_month("right");
    EXPECT_EQ(shown_month(), "December 2026");
    EXPECT_EQ(popup_->date(), std::make_pair(2026, 12));
    EXPECT_EQ(popup_->calendar_screens->current(), "screen_1");
    EXPECT_EQ(page()->week_count(), 5);

    show_month(2026, 6);
    popup_->change_month("right");
    EXPECT_EQ(shown_month(), "May 2026");
    // Two steps from May pass June, where this part began, and end in July.
    popup_->change_month("left");
    popup_->change_month("left");
    EXPECT_EQ(shown_month(), "July 2026");
}

TEST_F(CalendarTest, GreyDaysStepTheMonthAndTheMonthsOwnDaysChooseADay) {
    show_month(2026, 11);
    popup_->change_month("left");  // December 2026
    const auto buttons = page()->day_buttons();
    // Five weeks of seven: index 0 is 30 November, 1 to 31 are December's own days, and 32 to 34
    // are 1 to 3 January.
    ASSERT_EQ(buttons.size(), 35u);
    EXPECT_EQ(buttons[0]->button_month, "before");  // 30 November
    EXPECT_EQ(buttons[1]->button_month, "current");
    EXPECT_EQ(buttons[31]->text(), "31");
    EXPECT_EQ(buttons[31]->button_month, "current");
    for (int i = 32; i < 35; ++i) EXPECT_EQ(buttons[i]->button_month, "after");

    buttons[0]->click();
    EXPECT_EQ(shown_month(), "November 2026");
    // The click moved to the other page, so the buttons must be fetched again; the earlier list
    // belongs to the page that was emptied. November 2026 takes six rows, the last running from 30
    // November to 6 December.
    auto after = page()->day_buttons();
    after[after.size() - 1]->click();  // 6 December, grey in November
    EXPECT_EQ(shown_month(), "December 2026");

    // May 2026 ends on a Sunday: its last day stands in the last column.
    show_month(2026, 4);
    popup_->change_month("left");
    const auto may = page()->day_buttons();
    EXPECT_EQ(may.back()->text(), "31");
    EXPECT_EQ(may.back()->button_month, "current");

    // A day of the month itself chooses it.
    show_month(2099, 3);
    // April 2099 lies after the fixed today, so the day is accepted.
    popup_->change_month("left");
    for (auto* b : page()->day_buttons()) {
        if (b->button_month == "current" && b->text() == "15") {
            b->click();
            // The choice closes the popup, which later goes back to the current month, so the loop
            // does not go on through this page's buttons.
            break;
        }
    }
    EXPECT_EQ(popup_->selection(), QDate(2099, 4, 15));
    EXPECT_EQ(expiry_shown(), "15 Apr 2099");
}

TEST_F(CalendarTest, TodayIsMarkedInItsOwnMonthOfItsOwnYearOnly) {
    const QDate today = kToday;
    for (int year : {today.year(), today.year() + 1}) {
        show_month(year, today.month());
        // A step away and back draws the wanted month, since show_month changes only the labels.
        popup_->change_month("left");
        popup_->change_month("right");
        int marked = 0;
        for (auto* b : page()->day_buttons()) {
            if (b->today_mark) {
                ++marked;
                EXPECT_EQ(b->text().toInt(), today.day());
                // The number alone would not do: the grid of March 2031 shows a 1 twice, the
                // Saturday of its first row and 1 April in its last.
                EXPECT_EQ(b->button_month, "current");
            }
        }
        EXPECT_EQ(marked, year == today.year() ? 1 : 0) << year;
    }
}

TEST_F(CalendarTest, AFutureDayIsWrittenAndAPastDayRefusedWithBothButtonsDisabled) {
    const QDate today = kToday;
    // 28 February 2031, so the popup has to be on another month than today's.
    const QDate yesterday = today.addDays(-1);
    // Yesterday: refused.
    show_month(yesterday.year(), yesterday.month());
    // Only the day is passed; the month and year are the ones show_month has just put on the
    // labels.
    popup_->select_date(yesterday.day());
    EXPECT_FALSE(popup_->isVisible());
    EXPECT_TRUE(QString::fromStdString(expiry_shown()).endsWith("Invalid Date"));
    // The colour is looked for in the raw markup, because expiry_shown() strips it.
    EXPECT_NE(qobject_cast<QLabel*>(link_screen()->widget("link_expiry_date"))
                  ->text()
                  .indexOf("#eb3224", 0, Qt::CaseInsensitive),
              -1);
    for (const char* id : {"copy_link_btn", "send_email_btn"}) {
        EXPECT_EQ(attr(id, "disabled"), true);
        EXPECT_DOUBLE_EQ(attr(id, "opacity").get<double>(), 0.8);
    }
    // Today afterwards: written, both buttons enabled again.
    popup_->open(nullptr);
    show_month(today.year(), today.month());
    popup_->select_date(today.day());
    EXPECT_EQ(expiry_shown(), utils_ui::format_day(today));
    for (const char* id : {"copy_link_btn", "send_email_btn"}) {
        EXPECT_EQ(attr(id, "disabled"), false);
        EXPECT_DOUBLE_EQ(attr(id, "opacity").get<double>(), 1.0);
    }
    // The same day again: the popup closes and nothing is written.
    utils_ui::set_widget_attribute(link_screen()->widget("link_expiry_date"), "text", "kept");
    popup_->open(nullptr);
    show_month(today.year(), today.month());
    popup_->select_date(today.day());
    EXPECT_FALSE(popup_->isVisible());
    EXPECT_EQ(expiry_shown(), "kept");
}

// The screen on top now lacks the expiry label and the buttons. The choice must still close the
// popup and leave a log entry instead of letting the exception out. Day 28 exists in every month.
TEST_F(CalendarTest, AChoiceOnAScreenWithoutTheFieldsIsLogged) {
    app_->root()->push("popup");
    popup_->select_date(28);
    EXPECT_FALSE(popup_->isVisible());
    EXPECT_TRUE(logged("Exception occurred while setting date"));
}

TEST_F(CalendarTest, AfterACloseTheCurrentMonthReturnsAndTheSelectionStays) {
    const QDate today = kToday;
    show_month(2031, 5);
    popup_->change_month("left");
    popup_->select_date(20);
    const std::string now =
        utils_ui::month_name(today.month()) + " " + std::to_string(today.year());
    // The return to the current month may come some time after select_date() returns, so the case
    // waits for the label before checking the rest. The selection, 20 June 2031, must outlast that
    // reset.
    ASSERT_TRUE(wait_until([&] { return shown_month() == now; }));
    EXPECT_EQ(popup_->date(), std::make_pair(today.year(), today.month()));
    EXPECT_EQ(popup_->selection(), QDate(2031, 6, 20));
    EXPECT_GT(page()->week_count(), 3);
    // The other page holds no rows.
    auto* other = page() == popup_->calendar_screens->screen_1 ? popup_->calendar_screens->screen_2
                                                               : popup_->calendar_screens->screen_1;
    EXPECT_EQ(other->week_count(), 0);
}

// The link screen's window at 1366x768 and at 2560x1440 (with the look at
// that display's scale): the month, its six weeks and the arrows show whole,
// inside the window.
TEST_F(CalendarTest, TheMonthFitsItsPopupInsideTheLinkWindow) {
    // The scale is shared by the whole application, so it is put back at the end for the tests
    // that follow.
    const double before = utils_ui::look::scale();
    for (const auto& [window_size, scale] :
         {std::pair{QSize(369, 353), 1.0}, std::pair{QSize(691, 662), 1440.0 / 768}}) {
        utils_ui::look::apply(scale);
        drain_events();  // the link screen's own placement first
        QWidget* window = app_->window();
        window->setFixedSize(window_size);
        window->show();
        // Made after the scale is applied, and anew for each size, so that no measurements carry
        // over from the other pass.
        auto* popup = new CalendarPopup(app_->root(), window);
        // August 2026 starts on a Saturday: five borrowed days and 31 of its own make 36 cells,
        // which need six rows, the most a month can take.
        popup->calendar_screens->screen_1->update_calendar(2026, 8);  // six weeks
        popup->open(link_screen()->widget("link_expiry_date"));
        QApplication::processEvents();
        // Part of the shown window: placed in its own coordinates.
        EXPECT_FALSE(popup->isWindow());
        EXPECT_TRUE(window->rect().contains(popup->geometry()))
            << "scale " << scale << ": " << popup->x() << "," << popup->y() << " " << popup->width()
            << "x" << popup->height() << " in " << window->x() << "," << window->y() << " "
            << window->width() << "x" << window->height();
        const QRect inside = popup->rect();
        const auto days = popup->calendar_screens->screen_1->day_buttons();
        ASSERT_EQ(days.size(), 42u);
        for (QWidget* w : std::vector<QWidget*>(days.begin(), days.end())) {
            // The buttons sit deeper in the widget tree, so their corners are mapped into the
            // popup's coordinates before they are compared with its rectangle.
            const QRect at(w->mapTo(popup, QPoint(0, 0)), w->size());
            EXPECT_TRUE(inside.contains(at))
                << "scale " << scale << " day " << w->objectName().toStdString();
            // Being inside the popup is not enough: a cell squeezed narrower than two digits would
            // cut its number off.
            EXPECT_GE(w->width(), w->fontMetrics().horizontalAdvance("28"));
        }
        for (QWidget* w :
             {static_cast<QWidget*>(popup->prev_btn), static_cast<QWidget*>(popup->next_btn)}) {
            EXPECT_TRUE(inside.contains(QRect(w->mapTo(popup, QPoint(0, 0)), w->size())));
        }
        delete popup;
    }
    utils_ui::look::apply(before);
}

}  // namespace
}  // namespace orvacloud::testing
