/*
 * Cycles an icon and two text lines through three entries, sliding new entries in sideways.
 * SlidingLabel turns fractional centres into positions and owns one step timer and one slide; a
 * switch starts the slide and books its own successor on that timer, so the cycle sustains itself
 * after the first ImageWithLabel::switch_image. The horizontal place comes from a child's own
 * centre, the vertical one from top_of, which weighs the heights of all three.
 */
#include "ui/kit/carousel.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QVariantAnimation>
#include <algorithm>
#include <atomic>
#include <limits>

#include "client/client.h"
#include "ui/kit/look.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

namespace {

std::atomic<int> g_step_ms{3000};
std::atomic<int> g_slide_ms{300};

std::string resource(const char* relative) { return (client::resource_dir() / relative).string(); }

double app_font_adjuster() { return root::host().font_adjuster; }

double app_scaling_factor() {
    const double factor = root::host().scaling_factor;
    return factor > 0 ? factor : 1;
}

}  // namespace

// ---- SlidingLabel ----

SlidingLabel::SlidingLabel(QWidget* parent) : QLabel(parent) {
    step_.setSingleShot(true);
    QObject::connect(&step_, &QTimer::timeout, this, [this] {
        // The callback is moved out first because it may call schedule, which assigns step_fn_ and
        // would otherwise destroy the function while it runs.
        auto fn = std::move(step_fn_);
        if (fn) fn();
    });
}

void SlidingLabel::place() {
    QWidget* p = parentWidget();
    if (p == nullptr) return;
    // The widget can grow to its hint here but not shrink, so switch_label calls adjustSize first.
    // The resize comes before top_of, which reads the widget's height.
    const QSize s = sizeHint().expandedTo(size());
    resize(s);
    int top = static_cast<int>((1 - center_y) * p->height() - s.height() / 2.0);
    if (auto* owner = dynamic_cast<ImageWithLabel*>(p)) top = owner->top_of(this);
    move(static_cast<int>(center_x * p->width() - s.width() / 2.0), top);
}

double SlidingLabel::off_left() const {
    QWidget* p = parentWidget();
    const double rel_width = p != nullptr && p->width() > 0 ? double(width()) / p->width() : 0;
    // For a label 100 wide in a parent 400 wide this is -1 + 0.125 = -0.875: the centre at -350,
    // the left edge at -400.
    return -1 + rel_width / 2;
}

void SlidingLabel::slide_to(double target, std::function<void()> then) {
    // Two running slides would both write center_x, so the earlier one is stopped first; slide_
    // turns null once that animation is deleted.
    if (slide_) slide_->stop();
    auto* a = new QVariantAnimation(this);
    a->setStartValue(center_x);
    a->setEndValue(target);
    a->setDuration(ImageWithLabel::slide_ms());
    QObject::connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        center_x = v.toDouble();
        place();
    });
    slide_ = a;
    a->start(QAbstractAnimation::DeleteWhenStopped);
    // The step timer runs `then`, not the animation's end, so it displaces a pending step, and a
    // schedule call straight after slide_to would displace it in turn.
    if (then) schedule(ImageWithLabel::slide_ms(), std::move(then));
}

void SlidingLabel::schedule(int ms, std::function<void()> fn) {
    step_fn_ = std::move(fn);
    step_.start(ms);
}

// ---- ImageAnimation ----

ImageAnimation::ImageAnimation(QWidget* parent, std::vector<std::string> pictures)
    : SlidingLabel(parent), images(std::move(pictures)) {
    setObjectName("image");
    center_x = 0.5;
    center_y = 0.48;
    const double side =
        (client::is_darwin() ? 30 : 32) * app_font_adjuster() * app_scaling_factor();
    setFixedSize(std::max(1, static_cast<int>(side)), std::max(1, static_cast<int>(side)));
    setScaledContents(true);
    // Both front() and the modulo in switch_image need a non-empty list.
    source = images.front();
    show_source();
}

