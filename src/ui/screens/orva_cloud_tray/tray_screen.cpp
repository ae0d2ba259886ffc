/*
 * Builds and runs the tray panel: a header, sync and backup tabs with their status lines, a banner
 * and an activity list. Rows are copied from the shared ui_bridge models under their mutex, stored
 * in data_ and drawn by redraw_rows(); backup_mode_ picks the sync or the backup rows. Slow client
 * calls run on a pool and return to the UI thread behind a QPointer, so a destroyed panel gets no
 * callback. Banners come from the notification queue or from the core, and shown_notice_ remembers
 * which notice the open banner stands for, so closing it removes the right entry and lets the next
 * one show. Entering the panel binds an event filter to the main window, which hides it when it
 * loses focus, and leaving unbinds it. on_enter() relies on the widgets and model callbacks that
 * the constructor sets up.
 */
#include "ui/screens/orva_cloud_tray/tray_screen.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/logger.h"
#include "base/ui_bridge.h"
#include "client/client.h"
#include "client/tray.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/banners.h"
#include "ui/kit/hover.h"
#include "ui/kit/icon_font.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/screens/orva_cloud_tray/ids.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

// Object names by which show_mode() finds the two status lines again with findChild(). The lines
// lie in the same grid cell, so exactly one is made visible per mode.
const char* const kSyncStatusLine = "sync_status_line";
const char* const kBackupStatusLine = "backup_status_line";

namespace tfs = std::filesystem;
namespace tids = tray_ids;

// Both blues share one colour and differ in alpha only. tray_paint_tab() reads that alpha: the
// opaque blue as a fill marks the selected tab, the clear one the other tab.
const Json kTrayBlue = Json::array({0, 120.0 / 255, 173.0 / 255, 1});
const Json kTrayBlueClear = Json::array({0, 120.0 / 255, 173.0 / 255, 0});
const Json kTrayWhite = Json::array({1, 1, 1, 1});

logger::Logger& tlog() { return logger::logger(); }

// `work` (a call of client/, which never throws) on a pool thread, then
// `done` with its result on the UI thread while `owner` exists.
template <typename T>
void tray_in_background(QObject* owner, std::function<T()> work, std::function<void(T)> done) {
    // The QPointer is read again on the UI thread just before `done` runs, so a panel destroyed
    // while the work was under way drops the result instead of being called.
    QPointer<QObject> guard(owner);
    start_in_pool([guard, work = std::move(work), done = std::move(done)] {
        // The optional stays empty if `work` throws, and `done` is then not called. Work must
        // therefore report a failure in its return value whenever `done` has state to reset. The
        // shared_ptr keeps the result alive from the pool thread to the UI thread and lets the
        // posted lambda be copied even if T is costly to copy.
        auto result = std::make_shared<std::optional<T>>();
        try {
            result->emplace(work());
        } catch (const std::exception& e) {
            tlog().exception(std::string("Exception occurred in the tray's background work: ") +
                             e.what());
        }
        run_on_ui([guard, result, done] {
            if (guard && *result) done(std::move(**result));
        });
    });
}

// Switches to the icon font for the glyph alone and closes the font tag before the word, which
// keeps the label's own font. The font file is named by its path in the resource directory, so the
// text is markup and has to go through to_rich_text() or a markup label.
std::string tray_icon_text(const std::string& glyph, const std::string& word) {
    return "[font=" + client::resource_dir().string() + "/fonts/Vek-icofont.ttf]" + glyph +
           " [/font]" + word;
}

// A colour of four fractions (red, green, blue, alpha) as the core sends it.
QColor tray_colour(const Json& c) {
    // An array of fewer than four entries gives 0 for all four parts, and a part that is not a
    // number gives 0 for itself. Malformed input thus ends as transparent black rather than as an
    // exception.
    auto v = [&](int i) {
        return c.is_array() && c.size() > 3 && c[i].is_number() ? c[i].get<double>() : 0.0;
    };
    // QColor::fromRgbF takes parts from 0 to 1, so 1.2 becomes 1 and -0.1 becomes 0 before the
    // call.
    auto unit = [](double x) { return std::clamp(x, 0.0, 1.0); };
    return QColor::fromRgbF(static_cast<float>(unit(v(0))), static_cast<float>(unit(v(1))),
                            static_cast<float>(unit(v(2))), static_cast<float>(unit(v(3))));
}

// A tab's caption and fill colours, kept as properties; the look draws the
// tab whose fill shows as the one in view.
void tray_paint_tab(QWidget* tab, const Json& color, const Json& fill) {
    utils_ui::set_widget_attribute(tab, "color", color);
    utils_ui::set_widget_attribute(tab, "background_color", fill);
    utils_ui::look::set_state(tab, "selected", tray_colour(fill).alphaF() > 0);
}

// Only the first character is raised and the rest is lowered, so "jOHN" gives "John" and "mary
// ann" gives "Mary ann". An empty string stays empty.
QString tray_capitalised(const QString& s) { return s.left(1).toUpper() + s.mid(1).toLower(); }

// One row of the activity list: glyph, name, status line; highlighted
// under the pointer unless the drop-down menu is open; a double click opens
// the item, the folder reference of the status opens its folder.
class TrayRowView : public HoverBehavior<QFrame> {
public:
    // The view keeps its own copy of the row, so later changes to the shared lists do not reach a
    // row already drawn. A redraw builds new views instead of updating old ones.
    TrayRowView(const Json& row, CustomDropDown* dropdown, QWidget* parent)
        : HoverBehavior<QFrame>(parent), row_(row) {
        setObjectName("tray_row");
        auto* grid = new QGridLayout(this);
        grid->setContentsMargins(utils_ui::look::px(10), utils_ui::look::px(6),
                                 utils_ui::look::px(10), utils_ui::look::px(6));
        grid->setHorizontalSpacing(utils_ui::look::px(10));
        grid->setVerticalSpacing(utils_ui::look::px(1));
        // A missing key or a value that is not a string reads as empty text, so an incomplete row
        // still gets a view.
        auto text = [&](const char* key) {
            auto it = row.find(key);
            return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        auto* glyph = new QLabel(this);
        glyph->setObjectName("file_icon");
        glyph->setText(utils_ui::to_rich_text(tray_icon_text(text("file_icon"), "")));
        QFont big = glyph->font();
        big.setPixelSize(utils_ui::look::px(22));
        glyph->setFont(big);
        glyph->setFixedWidth(utils_ui::look::px(30));
        // Without a colour array of at least four entries the glyph keeps the label's default
        // colour.
        if (auto it = row.find("file_color"); it != row.end() && it->is_array() && it->size() > 3) {
            utils_ui::look::set_text_colour(glyph, tray_colour(*it));
        }
        grid->addWidget(glyph, 0, 0, 2, 1);
        auto* name = new QLabel(this);
        name->setObjectName("file_text");
        name->setText(utils_ui::to_rich_text(text("file_text")));
        name->setTextFormat(Qt::RichText);
        grid->addWidget(name, 0, 1);
        auto* status = new QLabel(this);
        status->setObjectName("file_status");
        status->setText(utils_ui::to_rich_text(text("file_status")));
        QFont small = status->font();
        small.setPixelSize(utils_ui::look::px(11));
        status->setFont(small);
        // Read whole: a status that names its folder wraps rather than cut
        // the name at the list's edge.
        status->setWordWrap(true);
        auto disabled = row.find("status_disabled");
        auto opacity = row.find("status_opacity");
        // Either flag is enough to hide the status: status_disabled being true, or status_opacity
        // being exactly 0. When both are missing the status shows.
        const bool status_off =
            (disabled != row.end() && disabled->is_boolean() && disabled->get<bool>()) ||
            (opacity != row.end() && opacity->is_number() && opacity->get<double>() == 0.0);
        status->setVisible(!status_off);
        // Whichever link in the status markup is pressed, the folder opened is the row's own
        // file_path; the link's target is not read.
        QObject::connect(status, &QLabel::linkActivated, this, [this] { open_folder(); });
        grid->addWidget(status, 1, 1);
        grid->setColumnStretch(1, 1);
        // The hover callbacks hold the menu by QPointer, so they see null rather than a dangling
        // pointer once the menu is destroyed.
        QPointer<CustomDropDown> menu(dropdown);
        hover.on_enter.push_back([this, menu] { highlight(menu, true); });
        hover.on_leave.push_back([this, menu] { highlight(menu, false); });
        utils_ui::look::set_role(this, utils_ui::look::Role::row);
    }

    // Rebuilds the file's path from the row. The shown name is wrapped in a three-character
    // opening and a four-character closing tag: "[b]a.txt[/b]" has 12 characters, so substr(3, 5)
    // leaves "a.txt". Text shorter than 7 characters cannot hold both tags and is used whole. The
    // name is unescaped last, because the markup form of a name can differ from its name on disk.
    std::string item_path() const {
        const std::string text = row_.value("file_text", std::string());
        const std::string bare = text.size() >= 7 ? text.substr(3, text.size() - 7) : text;
        return (tfs::path(row_.value("file_path", std::string())) / utils_ui::unescape_markup(bare))
            .string();
    }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        HoverBehavior<QFrame>::mouseDoubleClickEvent(event);
        const std::string path = item_path();
        tlog().info("Double clicked on: " + path);
        // The error_code form of exists() reports an unreadable path as not existing instead of
        // throwing out of a Qt event handler. An item deleted since the row was drawn is then
        // simply not opened.
        std::error_code ec;
        if (!path.empty() && tfs::exists(path, ec)) {
            utils_ui::open_local_file(QString::fromStdString(path));
        }
    }

private:
    void highlight(const QPointer<CustomDropDown>& menu, bool on) {
        // Enter and leave are both ignored while the drop-down is open, so a row keeps the look it
        // had when the menu opened.
        if (menu && menu->is_open) return;
        hover_color = on ? Json::array({0.8, 0.8, 0.8, 0.5}) : Json::array({0, 0, 0, 0});
        // The property and the look state change together: the first records the hover on the
        // widget, the second drives the drawing.
        setProperty("hovered_row", on);
        utils_ui::look::set_state(this, "hovered", on);
    }
    void open_folder() {
        const std::string folder = row_.value("file_path", std::string());
        if (!folder.empty()) utils_ui::open_local_file(QString::fromStdString(folder));
    }

public:
    Json row_;
    Json hover_color = Json::array({0, 120.0 / 255, 173.0 / 255, 0});
};

