/*
 * Shows a sign-in code and polls the service until sign-in details arrive or the code is given up.
 * Entering draws the code and starts the poll; login_via_qrmark then waits, asks once in the
 * background and either calls itself again, gives up through time_out or passes the details to the
 * host. Timers and answers carry the generation_ they started with, and start_poll raises it, so
 * those of an older poll stop by themselves. show_code must run before start_poll, which reads the
 * stored code.
 */
#include "ui/screens/qr_mark/qr_mark_screen.h"

#include <qrencode.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <memory>
#include <optional>

#include "client/sign_in_steps.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/sign_in_step.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/qr_mark/ids.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

// The code is given up after this long.
constexpr qint64 kQrLifetimeMs = 59 * 1000;

}  // namespace

QImage qr_code_image(const std::string& text, int box, int border) {
    if (text.empty()) return {};
    // Version 1 is only the minimum: the library picks a larger symbol for longer text. The result
    // belongs to the caller, hence QRcode_free as deleter, and is null when the text cannot be
    // encoded.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString8bit(text.c_str(), 1, QR_ECLEVEL_L), QRcode_free);
    if (!code) return {};
    const int modules = code->width;
    // The border is counted in modules on both sides: 21 modules with a border of 2 and a box of 4
    // give (21 + 4) * 4 = 100 pixels.
    const int size = (modules + 2 * border) * box;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(utils_ui::look::kQrLight);
    QPainter painter(&image);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Only the lowest bit of a module's byte tells dark from light; the others must be
            // masked off.
            if (code->data[y * modules + x] & 1) {
                painter.fillRect((x + border) * box, (y + border) * box, box, box,
                                 utils_ui::look::kQrDark);
            }
        }
    }
    return image;
}

QRWindow::QRWindow() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(utils_ui::look::px(32), utils_ui::look::px(16),
                              utils_ui::look::px(32), utils_ui::look::px(24));
    outer->setSpacing(utils_ui::look::px(10));

    auto* top = new QHBoxLayout();
    auto* back = new QPushButton(QString::fromUtf8("\xE2\x80\xB9 Back"), this);
    back->setObjectName(qr_ids::back_btn);
    utils_ui::style_secondary(back);
    QObject::connect(back, &QPushButton::clicked, this, [this] { back_to_previous(); });
    top->addWidget(back);
    top->addStretch(1);
    auto* quit = new QPushButton("Quit", this);
    quit->setObjectName(qr_ids::qr_exit_btn);
    utils_ui::style_secondary(quit);
    QObject::connect(quit, &QPushButton::clicked, this, [this] { qr_mark_exit(); });
    top->addWidget(quit);
    outer->addLayout(top);
    outer->addStretch(1);

    auto* title = new QLabel("Sign in with a QR code", this);
    title->setObjectName(qr_ids::qr_title);
    title->setAlignment(Qt::AlignCenter);
    utils_ui::style_title(title);
    outer->addWidget(title);
    auto* text = new QLabel(
        "Open OrvaCloud on your phone and scan this code to sign in on this computer.", this);
    text->setObjectName(qr_ids::qr_text);
    text->setAlignment(Qt::AlignCenter);
    utils_ui::style_text(text);
    outer->addWidget(text);

    qr_img_ = new QLabel(this);
    qr_img_->setObjectName(qr_ids::qr_img);
    qr_img_->setAlignment(Qt::AlignCenter);
    // The minimum size holds the place open when there is no code to draw.
    qr_img_->setMinimumSize(200, 200);
    outer->addWidget(qr_img_, 0, Qt::AlignCenter);

    reload_sym_ = new QPushButton("The code has expired. Show a new code", this);
    reload_sym_->setObjectName(qr_ids::reload_sym);
    utils_ui::style_secondary(reload_sym_);
    reload_sym_->setVisible(false);
    QObject::connect(reload_sym_, &QPushButton::clicked, this, [this] { re_generate_qr_mark(); });
    outer->addWidget(reload_sym_, 0, Qt::AlignCenter);
    outer->addStretch(2);
}

QRWindow::~QRWindow() = default;

