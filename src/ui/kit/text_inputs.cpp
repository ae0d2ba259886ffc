/*
 * Provides the text fields of the sign-in screens and a plain container widget. MyTextInput routes
 * typed keys, pastes and input-method commits through insert_text so that one length check covers
 * them, and it picks its hint anew whenever the focus changes. LimitInput works differently: it
 * lets the text grow to its limit, then locks itself until Backspace is released. typed_text is
 * the shared test for which key presses count as text.
 */
#include "ui/kit/text_inputs.h"

#include <QClipboard>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

const char* kPersonalHint = "Orva Number or Verified Email";
const char* kEnterpriseHint = "Registered Enterprise Email";

}  // namespace

// ---- MyTextInput ----

MyTextInput::MyTextInput(QWidget* parent) : QLineEdit(parent) {
    font_adjuster = utils_ui::display_font_adjuster();
    setPlaceholderText(kPersonalHint);
    setContextMenuPolicy(Qt::NoContextMenu);  // pastes go through insert_text
    setAcceptDrops(false);
    if (font_adjuster > 0) {
        QFont f = font();
        f.setPixelSize(std::max(1, static_cast<int>(14 * font_adjuster + 0.5)));
        setFont(f);
    }
    utils_ui::look::set_role(this, utils_ui::look::Role::hero_input);
    QObject::connect(this, &QLineEdit::textChanged, this, [this] { update_padding(); });
}

// Text that doesn't fit is refused whole, never cut. Only user input passes here; a setText from
// code is not held to max_chars.
void MyTextInput::insert_text(const QString& string) {
    if (text().size() + string.size() > max_chars) return;
    insert(string);
}

// Returns an empty string for keys that carry no printable text, such as Backspace, and for
// combinations with Ctrl, Alt or Meta. Callers pass those on to QLineEdit, which keeps its editing
// keys and shortcuts working. Shift is not excluded, so capitals count as text.
QString typed_text(const QKeyEvent* event) {
    const QString typed = event->text();
    if (typed.isEmpty() || !typed.at(0).isPrint() ||
        (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        return {};
    }
    return typed;
}

void MyTextInput::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        insert_text(QGuiApplication::clipboard()->text());
        return;
    }
    if (const QString typed = typed_text(event); !typed.isEmpty()) {
        insert_text(typed);
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void MyTextInput::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) insert_text(event->commitString());
    event->accept();
}

void MyTextInput::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    on_focus(true);
}

void MyTextInput::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    on_focus(false);
}

// Gaining and losing the focus are treated alike, so the argument is unused. The hint depends on
// the text, the current screen and that screen's enterprise_mode property, read afresh each time;
// away from the login screen it is emptied.
void MyTextInput::on_focus(bool) {
    // The hint stays while the field is empty, focused or not: the sign-in
    // screen puts the focus here at once, and an empty dark box says
    // nothing of what to type.
    if (!text().isEmpty()) {
        setPlaceholderText("");
        return;
    }
    root::Root* root = running_root();
    if (root != nullptr && root->current() == "login") {
        root::Screen* login = root->get_screen("login");
        const bool enterprise = login != nullptr && login->property("enterprise_mode").toBool();
        setPlaceholderText(enterprise ? kEnterpriseHint : kPersonalHint);
    } else {
        setPlaceholderText("");
    }
}

void MyTextInput::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    // Qt leaves the hint out of a focused field whose text is centred (the
    // cursor stands where the hint would start); it is drawn here instead.
    if (!text().isEmpty() || placeholderText().isEmpty() || !hasFocus() ||
        !(alignment() & Qt::AlignHCenter)) {
        return;
    }
    QStyleOptionFrame option;
    initStyleOption(&option);
    // The style's contents rectangle less the text margins, so the centred hint stays within the
    // area left for text and is elided when too long.
    const QRect box = style()
                          ->subElementRect(QStyle::SE_LineEditContents, &option, this)
                          .marginsRemoved(textMargins());
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(box, Qt::AlignCenter,
                     fontMetrics().elidedText(placeholderText(), Qt::ElideRight, box.width()));
}

void MyTextInput::update_padding() {
    text_width = fontMetrics().horizontalAdvance(text());
    // Text wider than the field, say 320 pixels in 300, scrolls to its end. Moving the cursor
    // doesn't emit textChanged, so this can't call itself again.
    if (*text_width > width()) setCursorPosition(static_cast<int>(text().size()));
}

// ---- LimitInput ----

LimitInput::LimitInput(QWidget* parent) : QLineEdit(parent) {
    // A limit of zero or less never locks. The check runs after the change, so a paste that goes
    // past the limit is kept whole and locks the field.
    QObject::connect(this, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (limit > 0 && t.size() >= limit) setReadOnly(true);
    });
}

// Takes the place of the standard key release.
void LimitInput::keyReleaseEvent(QKeyEvent* event) {
    if (isReadOnly() && event->key() == Qt::Key_Backspace) {
        // The read-only field ignored the key press, so the deletion happens here: with a limit of
        // 4, this leaves three characters. Unlocking has to come first, because backspace() emits
        // textChanged, and a text still at or over the limit must be able to lock the field again.
        setReadOnly(false);
        backspace();
    }
}

// ---- RootWidget ----

RootWidget::RootWidget(QWidget* parent) : QWidget(parent) {
    // Given a parent, the layout installs itself on the widget, which then owns it; it is reached
    // through layout().
    new QVBoxLayout(this);
    font_adjuster = utils_ui::display_font_adjuster();
}

}  // namespace orvacloud::main