namespace {

// The carousel's own picture for entry `index` where its file is missing:
// a blue tile with a chart, a report or people, in the look's colours.
QPixmap drawn_dashboard_picture(int index) {
    constexpr int kSide = 96;
    QPixmap pix(kSide, kSide);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(utils_ui::look::kBlue);
    p.drawRoundedRect(QRectF(0, 0, kSide, kSide), 22, 22);
    p.setBrush(utils_ui::look::kOnBlue);
    switch (index % 3) {
        case 0:  // dashboards: a bar chart
            p.drawRoundedRect(QRectF(22, 52, 12, 22), 3, 3);
            p.drawRoundedRect(QRectF(42, 34, 12, 40), 3, 3);
            p.drawRoundedRect(QRectF(62, 22, 12, 52), 3, 3);
            break;
        case 1:  // reports: a page with lines
            p.drawRoundedRect(QRectF(26, 18, 44, 60), 6, 6);
            p.setBrush(utils_ui::look::kBlue);
            for (int line = 0; line < 4; ++line) {
                p.drawRect(QRectF(34, 30 + line * 11, line == 3 ? 18 : 28, 4));
            }
            break;
        default:  // user management: two people
            p.drawEllipse(QRectF(24, 22, 20, 20));
            p.drawPie(QRectF(16, 46, 36, 36), 0, 180 * 16);
            p.drawEllipse(QRectF(54, 26, 18, 18));
            p.drawPie(QRectF(47, 48, 32, 32), 0, 180 * 16);
            break;
    }
    return pix;
}

}  // namespace

void ImageAnimation::show_source() {
    const QPixmap pix(QString::fromStdString(source));
    // A null pixmap means the file could not be loaded. The fallback is picked by current_index,
    // so that has to be set before this call.
    setPixmap(pix.isNull() ? drawn_dashboard_picture(current_index) : pix);
}

// Shows the next entry, slides it in and books the following step. The step time starts together
// with the slide, so at 3000 and 300 ms the picture rests for about 2700 ms.
void ImageAnimation::switch_image() {
    current_index = (current_index + 1) % static_cast<int>(images.size());
    source = images[current_index];
    show_source();
    center_x = 1;
    center_y = 0.48;
    place();
    slide_to(0.5);
    // Back at the first entry, the next step slides the picture out to the left before switching;
    // from the other entries it is replaced without an exit slide. At the default times a round
    // takes 3 * 3000 + 300 = 9300 ms.
    if (current_index == 0) {
        schedule(ImageWithLabel::step_ms(), [this] { animate_image(); });
    } else {
        schedule(ImageWithLabel::step_ms(), [this] { switch_image(); });
    }
}

void ImageAnimation::animate_image() {
    slide_to(off_left(), [this] { switch_image(); });
}

// ---- LabelAnimation ----

LabelAnimation::LabelAnimation(QWidget* parent, std::vector<std::string> text_list,
                               std::pair<double, double> pos, double size)
    : SlidingLabel(parent), texts(std::move(text_list)) {
    setAlignment(Qt::AlignCenter);
    utils_ui::look::set_role(this, utils_ui::look::Role::heading);
    set_font_size(size);
    center_x = pos.first;
    center_y = pos.second;
}

void LabelAnimation::set_font_size(double size) {
    font_size = size;
    if (size <= 0) return;
    QFont f = font();
    f.setPixelSize(std::max(1, static_cast<int>(size + 0.5)));
    setFont(f);
    adjustSize();
    place();
}

// Follows the steps of ImageAnimation::switch_image. `pos` travels in the callbacks, so later
// rounds enter from the same point.
void LabelAnimation::switch_label(std::pair<double, double> pos) {
    current_index = (current_index + 1) % static_cast<int>(texts.size());
    setText(QString::fromStdString(texts[current_index]));
    adjustSize();
    center_x = pos.first;
    center_y = pos.second;
    place();
    slide_to(0.5);
    if (current_index == 0) {
        schedule(ImageWithLabel::step_ms(), [this, pos] { animate_label(pos); });
    } else {
        schedule(ImageWithLabel::step_ms(), [this, pos] { switch_label(pos); });
    }
}

void LabelAnimation::animate_label(std::pair<double, double> pos) {
    slide_to(off_left(), [this, pos] { switch_label(pos); });
}

// ---- ImageWithLabel ----

void ImageWithLabel::set_timing(int step, int slide) {
    g_step_ms = step;
    g_slide_ms = slide;
}
int ImageWithLabel::step_ms() { return g_step_ms; }
int ImageWithLabel::slide_ms() { return g_slide_ms; }

