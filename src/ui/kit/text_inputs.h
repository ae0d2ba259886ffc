// Text inputs of the layouts: the sign-in id field, an input that can
// always be shortened when full, and the container that carries the
// display's font scale.
#pragma once

#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <optional>

namespace orvacloud::main {

// The text a key press types, or nothing when the key edits, moves or is a
// shortcut (with Ctrl, Alt or Meta held).
QString typed_text(const QKeyEvent* event);

// The sign-in id (a phone number or an e-mail address): at most 30
// characters, an insertion that would overflow is refused whole; the hint
// follows the sign-in mode while the field is empty and unfocused.
class MyTextInput : public QLineEdit {
public:
    explicit MyTextInput(QWidget* parent = nullptr);
    // Inserts `string` at the cursor unless the text would exceed max_chars.
    void insert_text(const QString& string);
    // The focus change: the hint for the screen and the sign-in mode while
    // the field is empty, none while it holds text.
    void on_focus(bool value);
    // Keeps the end of a text wider than the field in view.
    void update_padding();

    double font_adjuster = 0;
    int max_chars = 30;
    std::optional<int> text_width;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// An input that becomes read-only when its text reaches `limit` (0: no
// limit); releasing backspace while read-only makes it editable again and
// deletes one character.
class LimitInput : public QLineEdit {
public:
    explicit LimitInput(QWidget* parent = nullptr);
    int limit = 0;

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
};

// A vertical box that carries the display's font scale.
class RootWidget : public QWidget {
public:
    explicit RootWidget(QWidget* parent = nullptr);
    double font_adjuster = 0;
};

}  // namespace orvacloud::main
