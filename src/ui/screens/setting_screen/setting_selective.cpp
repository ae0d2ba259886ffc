/*
 * Builds the storage tab and fills it with an account's profile, family share and quota. The
 * constructor creates the widgets, hiding the parts that depend on a role or plan, and fill later
 * finds them by object name. It writes the profile first and goes on to family and quota only when
 * the family request succeeded. The quota figures pass through usage_bar_figures into StackedBar,
 * which keeps them and paints from them whenever Qt asks. The owner's family rows are also copied
 * into the shared setting model, and on_leave clears both.
 */
#include "ui/screens/setting_screen/setting_selective.h"
#include "ui/kit/look.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/kit/icon_font.h"
#include "ui/kit/markup.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/plan_popups.h"
#include "ui/popups/promotions_pop.h"
#include "ui/screens/setting_screen/ids.h"
#include "ui/screens/setting_screen/setting_model.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

namespace tab_ids = setting_ids;

// One value for the whole process, not one per tab. A timer takes it when it starts, so a later
// change leaves a running wait as it is.
int restore_delay_ms = 1000;

// The order is fixed: photos, videos, audio, others, family. The legend and usage_bar_figures pick
// colours by position, so it has to match the order of the breakdown's used values.
const std::vector<QColor> kKindColors = {utils_ui::look::kPhotos, utils_ui::look::kVideos,
                                         utils_ui::look::kAudio, utils_ui::look::kOthers,
                                         utils_ui::look::kFamily};

// Rich text is asked for only where the text carries markup of its own; the other labels show
// their text literally.
QLabel* tab_label(QWidget* parent, const char* id, bool markup = false) {
    auto* label = new QLabel(parent);
    label->setObjectName(id);
    label->setTextFormat(markup ? Qt::RichText : Qt::PlainText);
    return label;
}

// A text from the service or the facade, shown as it is.
void set_plain(QWidget* widget, const std::string& text) {
    // Both casts give null for a null widget or one of another kind, so an id that finds nothing
    // changes nothing.
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // Set on each call, because a label created for rich text would otherwise interpret what
        // the service sent.
        label->setTextFormat(Qt::PlainText);
        label->setText(QString::fromStdString(text));
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        button->setText(QString::fromStdString(text));
    }
}

void set_tab_ring(QWidget* ring, const QColor& color) {
    // The colour is also kept on the widget as "#AARRGGBB" text, where it can be read back.
    ring->setProperty("ring_color", color.name(QColor::HexArgb));
    // Half the ring's side, less a little: Qt draws a square for more.
    utils_ui::look::set_ring(ring, color, 3, 27.5);
}

// A legend's dot, drawn in its kind's colour.
class LegendDot : public QWidget {
public:
    LegendDot(QWidget* parent, const QColor& color) : QWidget(parent), color_(color) {
        setFixedSize(utils_ui::look::px(10), utils_ui::look::px(10));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Without this the default pen would draw a thin outline around the dot.
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor color_;
};

QWidget* legend_dot(QWidget* parent, const QColor& color) { return new LegendDot(parent, color); }

}  // namespace

// ---- the usage bar ----

StackedBar::StackedBar(QWidget* parent) : QWidget(parent) {
    setObjectName(tab_ids::current_storage_layout);
    setFixedHeight(utils_ui::look::px(10));
}

// The two lists are matched by position. With fewer colours than values, the surplus values count
// as free space and are not painted.
void StackedBar::set_values(std::vector<double> values, std::vector<QColor> colors) {
    values_ = std::move(values);
    colors_ = std::move(colors);
    // Only schedules a repaint; the bar is drawn later from the stored lists.
    update();
}