// A button whose text is label markup (the pause toggle's icon-font face,
// "[ref=]Manage disk space[/ref]"): it keeps the text as set, since the
// action is chosen by it, and draws it as rich text; `link` draws it as a
// link without a frame.
class TrayMarkupButton : public QPushButton {
public:
    TrayMarkupButton(QWidget* parent, bool link) : QPushButton(parent), link_(link) {
        setCursor(Qt::PointingHandCursor);
        setFlat(link);
    }
    // Measures the text as it will be drawn, since the default hint would count the markup tags as
    // visible characters. The extra width is 4 pixels for a link and 24 for a framed button.
    QSize sizeHint() const override {
        QTextDocument doc;
        doc.setDefaultFont(font());
        doc.setHtml(html());
        return QSize(int(doc.idealWidth()) + (link_ ? 4 : 24), fontMetrics().height() + 12);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (!link_) {
            // The frame alone: the text is drawn below as rich text.  Setting
            // an empty text here would queue another paint, for ever.
            QStyleOptionButton option;
            // Only the option's copy of the text is cleared. text() keeps the markup, which the
            // click handlers pass on to oc_tray_pop_cta().
            initStyleOption(&option);
            option.text.clear();
            style()->drawControl(QStyle::CE_PushButton, &option, &p, this);
        }
        QTextDocument doc;
        doc.setDefaultFont(font());
        doc.setHtml(html());
        // The drawn document is centred by moving the painter by half the space left over: a
        // document 60 wide on a button 100 wide starts at 20.
        const QSizeF size = doc.size();
        p.translate((width() - size.width()) / 2, (height() - size.height()) / 2);
        doc.drawContents(&p);
    }

private:
    QString html() const {
        // The colour is chosen at each paint, so enabling or disabling the button recolours its
        // text without setting it again. The disabled colour takes precedence over the link
        // colour.
        QString rich = utils_ui::to_rich_text(text().toStdString());
        const QColor color = !isEnabled() ? utils_ui::look::kDisabledText
                             : link_      ? utils_ui::look::kLinkBlue
                                          : utils_ui::look::kBlueText;
        // The three values go in with one arg() call. Chained calls would search the text already
        // inserted, so a "%2" in a caption could be replaced by mistake.
        return QString("<span style=\"color:%1;%2\">%3</span>")
            .arg(color.name(), link_ ? "text-decoration:underline;" : "", rich);
    }
    bool link_;
};

}  // namespace

// Works in fractions of the display: the column's right edge keeps 3% of the width free and its
// bottom edge 7% of the height. With the default fraction of 0.2, a 1920 x 1080 display gives a
// width of 384, a height of 648, left at 1478.4 and top at 356.4. Minimum sizes are not applied
// here but in auto_set_window_top_left().
TrayPlacement tray_placement(double width, double height) {
    const std::string cls = utils_ui::aspect_class(width, height);
    double fraction = 0.2;
    if (cls == "1.6") {
        fraction = 0.22;
    } else if (cls == "2.1") {
        fraction = 0.19;
    } else if (cls == "1.3" || cls == "1.2") {
        fraction = 0.27;
    }
    TrayPlacement p;
    p.width = fraction * width;
    p.height = 0.6 * height;
    p.left = width - (fraction + 0.03) * width;
    p.top = height - 0.67 * height;
    return p;
}

// Draws two discs on an amber square without reading any file, so it can stand in when the icon
// file yields no image.
QImage drawn_tray_image() {
    QImage image(50, 50, QImage::Format_RGB32);
    image.fill(utils_ui::look::kAmber);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(utils_ui::look::kPage);
    p.drawEllipse(QRect(20, 0, 20, 20));
    p.drawEllipse(QRect(0, 20, 20, 20));
    return image;
}

// Shortens the account's texts for the header. An unset and an empty value count the same, and a
// missing part leaves its field unset, so the caller can tell it from text to show. A last name
// without a first name gives neither name nor initials.
HeaderTexts header_texts(const std::optional<std::string>& first_name,
                         const std::optional<std::string>& last_name,
                         const std::optional<std::string>& email) {
    HeaderTexts h;
    const auto present = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    if (present(first_name)) {
        const QString first = QString::fromStdString(*first_name);
        if (present(last_name)) {
            const QString last = QString::fromStdString(*last_name);
            // The lengths of both names decide: 10 and 9 characters make 19, so only the first
            // name shows, cut to 12 characters and followed by dots. With 10 and 8 both names are
            // shown in full.
            if (first.size() + last.size() >= 19) {
                h.name = tray_capitalised(first.left(12)) + "...";
            } else {
                h.name = tray_capitalised(first.left(15)) + " " + tray_capitalised(last.left(15));
            }
            h.initials = (first.left(1) + last.left(1)).toUpper();
        } else {
            // With only a first name the dots are added whatever its length, and the initials are
            // its first two letters instead of one from each name.
            h.name = tray_capitalised(first.left(15)) + "...";
            h.initials = first.left(2).toUpper();
        }
    }
    if (present(email)) {
        const QString e = QString::fromStdString(*email);
        // An address of 25 characters becomes 22 plus three dots, which is again 25; one of 24 is
        // left whole. Both forms are lowered.
        h.email = e.size() >= 25 ? e.left(22).toLower() + "..." : e.toLower();
    }
    return h;
}

// The toggle shows what a press does next, so this face belongs to running sync and the resume
// face to paused sync.
std::string OrvaCloudTray::pause_face() { return tray_icon_text("\xC9\x91", "Pause"); }
std::string OrvaCloudTray::resume_face() { return tray_icon_text("\xC9\x90", "Resume"); }

OrvaCloudTray::OrvaCloudTray() {
    // The widgets must exist before the timers and model callbacks below are connected, because
    // their handlers look widgets up by id.
    build();
    // Each timer fires once per start(). A further retry happens only if the repeated attempt
    // fails and starts the timer again.
    header_retry_.setSingleShot(true);
    start_retry_.setSingleShot(true);
    connect(&header_retry_, &QTimer::timeout, this, [this] { set_orvacloudtray_data(); });
    connect(&start_retry_, &QTimer::timeout, this, [this] { orvacloud_init_orvacloudtray(); });
    // The callbacks hold a bare `this`, so they must not outlive the panel; the destructor clears
    // them through reset(). The backup argument is ignored because fill_rows() picks its list by
    // backup_mode_.
    tray_model().on_activity_list_changed = [this](bool) { fill_rows(); };
    tray_model().on_core_banner = [this](const std::string& t, const std::string& c) {
        core_banner(t, c);
    };
    tray_model().on_core_banner_close = [this](const std::string& k) { core_banner_close(k); };
    // Announced last, when the panel can already take rows and banners.
    client::set_tray_loaded(true);
}

// Undoes the constructor: the client is told first that the panel is gone, then the model's
// callbacks to `this` are dropped. The window's filter is removed only if it is still bound.
OrvaCloudTray::~OrvaCloudTray() {
    client::set_tray_loaded(false);
    tray_model().reset();
    if (auto* w = root::main_window(); w != nullptr && focus_bound_) w->removeEventFilter(this);
}

