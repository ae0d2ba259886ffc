// The QR sign-in screen (qrmark): shows the code of {"qr_unique": id}, the
// args the sign-in screen enters it with, drawn in memory, and asks the
// service every few seconds whether a phone has scanned and approved it.
// The code is given up after 59 s or the configured number of failed
// calls; the user may then load a new one.
//
// Every poll carries the visit it belongs to: leaving the screen, a new
// visit and a new code end it, and its answers are dropped, so a poll of
// an earlier visit never signs anybody in.  Service calls run off the UI
// thread; widgets change on the UI thread only.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <string>

#include "base/json.h"
#include "ui/shell/screen.h"

class QLabel;
class QPushButton;

namespace orvacloud::main {

// The QR code of `text` as an image: modules of `box` pixels, a quiet zone
// of `border` modules, black on white.  A null image when it cannot be
// encoded.
QImage qr_code_image(const std::string& text, int box = 5, int border = 2);

class QRWindow : public root::Screen {
public:
    QRWindow();
    ~QRWindow() override;

    void on_pre_enter() override;
    void on_enter() override;
    void on_leave() override;

    void back_to_previous();
    void qr_mark_exit();
    // A new code after the shown one was given up (nothing otherwise).
    void re_generate_qr_mark();

    bool qr_timed_out() const { return qr_timed_out_; }
    // The code shown (its id), empty when none.
    const std::string& qr_unique() const { return qr_unique_; }
    // Milliseconds before the first call of a poll (1000; tests shorten it).
    int first_call_ms = 1000;
    double font_adjuster = 0;

private:
    void show_code(const std::string& qr_unique);
    void start_poll();
    void login_via_qrmark(int generation);
    void time_out(int generation);
    // Ends the running poll (its answers are dropped from here on).
    void end_poll() { ++generation_; }

    QLabel* qr_img_;
    QPushButton* reload_sym_;
    std::string qr_unique_;
    bool qr_timed_out_ = false;
    int generation_ = 0;
    int failures_ = 0;
    QElapsedTimer started_;
};

}  // namespace orvacloud::main