std::vector<std::pair<QRectF, QColor>> StackedBar::segments(const std::vector<double>& values,
                                                            const std::vector<QColor>& colors,
                                                            const QRectF& area) {
    // A value that is no number or below 0 counts as 0.
    auto usable = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
    // Each width is the value's share of the total. Values 30, 10 and 60 on a bar 200 wide give
    // widths of 60, 20 and 120, starting at 0, 60 and 80.
    double total = 0;
    for (double v : values) total += usable(v);
    std::vector<std::pair<QRectF, QColor>> out;
    // No usable value means no segments, which also avoids dividing by zero. The second test
    // covers finite values whose sum overflows to infinity.
    if (!(total > 0) || !std::isfinite(total)) return out;
    double x = area.left();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double w = usable(values[i]) / total * area.width();
        // A value of 0 still yields a segment, of zero width, so the result keeps the positions of
        // the input.
        out.emplace_back(QRectF(x, area.top(), w, area.height()),
                         i < colors.size() ? colors[i] : utils_ui::look::kFree);
        x += w;
    }
    return out;
}

void StackedBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    update_bar(painter);
}

void StackedBar::update_bar(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect());
    // Half the height as radius turns both ends into half circles: a height of 10 gives a radius
    // of 5.
    const double radius = area.height() / 2;
    QPainterPath outline;
    outline.addRoundedRect(area, radius, radius);
    // The track: the whole allocation, seen on the white page however
    // little of it is used.  The free part is the track itself.
    painter.setPen(Qt::NoPen);
    painter.setBrush(utils_ui::look::kTrack);
    painter.drawPath(outline);
    // Set after the track is drawn. The segments are plain rectangles, and this clip is what
    // rounds the first and the last of them.
    painter.setClipPath(outline);
    for (const auto& [part, color] : segments(values_, colors_, area)) {
        // Free space is recognised by its colour, so a kind painted in kFree would vanish from the
        // bar.
        if (part.width() <= 0 || color == utils_ui::look::kFree) continue;
        painter.setBrush(color);
        painter.drawRect(part);
    }
}

std::pair<std::vector<double>, std::vector<QColor>> usage_bar_figures(
    const client::StorageBreakdown& breakdown) {
    std::vector<double> values = breakdown.used;
    // Exactly five kinds, padded with zeros or cut, so the remaining space is always the sixth
    // value and meets the sixth colour. Used values 4 and 3 with 8 remaining become 4, 3, 0, 0, 0,
    // 8.
    values.resize(5, 0);
    values.push_back(breakdown.remaining);
    std::vector<QColor> colors = kKindColors;
    // Over quota, the kinds are no longer told apart: all five take the one warning colour.
    if (breakdown.over_quota) {
        for (auto& c : colors) c = utils_ui::look::kOverQuota;
    }
    colors.push_back(breakdown.remaining == 0 ? utils_ui::look::kOverQuota : utils_ui::look::kFree);
    return {values, colors};
}

// ---- a family row ----

FamilyRow::FamilyRow(const Json& row, QWidget* parent) : QWidget(parent) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(utils_ui::look::px(6), utils_ui::look::px(2), utils_ui::look::px(6),
                             utils_ui::look::px(2));
    auto* pic = new QLabel(this);
    pic->setObjectName(tab_ids::member_pic);
    pic->setFixedSize(utils_ui::look::px(28), utils_ui::look::px(28));
    QPixmap image;
    // A missing key reads as empty text here and in the lookups below.
    const std::string shown_name = row.value("member_name", "");
    // An empty path fails to load just as a missing file does, so both lead to the letter.
    if (image.load(QString::fromStdString(row.value("member_pic_path", "")))) {
        const int side = utils_ui::look::px(28);
        pic->setPixmap(image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        // No picture: the name's first letter in a circle.
        pic->setAlignment(Qt::AlignCenter);
        utils_ui::look::set_role(pic, utils_ui::look::Role::avatar);
        // 14 is half the picture's side of 28, which makes the square a circle.
        pic->setStyleSheet(utils_ui::look::scaled("border-radius: {14}px;"));
        // An empty name gives an empty circle, since taking the first letter of an empty text is
        // harmless.
        pic->setText(QString::fromStdString(shown_name).left(1).toUpper());
    }
    line->addWidget(pic);
    auto* name = tab_label(this, tab_ids::member_name, true);
    name->setText(utils_ui::to_rich_text(shown_name));
    line->addWidget(name, 1);
    auto* used = tab_label(this, tab_ids::data_used, true);
    used->setText(utils_ui::to_rich_text(row.value("data_used", "")));
    used->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(used);
    // fill_family works out the height of the list from this same 34, so the two have to change
    // together.
    setFixedHeight(utils_ui::look::px(34));
}