// Creates every widget once and puts it in its starting state: the sync tab selected, the banner
// closed, the backup texts and the placeholder's button transparent. Widgets that replace each
// other share a grid cell, and later code switches between them without rebuilding the layout.
void OrvaCloudTray::build() {
    setObjectName(tids::kScreen);
    using utils_ui::look::px;
    using utils_ui::look::Role;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(px(14), px(12), px(14), px(10));
    outer->setSpacing(px(8));

    // Header: avatar in its ring, name and e-mail, settings and menu.
    auto* header = new QHBoxLayout;
    auto* ring = new QFrame(this);
    ring->setObjectName(tids::ring_widget);
    ring->setFixedSize(px(46), px(46));
    auto* ring_box = new QVBoxLayout(ring);
    ring_box->setContentsMargins(px(3), px(3), px(3), px(3));
    // The disc fits inside the ring's 2 px border and margins: Qt ignores a
    // corner radius larger than half the side, and the disc became a square.
    auto* initials = utils_ui::markup_label(ring, tids::user_initials, 16, true);
    initials->setAlignment(Qt::AlignCenter);
    initials->setFixedSize(px(36), px(36));
    utils_ui::look::set_role(initials, utils_ui::look::Role::avatar);
    initials->setStyleSheet(utils_ui::look::scaled("border-radius:{18}px;"));
    ring_box->addWidget(initials, 0, Qt::AlignCenter);
    header->addWidget(ring);
    auto* who = new QVBoxLayout;
    who->setSpacing(0);
    who->addWidget(utils_ui::markup_label(this, tids::user_name, 15, true));
    who->addWidget(utils_ui::elided_markup_label(this, tids::user_email, 12));
    header->addLayout(who, 1);
    auto* settings =
        utils_ui::hand_button(this, tids::setting_btn, QString::fromUtf8("\xE2\x9A\x99"));
    settings->setToolTip("Settings");
    utils_ui::look::set_role(settings, Role::icon);
    connect(settings, &QPushButton::clicked, this, [this] { load_setting_screen(); });
    header->addWidget(settings);
    auto* dots =
        utils_ui::hand_button(this, tids::three_dot_btn, QString::fromUtf8("\xE2\x8B\xAE"));
    dots->setToolTip("More");
    utils_ui::look::set_role(dots, Role::icon);
    // Both glyph buttons get the same font and fixed size, so they line up whatever the natural
    // size of their characters.
    for (auto* glyph : {settings, dots}) {
        QFont f = glyph->font();
        f.setPixelSize(px(18));
        glyph->setFont(f);
        glyph->setFixedSize(px(24), px(28));
    }
    header->addWidget(dots);
    outer->addLayout(header);

    dropdown_ = new CustomDropDown(this);
    dropdown_->setObjectName(tids::oc_dropdown);
    // Each entry carries its id as object name, and its handler is tied to the panel as context
    // object, so the connection ends with the panel.
    auto add_item = [this](const char* item_id, const char* text, auto fn) {
        QAction* a = dropdown_->addAction(text);
        a->setObjectName(item_id);
        connect(a, &QAction::triggered, this, fn);
    };
    add_item(tids::sync_now_item, "Sync now", [this] { manual_delta_sync(); });
    add_item(tids::view_online_item, "View Online", [this] { view_online(); });
    add_item(tids::help_item, "Help", [this] { orvacloud_faq(); });
    add_item(tids::quit_item, "Quit", [this] { quit_app(); });
    connect(dots, &QPushButton::clicked, this, [this, dots] { dropdown_->open(dots); });

    // The two tabs on their backdrop.
    auto* canvas = new QFrame(this);
    canvas->setObjectName(tids::toggle_btn_canvas);
    utils_ui::look::set_role(canvas, Role::segment);
    auto* tabs = new QHBoxLayout(canvas);
    tabs->setContentsMargins(px(3), px(3), px(3), px(3));
    auto* sync_tab = utils_ui::hand_button(canvas, tids::sync_btn, "Sync");
    auto* backup_tab = utils_ui::hand_button(canvas, tids::backup_btn, "Backup");
    utils_ui::look::set_role(sync_tab, Role::segment);
    utils_ui::look::set_role(backup_tab, Role::segment);
    connect(sync_tab, &QPushButton::clicked, this, [this] { sync_click(); });
    connect(backup_tab, &QPushButton::clicked, this, [this] { backup_click(); });
    tabs->addWidget(sync_tab);
    tabs->addWidget(backup_tab);
    outer->addWidget(canvas);

    // The status lines: sync and backup share one place.
    auto* status = new QGridLayout;
    status->setHorizontalSpacing(px(8));
    auto* sync_line = new QWidget(this);
    sync_line->setObjectName(kSyncStatusLine);
    auto* sync_row = new QGridLayout(sync_line);
    sync_row->setContentsMargins(0, 0, 0, 0);
    auto* sync_icon = utils_ui::markup_label(sync_line, tids::syncing_icon, 20);
    utils_ui::use_icon_font(sync_icon);
    // At least this wide; wider where the display's larger type needs it.
    sync_icon->setMinimumWidth(px(26));
    sync_row->addWidget(sync_icon, 0, 0, 2, 1);
    auto* gif = utils_ui::markup_label(sync_line, tids::syncing_gif, 14);
    gif->setText(QString::fromUtf8("\xE2\x9F\xB3"));
    utils_ui::look::set_role(gif, Role::accent);
    // The activity glyph goes into the cell already held by the sync icon, aligned to its lower
    // right corner, so it appears as a badge on the icon.
    sync_row->addWidget(gif, 0, 0, 2, 1, Qt::AlignRight | Qt::AlignBottom);
    sync_row->addWidget(utils_ui::markup_label(sync_line, tids::app_status_header, 13, true), 0, 1);
    auto* msg = utils_ui::markup_label(sync_line, tids::app_status_msg, 11);
    utils_ui::look::set_role(msg, Role::hint);
    sync_row->addWidget(msg, 1, 1);
    sync_row->setColumnStretch(1, 1);
    auto* backup_line = new QWidget(this);
    backup_line->setObjectName(kBackupStatusLine);
    backup_line->setVisible(false);
    auto* backup_row = new QGridLayout(backup_line);
    backup_row->setContentsMargins(0, 0, 0, 0);
    auto* b_icon = utils_ui::markup_label(backup_line, tids::backup_icon, 20);
    utils_ui::use_icon_font(b_icon);
    b_icon->setMinimumWidth(px(26));
    backup_row->addWidget(b_icon, 0, 0, 2, 1);
    backup_row->addWidget(utils_ui::markup_label(backup_line, tids::backup_status_header, 13, true),
                          0, 1);
    // Read whole: the line wraps rather than cut what the status says.
    auto* b_msg = utils_ui::markup_label(backup_line, tids::backup_status_msg, 11);
    b_msg->setWordWrap(true);
    utils_ui::look::set_role(b_msg, Role::hint);
    backup_row->addWidget(b_msg, 1, 1);
    backup_row->setColumnStretch(1, 1);
    status->addWidget(sync_line, 0, 0);
    // Same cell as the sync line: switching modes swaps the lines without moving what lies below
    // them.
    status->addWidget(backup_line, 0, 0);
    // The sync tab's folder link and the backup tab's share one place, as
    // the status lines above do.
    auto* buttons = new QGridLayout;
    auto* browse = utils_ui::hand_button(this, tids::browse_btn, "Open folder");
    utils_ui::look::set_role(browse, Role::link);
    connect(browse, &QPushButton::clicked, this, [this] { browse_folder(); });
    auto* online = utils_ui::hand_button(this, tids::backup_online_btn, "Backup folders");
    utils_ui::look::set_role(online, Role::link);
    connect(online, &QPushButton::clicked, this, [this] { open_backup_src(); });
    auto* toggle = new TrayMarkupButton(this, false);
    toggle->setObjectName(tids::pause_resume_toggle);
    toggle->setText(QString::fromStdString(pause_face()));
    utils_ui::look::set_role(toggle, Role::secondary);
    connect(toggle, &QPushButton::clicked, this, [this] { pause_resume(); });
    buttons->addWidget(browse, 0, 0, Qt::AlignLeft);
    buttons->addWidget(online, 0, 0, Qt::AlignLeft);
    // The empty middle column takes up the spare width, which keeps the links at the left and the
    // toggle at the right.
    buttons->setColumnStretch(1, 1);
    buttons->addWidget(toggle, 0, 2);
    status->addLayout(buttons, 1, 0);
    outer->addLayout(status);

    // The banner.
    auto* banner = new QFrame(this);
    banner->setObjectName(tids::tray_info_pop);
    utils_ui::look::set_role(banner, Role::banner);
    auto* banner_box = new QGridLayout(banner);
    banner_box->setContentsMargins(px(10), px(8), px(6), px(8));
    auto* pop_title = utils_ui::markup_label(banner, tids::pop_title, 13, true);
    pop_title->setWordWrap(true);
    banner_box->addWidget(pop_title, 0, 0, 1, 2);
    auto* cross = utils_ui::hand_button(banner, tids::cross_btn, QString::fromUtf8("\xC3\x97"));
    utils_ui::look::set_role(cross, Role::icon);
    connect(cross, &QPushButton::clicked, this, [this] { oc_pop_cancel(); });
    banner_box->addWidget(cross, 0, 2, Qt::AlignTop);
    auto* content = utils_ui::markup_label(banner, tids::popup_content, 11);
    content->setWordWrap(true);
    utils_ui::set_soft_line_breaks(content);
    banner_box->addWidget(content, 1, 0, 1, 3);
    auto* btn1 = utils_ui::hand_button(banner, tids::btn_1, "");
    utils_ui::look::set_role(btn1, Role::primary);
    // The caption is read when the button is pressed, not when it is connected, because one button
    // serves every banner and its text decides the action.
    connect(btn1, &QPushButton::clicked, this,
            [this, btn1] { oc_tray_pop_cta(btn1->text().toStdString()); });
    banner_box->addWidget(btn1, 2, 0, Qt::AlignLeft);
    auto* btn2 = new TrayMarkupButton(banner, true);
    btn2->setObjectName(tids::btn_2);
    utils_ui::look::set_role(btn2, Role::link);
    connect(btn2, &QPushButton::clicked, this,
            [this, btn2] { oc_tray_pop_cta(btn2->text().toStdString()); });
    banner_box->addWidget(btn2, 2, 1, Qt::AlignLeft);
    banner_box->setColumnStretch(1, 1);
    // The banner takes room only while open (enabled).
    banner->installEventFilter(this);
    outer->addWidget(banner);

    // The activity list and, in backup mode without backups, its placeholder.
    auto* box = new QFrame(this);
    box->setObjectName(tids::rv_box);
    auto* box_grid = new QGridLayout(box);
    box_grid->setContentsMargins(0, 0, 0, 0);
    rv_ = new QListWidget(box);
    rv_->setObjectName(tids::rv);
    rv_->setFrameShape(QFrame::NoFrame);
    rv_->setSelectionMode(QAbstractItemView::NoSelection);
    rv_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    box_grid->addWidget(rv_, 0, 0);
    auto* placeholder = new QWidget(box);
    // Stored before the filter is installed, since eventFilter() recognises the placeholder by
    // comparing with this pointer.
    placeholder_ = placeholder;
    placeholder->installEventFilter(this);
    auto* ph = new QVBoxLayout(placeholder);
    ph->addStretch(1);
    auto* image = utils_ui::markup_label(placeholder, tids::no_data_image, 12);
    image->setAlignment(Qt::AlignCenter);
    ph->addWidget(image);
    auto* ph_icon = utils_ui::markup_label(placeholder, tids::no_data_icon, 44);
    ph_icon->setAlignment(Qt::AlignCenter);
    utils_ui::look::set_role(ph_icon, Role::accent);
    // Keeps the layout from squeezing the glyph below its line height. If the space is too small,
    // fit_placeholder() hides the icon altogether.
    ph_icon->setMinimumHeight(ph_icon->fontMetrics().height());
    ph->addWidget(ph_icon);
    auto* ph_label = utils_ui::markup_label(placeholder, tids::no_data_label, 12);
    ph_label->setAlignment(Qt::AlignCenter);
    ph_label->setWordWrap(true);
    utils_ui::set_soft_line_breaks(ph_label);
    ph->addWidget(ph_label);
    ph->addSpacing(px(10));
    auto* enable =
        utils_ui::hand_button(placeholder, tids::enable_backup_btn, "Add backup folders");
    utils_ui::look::set_role(enable, Role::primary);
    connect(enable, &QPushButton::clicked, this, [this] { open_backup_src(); });
    ph->addWidget(enable, 0, Qt::AlignCenter);
    ph->addStretch(1);
    // Placeholder and list share one cell, so the placeholder lies over the list; backup_click()
    // empties the list when the placeholder is in use.
    box_grid->addWidget(placeholder, 0, 0);
    auto* done = utils_ui::markup_label(box, tids::sync_complete_layout, 13);
    done->setAlignment(Qt::AlignCenter);
    done->setText(QString::fromUtf8("\xE2\x9C\x93  You're all synced up"));
    utils_ui::look::set_role(done, Role::accent);
    box_grid->addWidget(done, 0, 0, Qt::AlignCenter);
    outer->addWidget(box, 1);

    // This has to follow the creation of the widgets, because set() finds them by id.
    for (const char* w : {tids::no_data_image, tids::enable_backup_btn, tids::tray_info_pop,
                          tids::sync_complete_layout, tids::backup_icon, tids::backup_status_header,
                          tids::backup_status_msg, tids::backup_online_btn}) {
        set(w, "opacity", 0);
    }
    set(tids::enable_backup_btn, "disabled", true);
    set(tids::tray_info_pop, "disabled", true);
    // A dynamic property and not a member: is_oc_alert() reads it back, and closing the banner or
    // logging out sets it to false.
    setProperty("is_oc_alert", false);
    tray_paint_tab(sync_tab, kTrayWhite, kTrayBlue);
    tray_paint_tab(backup_tab, kTrayBlue, kTrayBlueClear);
    set(tids::ring_widget, "background_color", Json::array({0, 0, 0, 0}));
}