void QRWindow::show_code(const std::string& qr_unique) {
    // Stored even if no image can be made, because the poll asks with this text and not with the
    // picture.
    qr_unique_ = qr_unique;
    const QImage image = qr_code_image(qr_unique);
    if (image.isNull()) {
        qr_img_->clear();
    } else {
        // Scaling without smoothing keeps the module edges hard, which helps a phone to read the
        // code.
        qr_img_->setPixmap(QPixmap::fromImage(image).scaled(220, 220, Qt::KeepAspectRatio,
                                                            Qt::FastTransformation));
    }
    // Undoes the dimming that time_out applied to the previous code.
    utils_ui::set_widget_attribute(qr_img_, "opacity", 1);
    reload_sym_->setVisible(false);
}

void QRWindow::on_pre_enter() {
    font_adjuster = utils_ui::size_main_window_for(qr_ids::kScreen);
    end_poll();
    // With the flag down, re_generate_qr_mark does nothing until this visit's code has been given
    // up.
    qr_timed_out_ = false;
}

void QRWindow::on_enter() {
    // Without "qr_unique" the text is empty, no code is drawn, and start_poll goes straight to the
    // expired state with its reload button.
    show_code(args().value("qr_unique", std::string()));
    start_poll();
}

void QRWindow::on_leave() { end_poll(); }

void QRWindow::back_to_previous() {
    // The poll ends first, so an answer still on its way cannot sign anyone in after the user has
    // gone back.
    end_poll();
    if (auto* manager = root::running_root()) manager->push("login");
}

void QRWindow::qr_mark_exit() {
    end_poll();
    root::exit_app();
}

void QRWindow::re_generate_qr_mark() {
    if (!qr_timed_out_) return;
    run_with_loader<std::string>(
        this, [] { return client::new_qr_code(); },
        [this](client::Result<std::string> code) {
            if (!code) {
                // No new code: the old one stays given up, and nothing polls.
                reload_sym_->setText(QString::fromStdString(code.error() + ". Try again"));
                return;
            }
            qr_timed_out_ = false;
            // An earlier failed try may have replaced this caption with its error text.
            reload_sym_->setText("The code has expired. Show a new code");
            show_code(*code);
            start_poll();
        });
}

void QRWindow::start_poll() {
    const int generation = ++generation_;
    failures_ = 0;
    // The code's lifetime is measured from here, so the delay before the first call counts towards
    // it.
    started_.start();
    if (qr_unique_.empty()) {
        // Nothing to ask about: the code is given up at once.
        time_out(generation);
        return;
    }
    logger::logger().info("login_via_qrmark");
    QTimer::singleShot(first_call_ms, this, [this, generation] { login_via_qrmark(generation); });
}

void QRWindow::login_via_qrmark(int generation) {
    if (generation != generation_) return;
    const auto settings = client::qr_poll_settings();
    // The limits are checked between calls only, so a round that begins at 58 seconds still waits
    // and asks once more. Without max_failures, time alone ends the poll.
    if (started_.elapsed() >= kQrLifetimeMs ||
        (settings.max_failures && failures_ >= *settings.max_failures)) {
        time_out(generation);
        return;
    }
    const int wait_ms = static_cast<int>(std::lround(settings.interval_seconds * 1000));
    QTimer::singleShot(wait_ms, this, [this, generation] {
        // The poll may have ended during the wait, so the number is checked again before asking.
        if (generation != generation_) return;
        const std::string id = qr_unique_;
        run_in_background<std::optional<Json>>(
            this,
            [id]() -> std::optional<Json> {
                auto answer = client::qr_sign_in_once(id);
                // Every kind of error becomes an empty answer, which counts as one failure and
                // leads to another round.
                if (!answer) return std::nullopt;
                return *answer;
            },
            [this, generation](std::optional<Json> details) {
                // An answer for a poll that was ended signs nobody in.
                if (generation != generation_) return;
                if (!details) {
                    ++failures_;
                    login_via_qrmark(generation);
                    return;
                }
                end_poll();
                // Signing in waits for the next turn of the event loop, so this answer's handler
                // has returned before the host reacts. The details are moved along because the
                // local value ends here.
                QTimer::singleShot(0, this, [details = std::move(*details)] {
                    if (auto done = root::host().login_success) done(details);
                });
            });
    });
}

void QRWindow::time_out(int generation) {
    if (generation != generation_) return;
    end_poll();
    // This flag is what allows the reload button to fetch a new code.
    qr_timed_out_ = true;
    logger::logger().info("QR Code login failed");
    utils_ui::set_widget_attribute(qr_img_, "opacity", 0.2);
    reload_sym_->setVisible(true);
}

}  // namespace orvacloud::main