// ---- the tab ----

SettingSelective::SettingSelective(QWidget* parent) : QWidget(parent) {
    setObjectName(tab_ids::setting_selective);
    // Two columns, so that the whole tab fits the window: who and how much
    // storage on the left, the plan, family and promotions on the right.
    auto* columns = new QHBoxLayout(this);
    columns->setSpacing(utils_ui::look::px(24));
    auto* s = new QVBoxLayout();
    s->setSpacing(utils_ui::look::px(8));
    auto* r = new QVBoxLayout();
    r->setSpacing(utils_ui::look::px(8));
    // Equal stretch factors give both columns the same width.
    columns->addLayout(s, 1);
    columns->addLayout(r, 1);

    // Who is signed in: picture or initials in a ring, name and contacts.
    auto* who = new QHBoxLayout();
    auto* ring = new QFrame(this);
    ring->setObjectName(tab_ids::ring_widget);
    ring->setFixedSize(utils_ui::look::px(56), utils_ui::look::px(56));
    auto* ring_box = new QGridLayout(ring);
    ring_box->setContentsMargins(utils_ui::look::px(4), utils_ui::look::px(4),
                                 utils_ui::look::px(4), utils_ui::look::px(4));
    auto* picture = new QLabel(ring);
    picture->setObjectName(tab_ids::tab_picture);
    picture->setAlignment(Qt::AlignCenter);
    auto* initials = tab_label(ring, tab_ids::user_initials);
    initials->setAlignment(Qt::AlignCenter);
    QFont initials_font = initials->font();
    initials_font.setPixelSize(utils_ui::look::px(18));
    initials_font.setBold(true);
    initials->setFont(initials_font);
    // Both labels share one cell, so fill_profile empties one whenever it sets the other.
    ring_box->addWidget(picture, 0, 0);
    ring_box->addWidget(initials, 0, 0);
    who->addWidget(ring);
    auto* contacts = new QVBoxLayout();
    contacts->setSpacing(0);
    auto* name = tab_label(this, tab_ids::user_name);
    QFont name_font = name->font();
    name_font.setBold(true);
    name->setFont(name_font);
    contacts->addWidget(name);
    contacts->addWidget(tab_label(this, tab_ids::user_email));
    contacts->addWidget(tab_label(this, tab_ids::user_number));
    who->addLayout(contacts, 1);
    s->addLayout(who);
    set_tab_ring(ring, utils_ui::look::kFaintRing);

    s->addWidget(tab_label(this, tab_ids::oc_uid));
    s->addWidget(tab_label(this, tab_ids::free_quota, true));
    s->addWidget(tab_label(this, tab_ids::total_size));
    bar_ = new StackedBar(this);
    s->addWidget(bar_);

    auto* legend = new QGridLayout();
    // Ids, names and the first four kind colours are parallel lists; a new kind has to be added at
    // the same position in each.
    const char* legend_ids[] = {tab_ids::photo_size, tab_ids::video_size, tab_ids::audio_size,
                                tab_ids::others_size};
    const char* legend_names[] = {"Photos", "Videos", "Audio", "Others"};
    for (int i = 0; i < 4; ++i) {
        // Each entry takes three grid columns: dot, name and size. Three entries fit a row, so
        // "Others" at index 3 goes to row 1, column 0, and the family part takes the columns after
        // it.
        legend->addWidget(legend_dot(this, kKindColors[i]), i / 3, (i % 3) * 3);
        legend->addWidget(new QLabel(legend_names[i], this), i / 3, (i % 3) * 3 + 1);
        legend->addWidget(tab_label(this, legend_ids[i]), i / 3, (i % 3) * 3 + 2);
    }
    // The family part of the legend, taken out without a family share.
    auto* family_legend = new QWidget(this);
    family_legend->setObjectName(tab_ids::family_share_widgets);
    auto* fl = new QHBoxLayout(family_legend);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->addWidget(legend_dot(family_legend, kKindColors[4]));
    fl->addWidget(new QLabel("Family", family_legend));
    fl->addWidget(tab_label(family_legend, tab_ids::family_size));
    fl->addStretch(1);
    // Row 1, columns 3 to 5: the place a fifth entry would have. As a single widget it can be
    // hidden in one call.
    legend->addWidget(family_legend, 1, 3, 1, 3);
    s->addLayout(legend);

    // The owner's family share: members, use against the plan, the rows.
    auto* family = new QFrame(this);
    family->setObjectName(tab_ids::family_share_layout);
    // Hidden until fill_family knows the role. The owner's part and the member's part further down
    // are never shown together.
    family->setVisible(false);
    auto* f = new QVBoxLayout(family);
    f->setContentsMargins(0, utils_ui::look::px(4), 0, 0);
    auto* family_head = new QHBoxLayout();
    auto* members = tab_label(family, tab_ids::members_number);
    QFont bold = members->font();
    bold.setBold(true);
    members->setFont(bold);
    family_head->addWidget(members);
    family_head->addWidget(tab_label(family, tab_ids::family_quota));
    family_head->addStretch(1);
    f->addLayout(family_head);
    family_list_ = new QWidget(family);
    family_list_->setObjectName(tab_ids::rv_FamilyView);
    utils_ui::look::set_role(family_list_, utils_ui::look::Role::page);
    // A plain QWidget needs this attribute for its background to be drawn from a style sheet.
    family_list_->setAttribute(Qt::WA_StyledBackground);
    family_rows_ = new QVBoxLayout(family_list_);
    // These 2 above and below are counted again in the list's minimum height.
    family_rows_->setContentsMargins(0, utils_ui::look::px(2), 0, utils_ui::look::px(2));
    family_rows_->setSpacing(0);
    f->addWidget(family_list_);
    r->addWidget(family);

    // A member's family share: its size, the members in a popup.
    auto* member = new QWidget(this);
    member->setObjectName(tab_ids::family_details_layout);
    member->setVisible(false);
    auto* m = new QHBoxLayout(member);
    m->setContentsMargins(0, 0, 0, 0);
    auto* family_icon = tab_label(member, tab_ids::family_details_icon);
    utils_ui::use_icon_font(family_icon);
    m->addWidget(family_icon);
    auto* details = utils_ui::hand_button(member, tab_ids::family_details_title, "Family Share");
    utils_ui::look::set_role(details, utils_ui::look::Role::link);
    // This popup is opened by the tab itself, whereas the plan arrow and the add-member button are
    // connected by the settings window.
    connect(details, &QPushButton::clicked, this, [this] { family_storage_pop(); });
    m->addWidget(details);
    m->addStretch(1);
    r->addWidget(member);

    // The plan texts.
    auto* plan = new QWidget(this);
    plan->setObjectName(tab_ids::buy_storage_layout);
    // Stays hidden until the family data brings plan texts.
    plan->setVisible(false);
    auto* p = new QVBoxLayout(plan);
    p->setContentsMargins(0, 0, 0, 0);
    p->setSpacing(utils_ui::look::px(2));
    auto* plan_head = new QHBoxLayout();
    auto* plan_title = tab_label(plan, tab_ids::storage_details_title, true);
    plan_title->setFont(bold);
    plan_head->addWidget(plan_title);
    // The way to the self-care page, to buy or manage the plan.
    // A round button with the arrow, of the title's height.
    auto* manage =
        utils_ui::hand_button(plan, tab_ids::manage_arrow, QString::fromUtf8("\xE2\x80\xBA"));
    utils_ui::look::set_role(manage, utils_ui::look::Role::secondary);
    manage->setToolTip("Buy or manage storage");
    // At least 22, or the title's height if that is larger. One number serves both sides, as a
    // circle needs a square.
    const int side = std::max(utils_ui::look::px(22), plan_title->sizeHint().height());
    manage->setFixedSize(side, side);
    // Whole-number division keeps the radius below half the side, past which Qt would draw square
    // corners: 22 gives 10 and 23 gives 11. The id selector limits the style to this button.
    manage->setStyleSheet(QString("#%1 { border-radius: %2px; padding: 0px; }")
                              .arg(tab_ids::manage_arrow)
                              .arg((side - 1) / 2));
    plan_head->addWidget(manage, 0, Qt::AlignVCenter);
    plan_head->addStretch(1);
    p->addLayout(plan_head);
    p->addWidget(tab_label(plan, tab_ids::storage_details_label, true));
    auto* plan_content = tab_label(plan, tab_ids::storage_details_content, true);
    plan_content->setWordWrap(true);
    p->addWidget(plan_content);
    r->addWidget(plan);

    // Promotional storage.
    auto* promo = new QHBoxLayout();
    auto* promo_texts = new QVBoxLayout();
    promo_texts->addWidget(tab_label(this, tab_ids::promo_quota, true));
    auto* hint = tab_label(this, tab_ids::promo_label_content);
    hint->setWordWrap(true);
    promo_texts->addWidget(hint);
    promo->addLayout(promo_texts, 1);
    auto* promo_button = utils_ui::hand_button(this, tab_ids::promo_button, "Promotions");
    utils_ui::look::set_role(promo_button, utils_ui::look::Role::secondary);
    connect(promo_button, &QPushButton::clicked, this, [this] { promotions_pop(); });
    promo->addWidget(promo_button, 0, Qt::AlignTop);
    r->addLayout(promo);
    // Not connected here: the settings window looks this button up by its id, so the id and the
    // button type must stay.
    auto* add_member = utils_ui::hand_button(this, tab_ids::add_member_btn, "Add Family Members");
    utils_ui::look::set_role(add_member, utils_ui::look::Role::secondary);
    r->addWidget(add_member, 0, Qt::AlignLeft);
    // The stretches at the end of both columns take the spare height and keep the contents at the
    // top.
    r->addStretch(1);
    s->addStretch(1);
}