void OrvaCloudTray::set(const char* widget_id, const std::string& attrib, const Json& value) {
    // The widget is looked up by id on every call, so callers need no stored pointers. The id must
    // name a widget that build() has made.
    utils_ui::set_widget_attribute(id(widget_id), attrib, value);
}

bool OrvaCloudTray::is_oc_alert() const { return property("is_oc_alert").toBool(); }

// ---- lifecycle ----

void OrvaCloudTray::on_pre_enter() {
    // A logout's reset forgets the panel; it is here again.
    client::set_tray_loaded(true);
    const auto display = utils_ui::get_display_settings();
    setProperty("font_adjuster", display.second * utils_ui::kFontFactor);
    // The window is placed directly and then once more through run_on_ui. The QPointer covers a
    // panel that is destroyed before the second placement runs.
    auto_set_window_top_left();
    QPointer<OrvaCloudTray> self(this);
    run_on_ui([self] {
        if (self) self->auto_set_window_top_left();
    });
    set(tids::rv_box, "pos_hint", Json{{"y", 0.1}});
    // Only an explicit "N" hides the tabs. A missing setting compares unequal to "N" and so keeps
    // them, with the shorter list area of 0.65 rather than 0.75.
    const bool tabs = client::config_text("backupEnable") != std::optional<std::string>("N");
    set(tids::rv_box, "size_hint", Json::array({1, tabs ? 0.65 : 0.75}));
    for (const char* tab : {tids::sync_btn, tids::backup_btn}) {
        set(tab, "disabled", !tabs);
        set(tab, "opacity", tabs ? 1 : 0);
    }
    set(tids::toggle_btn_canvas, "opacity", tabs ? 1 : 0);
    id(tids::toggle_btn_canvas)->setVisible(tabs);
    // Brings back what on_pre_leave() made transparent; a widget added to one of the two lists
    // belongs in the other too.
    for (const char* w : {tids::setting_btn, tids::three_dot_btn, tids::browse_btn, tids::user_name,
                          tids::user_email, tids::app_status_header, tids::app_status_msg}) {
        set(w, "opacity", 1);
    }
    // A banner that was open when the panel was left is opened again, with the list area reduced
    // to make room for it. Its texts are not touched here.
    if (is_oc_alert()) {
        set(tids::tray_info_pop, "disabled", false);
        set(tids::tray_info_pop, "opacity", 1);
        set(tids::rv_box, "size_hint", Json::array({1, 0.45}));
    } else {
        set(tids::tray_info_pop, "disabled", true);
        set(tids::tray_info_pop, "opacity", 0);
    }
}

void OrvaCloudTray::on_enter() {
    auto* manager = root::running_root();
    if (manager != nullptr) {
        // Loads the two share screens ahead of their use. Each has its own try block, so a failure
        // of the first does not keep the second from loading or the panel from opening.
        for (const char* s : {"peershare", "openlink"}) {
            try {
                manager->load_screen(s);
            } catch (const std::exception& e) {
                tlog().error(std::string("The screen ") + s + " could not be loaded: " + e.what());
            }
        }
    }
    {
        // The backup folder picker hands the panel over in backup mode.
        auto& m = ui_bridge::models();
        // The models are shared with other threads, so the flag is read under their mutex, and the
        // block releases the lock before the list is filled. A false flag does not reset
        // backup_mode_.
        std::lock_guard lock(m.models_mutex);
        if (m.backup_mode) backup_mode_ = true;
    }
    if (client::config_text("backupEnable") == std::optional<std::string>("Y")) {
        // Going through the click handlers sets tab colours, status line, toggle and rows
        // together, just as a press of the tab does.
        if (backup_mode_) {
            backup_click();
        } else {
            sync_click();
        }
    } else {
        fill_rows();
    }
    // focus_bound_ pairs each installed filter with one removal: on_leave(), a logout or the way
    // to the settings unbinds it, and the next entry binds it again.
    if (auto* w = root::main_window(); w != nullptr && !focus_bound_) {
        w->installEventFilter(this);
        focus_bound_ = true;
    }
    rv_->scrollToTop();
    // The screen just left decides how much to start. With none, or the popup, the full start
    // runs; from another screen the signed-in work is taken as started, and only the header and
    // the supervisor are refreshed.
    const std::string out = manager != nullptr ? manager->transition().screen_out : "";
    if (out.empty() || out == "popup") {
        // The signed-in work starts behind the network gate.
        QPointer<OrvaCloudTray> self(this);
        auto start = [self] {
            if (self) self->orvacloud_init_orvacloudtray();
        };
        // The gate receives the start as a callback and decides when to call it. Without a gate
        // the start goes straight to the UI thread.
        if (auto gate = root::host().orvacloud_init) {
            gate(tids::kScreen, start);
        } else {
            run_on_ui(start);
        }
    } else {
        set_orvacloudtray_data();
        monitor_check();
    }
    // A notice queued while the panel was away gets its banner now. This follows the mode switch,
    // so the banner lies over a finished panel.
    show_head_notice();
    if (auto* w = root::main_window()) w->raise();
}