ImageWithLabel::ImageWithLabel(QWidget* parent) : QWidget(parent) {
    setObjectName("ImageWithLabel");
    const double fa = app_font_adjuster();
    const double sf = app_scaling_factor();
    image = new ImageAnimation(
        this, {resource("uix/dashboard-icon1.png"), resource("uix/dashboard-icon2.png"),
               resource("uix/dashboard-icon3.png")});
    label = new LabelAnimation(this, {"DashBoards", "Reports", "User Management"}, {0.5, 0.38},
                               12 * fa * sf);
    label->setObjectName("label");
    label->setText("Dashboards");
    label->adjustSize();
    label1 = new LabelAnimation(this,
                                {"Overview of Enterprise storage, licenses and more",
                                 "Empower your insight with detailed user activity reports",
                                 "Effortlessly add, remove or modify user access"},
                                {0.5, 0.32}, 10 * fa * sf);
    label1->setObjectName("label1");
    label1->setText(QString::fromStdString(label1->texts.front()));
    label1->adjustSize();
    if (parent != nullptr && parent->window() != nullptr) {
        // The window found here stays the watched one, even if the carousel is later moved to
        // another.
        watched_window_ = parent->window();
        watched_window_->installEventFilter(this);
    }
}

int ImageWithLabel::top_of(const SlidingLabel* child) const {
    std::vector<const SlidingLabel*> parts = {image, label, label1};
    const auto nominal = [this](const SlidingLabel* part) {
        // center_y counts from the bottom: 0.4 in a height of 100 puts the centre 60 down, so a
        // part 20 high starts at 50.
        return (1 - part->center_y) * height() - part->height() / 2.0;
    };
    // While the constructor runs, a new LabelAnimation already calls place through set_font_size,
    // before its own pointer here is assigned.
    if (std::count(parts.begin(), parts.end(), nullptr) > 0)
        return static_cast<int>(nominal(child));
    // Top to bottom as their centres put them; each one just below the one
    // above where the carousel is too short for the three at their centres,
    // and the column moved up as far as needed to stay inside.
    std::stable_sort(parts.begin(), parts.end(), [](const SlidingLabel* a, const SlidingLabel* b) {
        return a->center_y > b->center_y;
    });
    const int gap = utils_ui::look::px(2);
    std::vector<int> tops;
    int next = std::numeric_limits<int>::min();
    for (const SlidingLabel* part : parts) {
        const int top = std::max(static_cast<int>(nominal(part)), next);
        tops.push_back(top);
        next = top + part->height() + gap;
    }
    // That column ends at 120, so it moves up 20, to 8, 58 and 80. The cap at the first top keeps
    // the shift from pushing the first part above the edge; a column that fits gives no positive
    // overflow and stays.
    const int overflow = std::min(tops.back() + parts.back()->height() - height(), tops.front());
    const auto at = std::find(parts.begin(), parts.end(), child) - parts.begin();
    return tops[at] - std::max(0, overflow);
}

void ImageWithLabel::switch_image() {
    image->switch_image();
    // The first step moves the lines from the constructor's 0.38 and 0.32 to 0.4 and 0.35. The
    // three timers run separately and keep together through equal list lengths and shared times.
    label->switch_label({1, 0.4});
    label1->switch_label({1, 0.35});
}

void ImageWithLabel::update_font_size() {
    const double fa = app_font_adjuster();
    // A logical DPI of 96 with a pixel ratio of 2 doubles the sizes: 24-pixel text at adjuster 1.
    const double dpi = logicalDpiX() * devicePixelRatioF();
    label->set_font_size(12 * fa * (dpi / 96));
    label1->set_font_size(12 * fa * (dpi / 96));
    const int side =
        std::max(1, static_cast<int>((client::is_darwin() ? 30 : 32) * fa * (dpi / 96)));
    image->setFixedSize(side, side);
    place_all();
}

// Each one's place depends on the sizes of the others.
void ImageWithLabel::place_all() {
    for (SlidingLabel* child :
         {static_cast<SlidingLabel*>(image), static_cast<SlidingLabel*>(label),
          static_cast<SlidingLabel*>(label1)}) {
        child->place();
    }
}

// Every window resize asks for its own recomputation on the next turn;
// the timers belong to this widget.
bool ImageWithLabel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_window_ && event->type() == QEvent::Resize) {
        // The filter sees the event before the window handles it; the zero timer waits until that
        // is over.
        QTimer::singleShot(0, this, [this] { update_font_size(); });
    }
    return QWidget::eventFilter(watched, event);
}

void ImageWithLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_all();
}

}  // namespace orvacloud::main
