// The one-time-password boxes and the resend countdown of the password
// screen.  Both act on the screen that holds them through the ids of its
// widgets: error_label, otp_1 .. otp_6, resend_otp_btn.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <string>

class QVariantAnimation;

namespace orvacloud::main {

// The nearest enclosing screen of `w` (else its window): where the
// widgets of a screen look up their neighbours by id.
QWidget* owning_screen(QWidget* w);

// One digit of the password.  Typing a digit moves the focus on, backspace
// in an empty box empties and focuses the box before; a paste longer than
// one character is refused whole, and anything but a digit is dropped.
// Every key and insertion empties the screen's error_label.
class NumericInput : public QLineEdit {
public:
    explicit NumericInput(QWidget* parent = nullptr);
    // Inserts `string` at the cursor when the result fits `max_chars` and
    // is made of digits only, then moves the focus past the full boxes.
    void insert_text(const QString& string);

    int max_chars = 1;
    double font_adjuster = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QLineEdit* box(int i) const;
    void clear_error_label() const;
};

// The 30-second wait before a new password may be asked for: the resend
// button is hidden and disabled while it runs, the ring drawn from
// `angle` (0 to 359, 12 degrees a second).  A second start restarts it.
class CountDownLbl : public QLabel {
public:
    explicit CountDownLbl(QWidget* parent = nullptr);
    void start();
    // End of the count (the animation's completion).
    void finish();
    // Ends a running count at once, as its completion would (the screen is
    // left: a hidden ring must not keep the animation clock running).
    void stop();

    int startCount = 30;
    double angle = 0;
    double ring_opacity = 0;
    // The running count; owned by the label, so nothing fires after it.
    QPointer<QVariantAnimation> anim;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* resend_button() const;
    // Drops the running count without its completion step.
    void cancel();
};

}  // namespace orvacloud::main