void OrvaCloudTray::on_pre_leave() {
    set(tids::rv_box, "pos_hint", Json{{"y", 2.0}});
    // The tabs are disabled as well as made transparent, because a transparent button could still
    // take a press.
    for (const char* tab : {tids::sync_btn, tids::backup_btn}) {
        set(tab, "disabled", true);
        set(tab, "opacity", 0);
    }
    for (const char* w :
         {tids::toggle_btn_canvas, tids::setting_btn, tids::three_dot_btn, tids::browse_btn,
          tids::user_name, tids::user_email, tids::app_status_header, tids::app_status_msg}) {
        set(w, "opacity", 0);
    }
    set(tids::tray_info_pop, "disabled", true);
    set(tids::tray_info_pop, "opacity", 0);
    set(tids::sync_complete_layout, "opacity", 0);
}

// May be called repeatedly: the flag makes a second call do nothing, so leaving after
// load_setting_screen() has already unbound the filter is harmless.
void OrvaCloudTray::unbind_focus_handler() {
    if (auto* w = root::main_window(); w != nullptr && focus_bound_) {
        w->removeEventFilter(this);
        focus_bound_ = false;
    }
}

bool OrvaCloudTray::focus_handler_bound() const { return focus_bound_; }

// Returns the panel to its look before sign-in while the object itself stays alive for the next
// user. Name, e-mail, initials, rows, picture and banner state are all cleared, so nothing of the
// old account shows at the next entry.
void OrvaCloudTray::reset_at_logout() {
    if (icon_) icon_->hide();
    unbind_focus_handler();
    // An empty list still runs redraw_rows(), which removes the old account's rows from view.
    replace_data({});
    for (const char* w : {tids::user_name, tids::user_email, tids::user_initials}) {
        set(w, "text", "");
    }
    // Emptying the property reaches show_profile_pic() through event(), which takes the picture
    // off the avatar.
    setProperty("profile_pic", QString());
    set(tids::syncing_icon, "text", "");
    set(tids::syncing_gif, "opacity", 1);
    set(tids::app_status_header, "text", "Initializing ...");
    set(tids::app_status_msg, "text", "");
    set(tids::pause_resume_toggle, "text", pause_face());
    set(tids::tray_info_pop, "disabled", true);
    set(tids::tray_info_pop, "opacity", 0);
    set(tids::rv_box, "size_hint", Json::array({1, 0.75}));
    setProperty("is_oc_alert", false);
    shown_notice_.clear();
    // The opacity is a Json number, and Json compares numbers by value, so a stored integer 1 also
    // matches 1.0. The label then returns to its place without a banner.
    if (utils_ui::widget_attribute(id(tids::sync_complete_layout), "opacity") == 1.0) {
        set(tids::sync_complete_layout, "pos_hint", Json{{"y", 0}});
    }
}

void OrvaCloudTray::on_leave() {
    if (icon_ && client::is_win32()) icon_->hide();
    // Unbound so that a later loss of focus, with another screen in view, does not hide the
    // window.
    unbind_focus_handler();
    // The panel's flag and the shared one are cleared together. If the shared one stayed set,
    // on_enter() would open the next visit in backup mode.
    backup_mode_ = false;
    ui_bridge::set_backup_mode(false);
}

// ---- the start and the supervisor ----

void OrvaCloudTray::orvacloud_init_orvacloudtray() {
    // A start still running (an entry again from the network message)
    // is not doubled.
    if (start_running_) {
        tlog().info("The tray start still runs; no second start");
        return;
    }
    // Set and cleared on the UI thread, so a plain bool is enough. It is cleared first in the
    // completion below, or else the retry would be turned away.
    start_running_ = true;
    // Carries the probe's outcome beside the result, so the completion can tell a missing network
    // from a start that failed. The worker writes it before the completion is posted, so the two
    // threads do not touch it at once.
    auto net = std::make_shared<bool>(false);
    tray_in_background<client::Result<client::Done>>(
        this,
        [net] {
            *net = client::network_check();
            if (!*net) return client::Result<client::Done>::failed(client::kNoNetwork);
            return client::start_tray_work();
        },
        [this, net](client::Result<client::Done> r) {
            start_running_ = false;
            if (!*net) {
                // The probe has shown the offline status; the start waits
                // for the network.
                start_retry_.start(retry_ms);
                return;
            }
            // The header is filled even when the start failed, since it comes from its own
            // request. The failure only arms the timer, and the whole start, probe included, is
            // run again after retry_ms.
            set_orvacloudtray_data();
            if (!r) {
                tlog().error("The tray start stopped: " + r.error() + "; trying again");
                start_retry_.start(retry_ms);
            }
        });
}

// Starts the supervisor off the UI thread. Its result is ignored, so a refusal changes nothing on
// the panel.
void OrvaCloudTray::monitor_check() {
    run_in_background<bool>(
        this, [] { return client::start_supervisor(); }, [](bool) {});
}

// ---- header ----

void OrvaCloudTray::set_orvacloudtray_data() {
    // Fetches the header in the background and fills it in one step on the UI thread. On failure
    // the labels keep their old contents until the timer asks again.
    tray_in_background<client::Result<client::TrayHeader>>(
        this, [] { return client::tray_header(); },
        [this](client::Result<client::TrayHeader> r) {
            if (!r) {
                tlog().error("The tray header could not be filled; trying again");
                header_retry_.start(retry_ms);
                return;
            }
            const auto& h = *r;
            set(tids::ring_widget, "background_color",
                Json::array({h.ring[0], h.ring[1], h.ring[2], h.ring[3]}));
            // A ring 2 wide with radius 22.5 fits the 46-wide frame that build() gives it, and so
            // looks round.
            utils_ui::look::set_ring(
                id(tids::ring_widget),
                tray_colour(Json::array({h.ring[0], h.ring[1], h.ring[2], h.ring[3]})), 2, 22.5);
            const HeaderTexts t = header_texts(h.first_name, h.last_name, h.email);
            // Without a first name the label keeps its present text. Names are escaped because the
            // label reads markup and a "[" in a name would otherwise be taken for a tag.
            if (t.name) {
                set(tids::user_name, "text", client::escape_markup(t.name->toStdString()));
            } else {
                tlog().info("Error:: first name is none");
            }
            // header_texts() sets this only for a non-empty address, so h.email holds a value
            // whenever this block dereferences it.
            if (t.email) {
                set(tids::user_email, "text", client::escape_markup(t.email->toStdString()));
                // The whole address, however the line shortens it.
                id(tids::user_email)->setToolTip(QString::fromStdString(*h.email).toLower());
            }
            if (!h.picture.empty()) {
                set(tids::user_initials, "text", "");
                // Shown by the property's change (see event()).
                setProperty("profile_pic", QString::fromStdString(h.picture));
            } else {
                set(tids::user_initials, "text", client::escape_markup(t.initials.toStdString()));
            }
        });
}

// ---- buttons and links ----

void OrvaCloudTray::show_mode(bool backup) {
    // Set before the calls below, because place_sync_complete() reads it to decide whether the
    // label may show.
    backup_mode_ = backup;
    tray_paint_tab(id(tids::sync_btn), backup ? kTrayBlue : kTrayWhite,
                   backup ? kTrayBlueClear : kTrayBlue);
    tray_paint_tab(id(tids::backup_btn), backup ? kTrayWhite : kTrayBlue,
                   backup ? kTrayBlue : kTrayBlueClear);
    for (const char* w : {tids::syncing_icon, tids::app_status_header, tids::app_status_msg}) {
        set(w, "opacity", backup ? 0 : 1);
    }
    set(tids::browse_btn, "opacity", backup ? 0 : 1);
    set(tids::browse_btn, "disabled", backup);
    for (const char* w : {tids::backup_icon, tids::backup_status_header, tids::backup_status_msg}) {
        set(w, "opacity", backup ? 1 : 0);
    }
    set(tids::backup_online_btn, "opacity", backup ? 1 : 0);
    set(tids::backup_online_btn, "disabled", !backup);
    // The two status lines share one place: only the mode's own is shown,
    // whatever the workers set on the other one's glyphs meanwhile.
    findChild<QWidget*>(kSyncStatusLine)->setVisible(!backup);
    // Looked up by the object name given in build(), as the line has no id among the tray ids.
    findChild<QWidget*>(kBackupStatusLine)->setVisible(backup);
    // Passes the mode on to the shared models, where on_enter() reads it back.
    ui_bridge::set_backup_mode(backup);
    place_sync_complete();
}