// Searches only below this tab. The window's header uses some of the same ids, such as the name
// and the ring, and those widgets are not reached from here.
QWidget* SettingSelective::find(const char* id) const {
    return findChild<QWidget*>(QString::fromLatin1(id));
}

void SettingSelective::fill(const client::SettingsAccount& account,
                            const client::Result<client::FamilyView>& family) {
    const Json& profile = account.profile;
    // A missing key and a null read as empty text; a value that is no string is shown as its JSON
    // text.
    auto text = [&](const char* key) -> std::string {
        auto it = profile.find(key);
        if (it == profile.end() || it->is_null()) return {};
        return it->is_string() ? it->get<std::string>() : dump_compact(*it);
    };
    // The id may come under either spelling of the key; "ocUid" wins when it is not empty.
    const std::string uid = text("ocUid");
    set_plain(find(tab_ids::oc_uid), "OCUID: " + (uid.empty() ? text("ocUID") : uid));
    // Done before the family result is checked, so the profile shows even when that request
    // failed.
    fill_profile(account);
    // Without the members the rest would show a share half filled.
    if (!family.ok()) return;
    fill_family(*family);
    // A quota that is missing or not an object becomes a null value, so fill_quota gets either an
    // object or null.
    const Json quota =
        profile.contains("quota") && profile["quota"].is_object() ? profile["quota"] : Json();
    fill_quota(quota);
}

