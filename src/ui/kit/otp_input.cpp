/*
 * Runs the one-time-password boxes and the ring that counts down to the next resend. Keys, pastes
 * and input-method text for a box all end in insert_text, which checks them and then moves the
 * focus along the row. The boxes hold no pointers to one another: they find each other, the error
 * label and the resend button by object name in the enclosing screen, so those names must stay in
 * step with the screen. The countdown is driven by one animation at a time, whose values feed the
 * painted arc and whose end gives the resend button back.
 */
#include "ui/kit/otp_input.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVariantAnimation>

#include "ui/kit/look.h"
#include "ui/kit/text_inputs.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/host.h"
#include "ui/shell/screen.h"

namespace orvacloud::main {

QWidget* owning_screen(QWidget* w) {
    for (QWidget* p = w; p != nullptr; p = p->parentWidget()) {
        if (dynamic_cast<root::Screen*>(p) != nullptr) return p;
    }
    return w != nullptr ? w->window() : nullptr;
}

namespace {

// Accepts ASCII digits only, not those of other scripts. An empty string passes, so insert_text
// tests for that itself.
bool all_digits(const QString& s) {
    for (QChar c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

QWidget* screen_widget(QWidget* self, const QString& id) {
    QWidget* screen = owning_screen(self);
    return screen != nullptr ? screen->findChild<QWidget*>(id) : nullptr;
}

}  // namespace

// ---- NumericInput ----

NumericInput::NumericInput(QWidget* parent) : QLineEdit(parent) {
    font_adjuster = utils_ui::display_font_adjuster();
    setAlignment(Qt::AlignCenter);
    setContextMenuPolicy(Qt::NoContextMenu);  // pastes go through insert_text
    setAcceptDrops(false);
    {
        const double size = 16 * root::host().font_adjuster * root::host().scaling_factor;
        // A pixel size must be above zero, so a scale of zero or less keeps the default font.
        // Otherwise the size is rounded: 16 * 1 * 1.25 gives 20.
        if (size > 0) {
            QFont f = font();
            f.setPixelSize(std::max(1, static_cast<int>(size + 0.5)));
            setFont(f);
        }
    }
    utils_ui::look::set_role(this, utils_ui::look::Role::digit);
}

QLineEdit* NumericInput::box(int i) const {
    return qobject_cast<QLineEdit*>(
        screen_widget(const_cast<NumericInput*>(this), QString("otp_%1").arg(i)));
}

void NumericInput::clear_error_label() const {
    utils_ui::set_widget_attribute(screen_widget(const_cast<NumericInput*>(this), "error_label"),
                                   "text", "");
}

void NumericInput::insert_text(const QString& string) {
    clear_error_label();
    // The error label is already cleared by now, so refused input clears it too. The text is taken
    // whole or not at all: with max_chars 1, pasting "12" into an empty box inserts nothing.
    if (max_chars <= 0 || text().size() + string.size() > max_chars) return;
    if (string.isEmpty() || !all_digits(string)) return;
    insert(string);
    // Each full box hands the focus to the next, and the last hand-over wins: with boxes 1 to 3
    // full the focus ends in box 4. The loop stops at 5 because box 6 has no successor.
    for (int i = 1; i <= 5; ++i) {
        QLineEdit* full = box(i);
        QLineEdit* next = box(i + 1);
        if (full != nullptr && next != nullptr && full->text().size() == max_chars) {
            full->clearFocus();
            next->setFocus(Qt::OtherFocusReason);
        }
    }
}

void NumericInput::keyPressEvent(QKeyEvent* event) {
    clear_error_label();
    if (event->matches(QKeySequence::Paste)) {
        insert_text(QGuiApplication::clipboard()->text());
        return;
    }
    if (event->key() == Qt::Key_Backspace) {
        // Counting upwards matters: the focus moves to a box the loop has already passed, so one
        // Backspace steps back by one box only. Counting down would meet the newly emptied box and
        // go on to the first. Box 1 has none before it and stands in for itself.
        for (int i = 1; i <= 6; ++i) {
            QLineEdit* b = box(i);
            if (b != nullptr && b->hasFocus() && b->text().isEmpty()) {
                QLineEdit* before = box(i > 1 ? i - 1 : 1);
                before->clear();
                before->setFocus(Qt::OtherFocusReason);
            }
        }
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (const QString typed = typed_text(event); !typed.isEmpty()) {
        insert_text(typed);
        return;
    }
    QLineEdit::keyPressEvent(event);
}

// Committed text gets the same checks as typed keys. The base class is not called, as it would
// insert the text unchecked.
void NumericInput::inputMethodEvent(QInputMethodEvent* event) {
    const QString commit = event->commitString();
    if (!commit.isEmpty()) insert_text(commit);
    event->accept();
}

// A box holds one digit: the cursor stays after it, wherever the click
// lands, so that Backspace takes the digit away.
void NumericInput::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    setCursorPosition(text().size());
}

// QLineEdit selects its text when the focus arrives by Tab; setting the cursor afterwards drops
// that selection and leaves the cursor behind the digit.
void NumericInput::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    setCursorPosition(text().size());
}

// ---- CountDownLbl ----

CountDownLbl::CountDownLbl(QWidget* parent) : QLabel(parent) {}

QWidget* CountDownLbl::resend_button() const {
    return screen_widget(const_cast<CountDownLbl*>(this), "resend_otp_btn");
}

// Signals are cut before the stop so that finish() can't run from here; start() relies on this
// when it replaces a running count. deleteLater allows a call from within one of the animation's
// own signals.
void CountDownLbl::cancel() {
    if (!anim) return;
    QObject::disconnect(anim, nullptr, this, nullptr);
    anim->stop();
    anim->deleteLater();
    anim = nullptr;
}

void CountDownLbl::stop() {
    if (!anim) return;
    cancel();
    finish();
}

void CountDownLbl::start() {
    startCount = 30;
    angle = 0;
    cancel();
    auto* a = new QVariantAnimation(this);
    a->setStartValue(0.0);
    // 12 * 30 - 1 = 359 degrees, one short of a full circle.
    a->setEndValue(12.0 * startCount - 1);
    a->setDuration(startCount * 1000);
    a->setEasingCurve(QEasingCurve::Linear);
    QObject::connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle = v.toDouble();
        update();
    });
    QObject::connect(a, &QVariantAnimation::finished, this, [this] { finish(); });
    anim = a;
    a->start();
    utils_ui::set_widget_attribute(resend_button(), "disabled", true);
    utils_ui::set_widget_attribute(resend_button(), "opacity", 0.0);
    ring_opacity = 1.0;
    update();
}

void CountDownLbl::finish() {
    setText("");
    ring_opacity = 0.0;
    update();
    utils_ui::set_widget_attribute(resend_button(), "opacity", 1.0);
    utils_ui::set_widget_attribute(resend_button(), "disabled", false);
}

// The arc starts at 12 o'clock, and the negative span makes it grow clockwise: at angle 90 it
// reaches 3 o'clock, about 7.5 seconds into the count.
void CountDownLbl::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (ring_opacity <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(ring_opacity);
    p.setPen(QPen(utils_ui::look::kBlue, 2));
    // The 4 pixels keep the pen's width inside the label. In a label of 100 by 40 the side is 36
    // and the ring starts at 32, 2.
    const int side = std::min(width(), height()) - 4;
    const QRectF ring((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    // Qt angles are sixteenths of a degree, counter-clockwise from 3 o'clock.
    p.drawArc(ring, 90 * 16, static_cast<int>(-angle * 16));
}

}  // namespace orvacloud::main