// "You're all synced up" lies over the empty list of the sync mode only:
// never over rows, nor over the backup mode's placeholder.
void OrvaCloudTray::place_sync_complete() {
    // This governs visibility, while show_sync_complete() governs opacity. The label appears only
    // when both agree: sync mode, no row drawn and an empty shared sync list.
    id(tids::sync_complete_layout)->setVisible(!backup_mode_ && rv_->count() == 0);
}

// Switches the placeholder's parts, not the container. The button is disabled while transparent,
// so it cannot be pressed unseen, and empty texts leave nothing of the labels in view.
void OrvaCloudTray::show_placeholder(bool on) {
    set(tids::no_data_image, "opacity", on ? 0.3 : 0);
    set(tids::no_data_icon, "text", on ? tray_icon_text("\xC3\xA2", "") : "");
    set(tids::no_data_label, "text",
        on ? "You can add folders from this computer to\nback up on OrvaCloud, making them\n"
             "accessible from anywhere."
           : "");
    set(tids::enable_backup_btn, "disabled", !on);
    set(tids::enable_backup_btn, "opacity", on ? 1 : 0);
}

void OrvaCloudTray::sync_click() {
    // The mode is switched before fill_rows(), which chooses its source by backup_mode_; the other
    // order would show the backup rows under the sync tab.
    show_mode(false);
    id(tids::pause_resume_toggle)->setVisible(true);
    show_placeholder(false);
    fill_rows();
}

void OrvaCloudTray::backup_click() {
    show_mode(true);
    // Without backup folders the list is empty behind the way to add some,
    // and there is no backup to pause.
    const bool has_backups = client::backup_enabled();
    id(tids::pause_resume_toggle)->setVisible(has_backups);
    show_placeholder(!has_backups);
    // With no backup folders the rows are emptied directly rather than read from the models, so
    // nothing shows behind the placeholder.
    if (has_backups) {
        fill_rows();
    } else {
        replace_data({});
    }
}

void OrvaCloudTray::load_setting_screen() {
    // On Windows the notification icon is hidden while the settings are open. Unbinding the filter
    // keeps a focus change there from hiding the window.
    if (icon_ && client::is_win32()) icon_->hide();
    unbind_focus_handler();
    set(tids::ring_widget, "background_color", Json::array({0, 0, 0, 0}));
    if (auto* manager = root::running_root()) {
        // Set before push(), so the setting is in place when the screen change begins.
        manager->transition().none = true;
        manager->push("setting_screen");
    }
}

void OrvaCloudTray::open_backup_src() {
    if (auto* manager = root::running_root()) manager->push("backup_picker");
}

void OrvaCloudTray::browse_folder() {
    run_in_background<std::optional<std::string>>(
        this, [] { return client::sync_folder(); },
        [](std::optional<std::string> folder) {
            // An unknown folder is logged and nothing is opened, so no empty path reaches the file
            // manager.
            if (!folder) {
                tlog().error("The sync folder could not be found");
                return;
            }
            utils_ui::open_local_file(QString::fromStdString(*folder));
        });
}

void OrvaCloudTray::orvacloud_faq() {
    // A missing faqURL setting is passed on as empty text.
    utils_ui::open_url(QString::fromStdString(client::config_text("faqURL").value_or("")));
}

void OrvaCloudTray::view_online() {
    run_with_loader<std::string>(
        this,
        []() -> client::Result<std::string> {
            // The network is checked first, so the click is recorded and the portal link requested
            // only when online. On failure the callback below opens nothing.
            if (!client::network_check()) {
                return client::Result<std::string>::failed(client::kNoNetwork);
            }
            client::record_option_clicked("View Online");
            return client::web_portal_link();
        },
        [](client::Result<std::string> link) {
            if (link) utils_ui::open_url(QString::fromStdString(*link));
        });
}

// ---- banner and status line ----

void OrvaCloudTray::show_head_notice() {
    auto& queue = tray_model().notification_queue;
    const auto head = queue.top();
    if (!head) return;
    // Only these three kinds open a banner from the queue. A head of another kind, such as "Disk
    // Full", whose banner the core opens itself, is left in place. Reading the head does not
    // remove it; that happens when its banner closes.
    if (head->message == "Pause" || head->message == "Upload" || head->message == "Extension") {
        shown_notice_ = head->message;
        utils_ui::show_pop_notification(this, queue);
    }
}

void OrvaCloudTray::core_banner(const std::string& title, const std::string& content) {
    // The disk-space guard queues its "Disk Full" notice with the banner.
    shown_notice_ = "Disk Full";
    utils_ui::set_oc_pop(this, title, content);
}

void OrvaCloudTray::core_banner_close(const std::string& kind) {
    // The core may report the disk alert as over after the banner has moved on to another notice,
    // which then must stay. A close of any other kind closes whichever banner shows.
    if (kind == "disk_alert" && shown_notice_ != "Disk Full") return;
    oc_pop_cancel();
}

// Chooses the action from the button's caption, tested from top to bottom. "Manage", "Learn",
// "Enable" and "Try" match as parts of the text, so "[ref=]Manage disk space[/ref]" fits with its
// tags, while the resume captions must match exactly. Text that fits no branch does nothing. An
// exception is logged, and as it skips the rest of the branch, the banner stays open.
void OrvaCloudTray::oc_tray_pop_cta(const std::string& btn_text) {
    auto contains = [&](const char* word) { return btn_text.find(word) != std::string::npos; };
    try {
        if (contains("Manage")) {
            const auto parent = client::sync_folder_parent();
            if (!parent) throw std::runtime_error("the sync folder's parent is unknown");
            tfs::path target(*parent);
            // On Windows the root of the drive is opened, not the parent folder: "C:\\Users\\x"
            // has the root name "C:" and becomes "C:\\". The backslash matters, since a bare "C:"
            // means the current directory of that drive.
            if (client::is_win32() && target.has_root_name()) {
                target = target.root_name().string() + "\\";
            }
            utils_ui::open_local_file(QString::fromStdString(target.string()));
        } else if (btn_text == "[ref=]Continue Syncing[/ref]" || btn_text == "Resume Syncing" ||
                   btn_text == "Continue" || btn_text == "Resume") {
            client::resume_sync();
            set(tids::pause_resume_toggle, "text", pause_face());
            // Done before the cancel: the pause notices are gone by the time close_banner_now()
            // looks for the next head, so the banner just answered does not come back.
            forget_pause_notices();
            oc_pop_cancel();
        } else if (contains("Learn")) {
            orvacloud_faq();
        } else if (contains("Enable")) {
            if (!client::is_darwin()) {
                throw std::runtime_error("the extension settings exist on macOS only");
            }
            utils_ui::open_local_file("/System/Library/PreferencePanes/Extensions.prefPane");
            oc_pop_cancel();
        } else if (contains("Try")) {
            const auto parent = client::sync_folder_parent();
            if (!parent) throw std::runtime_error("the sync folder's parent is unknown");
            utils_ui::open_local_file(QString::fromStdString(*parent));
            oc_pop_cancel();
        }
    } catch (const std::exception& e) {
        tlog().exception(std::string("exception occurred on manage/continue syncing btn ") +
                         e.what());
    }
}

void OrvaCloudTray::forget_pause_notices() {
    // Once syncing runs, no "Syncing Paused" notice is true any more.
    tray_model().notification_queue.remove("Pause", true);
    // Cleared so that the closing banner does not try to remove a notice that has already left the
    // queue.
    if (shown_notice_ == "Pause") shown_notice_.clear();
}

void OrvaCloudTray::oc_pop_cancel() {
    // Closing goes through run_on_ui, and a panel destroyed in the meantime drops the request.
    QPointer<OrvaCloudTray> self(this);
    run_on_ui([self] {
        if (self) self->close_banner_now();
    });
}

// Closes the banner, gives its room back to the list and moves on to the next notice. Disabling
// the banner also hides it, through the enabled change seen in eventFilter(). The captions are
// emptied so that pause_resume_switch() does not find a word of a closed banner.
void OrvaCloudTray::close_banner_now() {
    set(tids::tray_info_pop, "disabled", true);
    set(tids::tray_info_pop, "opacity", 0);
    set(tids::btn_1, "text", "");
    set(tids::btn_2, "text", "");
    set(tids::rv_box, "size_hint", Json::array({1, 0.75}));
    setProperty("is_oc_alert", false);
    if (utils_ui::widget_attribute(id(tids::sync_complete_layout), "opacity") == 1.0) {
        set(tids::sync_complete_layout, "pos_hint", Json{{"y", 0}});
    }
    // Only the notice this banner showed leaves the queue.
    auto& queue = tray_model().notification_queue;
    if (!shown_notice_.empty()) queue.remove(shown_notice_);
    // Cleared before the next head is shown, because show_head_notice() stores the new notice in
    // the same field. If a "Disk Full" banner closes with "Pause" next in the queue, the first is
    // removed and the field ends as "Pause".
    shown_notice_.clear();
    show_head_notice();
}