void SettingSelective::fill_profile(const client::SettingsAccount& account) {
    const Json& profile = account.profile;
    // Unlike the helper in fill, this keeps "absent" apart from "empty", and the name and initials
    // helpers receive that difference.
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = profile.find(key);
        if (it == profile.end() || it->is_null()) return std::nullopt;
        return it->is_string() ? it->get<std::string>() : dump_compact(*it);
    };
    const auto first = field("firstName");
    const auto last = field("lastName");
    // Without a first name the name keeps its text and no initials show.
    const std::string name = client::storage_name(first, last);
    if (!name.empty()) set_plain(find(tab_ids::user_name), name);
    // The number is written together with the e-mail; without an e-mail both labels keep the text
    // they had.
    if (!account.email.empty()) {
        set_plain(find(tab_ids::user_email), account.email);
        set_plain(find(tab_ids::user_number), account.mobile);
    }
    auto* picture = static_cast<QLabel*>(find(tab_ids::tab_picture));
    QPixmap image;
    if (!account.picture.empty() && image.load(QString::fromStdString(account.picture))) {
        // 46 fits the 48 that the ring's side of 56 leaves after a margin of 4 on both sides.
        picture->setPixmap(image.scaled(46, 46, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        set_plain(find(tab_ids::user_initials), "");
    } else {
        picture->clear();
        set_plain(find(tab_ids::user_initials), client::initials(first, last));
    }
    // Blue for a premium account that may buy; faint otherwise.
    const bool blue = field("userType") == std::optional<std::string>("PA") && account.may_buy;
    set_tab_ring(find(tab_ids::ring_widget),
                 blue ? utils_ui::look::kPlanBlue : utils_ui::look::kFaintRing);
}

void SettingSelective::fill_family(const client::FamilyView& family) {
    using Role = client::FamilyView::Role;
    // Used for the plan texts, whose labels are made for rich text; set_plain would switch them to
    // plain.
    auto set = [this](const char* id, const std::string& value) {
        utils_ui::set_widget_attribute(find(id), "text", value);
    };
    const bool in_share = family.role != Role::none;
    // The role alone decides: an owner gets the list, a member the link to the popup, and anyone
    // else neither.
    find(tab_ids::family_share_layout)->setVisible(family.role == Role::owner);
    find(tab_ids::family_details_layout)->setVisible(family.role == Role::member);
    if (!in_share) find(tab_ids::family_share_widgets)->setVisible(false);
    if (in_share) {
        set_plain(find(tab_ids::members_number), family.members_number);
        set_plain(find(tab_ids::family_quota), family.family_quota);
    }
    if (family.role == Role::owner) {
        // The copy in the shared model outlives this call and stays until on_leave clears it.
        setting_model().family_data = family.rows;
        // Old rows go first, or a second fill would list the members twice. The loop runs over a
        // separate list of pointers, so deleting a row, which also takes it out of the layout,
        // does not disturb it.
        for (auto* old : family_rows()) delete old;
        for (const auto& row : family.rows) {
            family_rows_->addWidget(new FamilyRow(row, family_list_));
        }
        // The row height times the rows plus the margins of the layout: three rows need 3 * 34 + 2
        // * 2 = 106 before scaling.
        family_list_->setMinimumHeight(static_cast<int>(family.rows.size()) *
                                           utils_ui::look::px(34) +
                                       2 * utils_ui::look::px(2));
    } else if (family.role == Role::member) {
        utils_ui::set_widget_attribute(find(tab_ids::family_details_icon), "text", "\u00b7");
        set_plain(find(tab_ids::family_details_title), family.family_details_title);
    }
    if (family.plan) {
        const char* ids[] = {tab_ids::storage_details_title, tab_ids::storage_details_label,
                             tab_ids::storage_details_content};
        for (int i = 0; i < 3; ++i) {
            // An empty text leaves its label as it was, so a plan can bring just some of the
            // three.
            if (!(*family.plan)[i].empty()) set(ids[i], (*family.plan)[i]);
        }
        find(tab_ids::buy_storage_layout)->setVisible(true);
    }
}

void SettingSelective::fill_quota(const Json& quota) {
    const auto promo = client::promotion_view(quota);
    utils_ui::set_widget_attribute(find(tab_ids::promo_quota), "text", promo.title);
    auto* hint = find(tab_ids::promo_label_content);
    // The hint is written only when there is no promotion, the one case in which it is visible.
    // The button works the other way round and is enabled only when there is something to list.
    if (!promo.any) set_plain(hint, promo.hint);
    hint->setVisible(!promo.any);
    utils_ui::set_widget_attribute(find(tab_ids::promo_button), "disabled", !promo.any);

    const auto breakdown = client::storage_breakdown(quota);
    utils_ui::set_widget_attribute(find(tab_ids::free_quota), "text",
                                   "[b]" + breakdown.free_quota + "[/b]");
    set_plain(find(tab_ids::total_size), breakdown.total_size);
    // Same order as the used values, with family last. The loop reads five of them, so the
    // breakdown must hold at least that many.
    const char* legend_ids[] = {tab_ids::photo_size, tab_ids::video_size, tab_ids::audio_size,
                                tab_ids::others_size, tab_ids::family_size};
    for (int i = 0; i < 5; ++i) {
        // Whole byte counts, so nothing reads "0.0 B".
        set_plain(find(legend_ids[i]),
                  client::size_text(Json(static_cast<long long>(breakdown.used[i]))));
    }
    // A second reason to hide the family entry: fill_family does so for someone outside a share,
    // this line when the breakdown has no family part.
    if (!breakdown.has_family) find(tab_ids::family_share_widgets)->setVisible(false);
    graph_draw(breakdown);
}

void SettingSelective::graph_draw(const client::StorageBreakdown& breakdown) {
    // The lists are built for this one call, so they are moved into the bar and not copied.
    auto [values, colors] = usage_bar_figures(breakdown);
    bar_->set_values(std::move(values), std::move(colors));
}

void SettingSelective::on_leave() {
    // The model outlives the tab, so the members' data has to be removed from it explicitly.
    setting_model().family_data.clear();
    for (auto* old : family_rows()) delete old;
}

std::vector<FamilyRow*> SettingSelective::family_rows() const {
    // Direct children only, which are the rows fill_family added. The result is a snapshot, so
    // callers may delete the rows while going through it.
    const auto rows = family_list_->findChildren<FamilyRow*>(QString(), Qt::FindDirectChildrenOnly);
    return {rows.begin(), rows.end()};
}

void SettingSelective::promotions_pop() {
    auto* pop = new PromotionsPop();
    // Both popups of the tab share this field, so it refers to whichever was opened last.
    popup_ = pop;
    pop->open_popup();
}

void SettingSelective::family_storage_pop() {
    auto* pop = new FamilyStoragePop();
    popup_ = pop;
    pop->open_popup();
}

void SettingSelective::network_restore_selectnsync() {
    // The window was left for the network notice, and this tab with it:
    // the wait belongs to the main window.
    QObject* owner = root::main_window();
    // Without a main window the timer falls back to the tab and is dropped with it. The callback
    // captures nothing, so it can run after the tab is gone.
    QTimer::singleShot(restore_delay_ms, owner != nullptr ? owner : this,
                       [] { restore_selectnsync(); });
}

void SettingSelective::restore_selectnsync() {
    // Brings back the settings window as a whole; without a running root nothing happens.
    if (auto* root = root::running_root()) root->push(tab_ids::kScreen);
}

void SettingSelective::set_restore_delay_ms(int ms) { restore_delay_ms = ms; }

}  // namespace orvacloud::main