void OrvaCloudTray::show_sync_complete() {
    bool empty;
    {
        auto& m = ui_bridge::models();
        // Held for this one read and released before any widget changes, so threads filling the
        // models do not wait for drawing. It is the sync list that is read, whichever mode shows.
        std::lock_guard lock(m.models_mutex);
        empty = m.display_data.empty();
    }
    if (empty) {
        set(tids::sync_complete_layout, "opacity", 1);
        set(tids::sync_complete_layout, "pos_hint", Json{{"y", is_oc_alert() ? -0.2 : 0}});
    } else {
        set(tids::sync_complete_layout, "opacity", 0);
    }
}

// ---- pause, resume and sync on request ----

void OrvaCloudTray::pause_resume() {
    // One switch at a time: the flag is set here and cleared at the top of pause_resume_switch().
    // A second press during the checks would otherwise read a state that is about to change.
    if (pause_busy_) {
        tlog().info("A pause or resume is still being switched; the press is ignored");
        return;
    }
    pause_busy_ = true;
    // The direction is fixed at the press and carried through the background check, so a state
    // that changes meanwhile does not turn a resume into a pause.
    const bool resuming = client::sync_paused();
    if (resuming) set(tids::pause_resume_toggle, "text", "Calculating...");
    struct Check {
        bool disk_full = false;
        bool network = false;
    };
    run_in_background<Check>(
        this,
        [resuming] {
            Check c;
            if (resuming) {
                // Three outcomes: an unknown size does not block the resume, 0 free bytes refuses
                // it without probing the network, and one free byte is enough to go on. A pause
                // skips this check.
                const auto free = client::sync_drive_free_bytes();
                if (!free) {
                    logger::logger().info(
                        "The free space of the sync drive is unknown; syncing resumes");
                } else if (*free == 0) {
                    c.disk_full = true;
                    return c;
                }
            }
            c.network = client::network_check();
            return c;
        },
        [this, resuming](Check c) { pause_resume_switch(!resuming, c.disk_full, c.network); });
}

void OrvaCloudTray::pause_resume_switch(bool pausing, bool disk_full, bool network) {
    // Cleared before the early returns below, so the toggle works again after a full disk or a
    // missing network.
    pause_busy_ = false;
    if (disk_full) {
        set(tids::pause_resume_toggle, "text", resume_face());
        dropdown_->dismiss();
        utils_ui::native_warning(
            "Unable to Sync Files",
            "Your disk space is full, so OrvaCloud cannot continue syncing files.");
        return;
    }
    // Read before the switch, to tell whether the open banner is one that a new sync state makes
    // out of date: a first button containing "Learn" or "Resume".
    const std::string first =
        utils_ui::widget_attribute(id(tids::btn_1), "text").get<std::string>();
    if (is_oc_alert() &&
        (first.find("Learn") != std::string::npos || first.find("Resume") != std::string::npos)) {
        oc_pop_cancel();
    }
    ui_bridge::refresh_tray_rows();
    // Nothing is switched when offline. A refused resume gets its resume face back in place of
    // "Calculating...", and a refused pause keeps the pause face.
    if (!network) {
        // The probe has shown the offline texts; the toggle keeps its face.
        set(tids::pause_resume_toggle, "text", pausing ? pause_face() : resume_face());
        return;
    }
    if (pausing) {
        client::pause_sync();
    } else {
        client::resume_sync();
    }
    tlog().info(std::string("thread_state['manual_pause'] value: ") + (pausing ? "True" : "False") +
                " ");
    auto& queue = tray_model().notification_queue;
    if (pausing) {
        queue.push({"Pause", 2, "Syncing Paused",
                    "Your files aren\u2019t syncing. Click Resume Syncing to\nensure everything is "
                    "up to date."});
        // An open banner that belongs to a notice is not replaced. The pause notice then waits in
        // the queue until close_banner_now() looks for the next head.
        if (!is_oc_alert() || shown_notice_.empty()) show_head_notice();
        // The toggle says what a press does next, whichever banner shows.
        set(tids::pause_resume_toggle, "text", resume_face());
        set(tids::syncing_gif, "opacity", 0);
    } else {
        // Remembered first, because forget_pause_notices() clears shown_notice_ and the test after
        // it would always be false. A banner for another notice stays open.
        const bool banner_paused = shown_notice_ == "Pause";
        forget_pause_notices();
        if (banner_paused) oc_pop_cancel();
        set(tids::pause_resume_toggle, "text", pause_face());
    }
    dropdown_->dismiss();
    const std::string option = pausing ? "Pause" : "Resume";
    // Recorded from a pool thread, with the option copied into the lambda, so the UI does not wait
    // for it and the panel need not outlive it.
    start_in_pool([option] { client::record_option_clicked(option); });
}

void OrvaCloudTray::manual_delta_sync() {
    run_with_loader<client::Done>(
        this, [] { return client::start_manual_delta_sync(); },
        [](client::Result<client::Done> r) {
            // A refused or failed sync is only logged here; the panel's texts are left as they
            // are.
            if (!r) tlog().info("No sync on request: " + r.error());
        });
}

// ---- window ----

void OrvaCloudTray::auto_set_window_top_left() {
    QWidget* window = root::main_window();
    if (window == nullptr) return;
    // A missing or non-positive factor counts as 1, which also rules out a division by zero. At
    // 1.5, a 1920 x 1080 display is treated as 1280 x 720.
    const double sf = root::host().scaling_factor > 0 ? root::host().scaling_factor : 1.0;
    const auto [pw, ph] = utils_ui::get_display_settings();
    const double sw = pw / sf;
    const double sh = ph / sf;
    TrayPlacement p = tray_placement(sw, sh);
    // On a small display the column keeps a usable size, at the same
    // distance from the right edge.
    const double right = p.left + p.width;
    // At 1280 x 720 and a fraction of 0.2, the width of 256 grows to 300 and the height of 432 to
    // 480. The right edge stays at 1241.6, so left becomes 941.6; top stays at 237.6, as 720 - 480
    // = 240 is lower down. The outer max() calls keep the origin on the display when it is smaller
    // than the column.
    p.width = std::max(p.width, 300.0);
    p.height = std::max(p.height, 480.0);
    p.left = std::max(0.0, right - p.width);
    p.top = std::max(0.0, std::min(p.top, sh - p.height));
    char line[128];
    std::snprintf(line, sizeof line, "Main display resolution-%.1fx%.1f", sw, sh);
    tlog().info(line);
    tlog().info("Main display x-0, y-0");
    window->setFixedSize(static_cast<int>(std::lround(p.width)),
                         static_cast<int>(std::lround(p.height)));
    utils_ui::set_frameless(window, true);
    // The panel itself goes to the place, not a frame around it: the
    // window manager may still hold the frame it is taking off.
    const QPoint place(static_cast<int>(std::lround(p.left)), static_cast<int>(std::lround(p.top)));
    // QWindow::setPosition places the window's contents, whereas QWidget::move places its frame.
    // The native handle may not exist before the first show, so move() serves until then.
    if (QWindow* handle = window->windowHandle(); handle != nullptr && window->isVisible()) {
        handle->setPosition(place);
    } else {
        window->move(place);
    }
}

void OrvaCloudTray::minimize_tray() {
    if (auto* w = root::main_window()) w->hide();
}

void OrvaCloudTray::show_window() {
    if (icon_ && client::is_win32()) icon_->hide();
    // Showing, raising and activating are three steps: show() alone can leave the window behind
    // others or without the keyboard focus.
    run_on_ui([] {
        if (auto* w = root::main_window()) {
            w->show();
            w->raise();
            w->activateWindow();
        }
    });
}

void OrvaCloudTray::quit_app() {
    // Hidden before the exit so that the icon does not linger in the notification area after the
    // program has ended.
    if (icon_) icon_->hide();
    root::exit_app();
}

void OrvaCloudTray::on_focus_callback(bool value) {
    // Gaining focus needs no action. Everything below handles the loss of focus, which hides the
    // panel.
    if (value) return;
    QWidget* window = root::main_window();
    if (window == nullptr) return;
    // Without a notification area the panel stays, so it can still be
    // reached from the application.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    // On macOS the window is hidden without creating an icon here.
    if (client::is_darwin()) {
        window->hide();
        dropdown_->dismiss();
        return;
    }
    // The icon is built at the first loss of focus and reused afterwards, so its menu and its
    // connections exist once.
    if (icon_) {
        window->hide();
        icon_->show();
        return;
    }
    dropdown_->dismiss();
    window->hide();
    const tfs::path file = client::resource_dir() / "uix" / "orvacloud.ico";
    std::error_code ec;
    // Every size the icon file holds, so the notification area picks its own.
    QIcon tray_icon;
    if (tfs::is_regular_file(file, ec)) tray_icon = QIcon(QString::fromStdString(file.string()));
    // An icon with no sizes means that the file is missing or could not be decoded; the drawn
    // image takes its place, so that the entry in the notification area stays visible.
    if (tray_icon.availableSizes().isEmpty()) {
        tray_icon = QIcon(QPixmap::fromImage(drawn_tray_image()));
    }
    icon_ = new QSystemTrayIcon(tray_icon, this);
    icon_->setObjectName("Orva");
    utils_ui::set_notification_tray_icon(icon_);
    icon_->setToolTip("OrvaCloud");
    auto* menu = new QMenu(this);
    QAction* show = menu->addAction("Show");
    QFont bold = show->font();
    bold.setBold(true);
    show->setFont(bold);
    connect(show, &QAction::triggered, this, [this] { show_window(); });
    connect(menu->addAction("Quit"), &QAction::triggered, this, [this] { quit_app(); });
    icon_->setContextMenu(menu);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A single click and a double click both bring the panel back. Other reasons, such
                // as the context click that opens the menu, are ignored.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    show_window();
                }
            });
    icon_->show();
}

void OrvaCloudTray::show_profile_pic(const QString& path) {
    auto* avatar = qobject_cast<QLabel*>(id(tids::user_initials));
    if (avatar == nullptr) return;
    if (path.isEmpty()) {
        // Cleared only if a picture is there, because QLabel::clear() would also wipe initials
        // shown as text.
        if (!avatar->pixmap().isNull()) avatar->clear();
        return;
    }
    const QPixmap pic(path);
    if (pic.isNull()) {
        tlog().warning("The profile picture cannot be read; the avatar stays as it is");
        return;
    }
    // Cut round, the size of the avatar.
    constexpr int kAvatarSide = 40;  // before the first layout
    // Before the first layout the label's size says little, so a side under 16 falls back to 40.
    // The smaller side is used, which keeps the circle inside the label.
    const int laid_out = std::min(avatar->width(), avatar->height());
    const int side = laid_out >= 16 ? laid_out : kAvatarSide;
    const qreal ratio = avatar->devicePixelRatioF();
    // The pixmap holds device pixels while the painter works in logical ones: a side of 36 at
    // ratio 2 gives 72 x 72 pixels, still drawn as 36 x 36, so the picture stays sharp on dense
    // displays.
    QPixmap round(QSize(side, side) * ratio);
    round.setDevicePixelRatio(ratio);
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, side, side));
    painter.setClipPath(circle);
    // The picture is scaled to cover the square and its middle is used. For a target of 72 pixels,
    // a 400 x 200 picture becomes 144 x 72, and the source rectangle starts at (144 - 72) / 2 =
    // 36, cutting the same amount from both sides.
    const QPixmap scaled = pic.scaled(QSize(side, side) * ratio, Qt::KeepAspectRatioByExpanding,
                                      Qt::SmoothTransformation);
    painter.drawPixmap(QRectF(0, 0, side, side), scaled,
                       QRectF((scaled.width() - side * ratio) / 2,
                              (scaled.height() - side * ratio) / 2, side * ratio, side * ratio));
    // Painting has to end before the pixmap is handed to the label, as it should not be copied
    // while a painter is active on it.
    painter.end();
    avatar->setPixmap(round);
}

bool OrvaCloudTray::event(QEvent* event) {
    // Qt sends this event after the value has changed, so property() already returns the new path.
    // The event still goes on to the base class.
    if (event->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "profile_pic") {
        show_profile_pic(property("profile_pic").toString());
    }
    return root::Screen::event(event);
}

// Hides the placeholder's icon when the rest would not fit with it, and shows it again once there
// is room.
void OrvaCloudTray::fit_placeholder() {
    auto* ph = placeholder_ != nullptr ? placeholder_->layout() : nullptr;
    QWidget* icon = id(tids::no_data_icon);
    if (ph == nullptr || icon == nullptr) return;
    int need = ph->totalHeightForWidth(placeholder_->width());
    // totalHeightForWidth() returns -1 when nothing in the layout depends on the width; the plain
    // size hint is used then.
    if (need < 0) need = ph->totalSizeHint().height();
    // A layout leaves hidden widgets out, so the icon's share is added back. With 200 for the
    // rest, 50 for the icon and 6 of spacing, the need is 256 in either state. Without this,
    // hiding the icon would seem to make room for it and it would flicker.
    if (icon->isHidden()) need += icon->sizeHint().height() + ph->spacing();
    const bool room = need <= placeholder_->height();
    // Changes visibility only when it differs from what is wanted. Each change causes a new layout
    // request, which comes back here through eventFilter(), so an unconditional call could keep
    // repeating.
    if (icon->isHidden() == room) icon->setVisible(room);
}

bool OrvaCloudTray::eventFilter(QObject* watched, QEvent* event) {
    // Serves three sources: the placeholder, the banner and the main window. A resize or a new
    // layout of the placeholder, for example after its text changed, has its fit measured again.
    if (watched == placeholder_ && placeholder_ != nullptr &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
        fit_placeholder();
    }
    // The event type is tested first, so the lookup by id is not made for every event that passes
    // through. Setting the banner's "disabled" attribute is thus enough to open or close its
    // space.
    if (event->type() == QEvent::EnabledChange && watched == id(tids::tray_info_pop)) {
        auto* banner = static_cast<QWidget*>(watched);
        banner->setVisible(banner->isEnabled());
    }
    if (watched == root::main_window()) {
        if (event->type() == QEvent::WindowDeactivate) on_focus_callback(false);
        if (event->type() == QEvent::WindowActivate) on_focus_callback(true);
    }
    // Events are observed and passed on, so the watched widgets still handle them as usual.
    return root::Screen::eventFilter(watched, event);
}

// ---- activity list ----

void OrvaCloudTray::prepend_data(std::vector<Json> rows) {
    QPointer<OrvaCloudTray> self(this);
    run_on_ui([self, rows = std::move(rows)] {
        if (!self) return;
        // Once old and new reach 50 rows, as many old rows as come new give
        // way, oldest first (all of them when more come than there were).
        auto& data = self->data_;
        std::size_t keep = data.size();
        // With the limit at 50, 30 old rows and 25 new ones make 55, so 30 - 25 = 5 old rows stay
        // and the list has 30 again. With 20 and 25 the total is 45 and all stay. The comparison
        // in the next line keeps the unsigned subtraction from wrapping round.
        if (data.size() + rows.size() > kMaxRows) {
            keep = data.size() > rows.size() ? data.size() - rows.size() : 0;
        }
        std::vector<Json> next = rows;
        // Rows are stored newest first, so keeping the front part of the old rows drops the
        // oldest.
        next.insert(next.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keep));
        data = std::move(next);
        self->redraw_rows();
    });
}

void OrvaCloudTray::replace_data(std::vector<Json> rows) {
    QPointer<OrvaCloudTray> self(this);
    // The rows move into the posted lambda, so the caller's vector may go away before the UI
    // thread runs it.
    run_on_ui([self, rows = std::move(rows)] {
        if (!self) return;
        self->data_.clear();
        self->data_ = rows;
        self->redraw_rows();
    });
}

void OrvaCloudTray::fill_rows() {
    std::vector<Json> rows;
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        // The shared tray_rv_data is updated together with the local copy under one lock, so both
        // hold the same state of the chosen list. The drawing works on the copy, after the lock is
        // released.
        m.tray_rv_data = backup_mode_ ? m.backup_display_data : m.display_data;
        rows = m.tray_rv_data;
    }
    replace_data(std::move(rows));
}

void OrvaCloudTray::redraw_rows() {
    // Clearing deletes the old items together with the row views set on them, so no pointer to a
    // row view may be kept across a redraw. The list is rebuilt whole each time from data_.
    rv_->clear();
    for (const auto& row : data_) {
        auto* item = new QListWidgetItem(rv_);
        auto* view = new TrayRowView(row, dropdown_, rv_);
        int height = utils_ui::look::list_row_height(view, 54);
        // As tall as its wrapped lines need at the list's width.
        if (const int width = rv_->viewport()->width(); width > 0 && view->hasHeightForWidth()) {
            height = std::max(height, view->heightForWidth(width) + 2 * utils_ui::look::px(4));
        }
        // A width hint of 0 asks for no horizontal room, so long names do not widen the list.
        item->setSizeHint(QSize(0, height));
        rv_->setItemWidget(item, view);
    }
    // Both run after the loop: the first sets the label's opacity from the shared list, and the
    // second needs the final row count.
    show_sync_complete();
    place_sync_complete();
}

}  // namespace orvacloud::main
