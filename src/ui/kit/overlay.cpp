#include "ui/kit/overlay.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QVariant>
#include <QWheelEvent>
#include <QWidget>
#include <vector>

#include "ui/kit/look.h"

namespace orvacloud::utils_ui {

namespace {

constexpr const char* kEmbedded = "overlay";

// Dims the window under an open dialog and takes the pointer's presses,
// so nothing on the page answers while the dialog is open.
class Veil : public QWidget {
public:
    explicit Veil(QWidget* window) : QWidget(window) {
        setObjectName("popup_veil");
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The page's ink, faint: the page stays readable under it.
        QColor veil = look::kInk;
        veil.setAlpha(96);
        painter.fillRect(rect(), veil);
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }
};

// The first widget of `dialog` that takes the focus by a Tab, else the
// dialog itself.
QWidget* first_focusable(QDialog* dialog) {
    for (QWidget* w = dialog->nextInFocusChain(); w != nullptr && w != dialog;
         w = w->nextInFocusChain()) {
        if (dialog->isAncestorOf(w) && w->isVisibleTo(dialog) && w->isEnabled() &&
            (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
            return w;
        }
    }
    return dialog;
}

void focus_inside(QDialog* dialog) {
    QWidget* target = dialog->focusWidget();
    if (target == nullptr || (target != dialog && !dialog->isAncestorOf(target)) ||
        !target->isVisible() || !target->isEnabled()) {
        target = first_focusable(dialog);
    }
    if (!target->hasFocus()) target->setFocus(Qt::ActiveWindowFocusReason);
}

// The keyboard of a window goes to its topmost open dialog: keys meant for
// the page are dropped and the focus goes back into the dialog.
class Embedding;

class KeyGuard : public QObject {
public:
    using QObject::QObject;
    void opened(QDialog* dialog) {
        closed(dialog);
        open_.emplace_back(dialog);
    }
    void closed(QDialog* dialog) {
        std::erase_if(open_,
                      [dialog](const QPointer<QDialog>& d) { return d.isNull() || d == dialog; });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QDialog* topmost(QWidget* window) const {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            QDialog* d = it->data();
            if (d != nullptr && d->isVisible() && d->window() == window) return d;
        }
        return nullptr;
    }
    std::vector<QPointer<QDialog>> open_;
};

QPointer<KeyGuard>& the_guard() {
    static QPointer<KeyGuard> guard;
    return guard;
}

// The application's guard, made with the first dialog that opens.
KeyGuard* key_guard() {
    auto& guard = the_guard();
    if (!guard && qApp != nullptr) {
        guard = new KeyGuard(qApp);
        qApp->installEventFilter(guard);
    }
    return guard;
}

// What a dialog part of a window needs: its veil shown, raised and sized
// with it, the focus moved in while it shows and given back after.
class Embedding : public QObject {
public:
    Embedding(QDialog* dialog, QWidget* window, bool cover)
        : QObject(dialog), dialog_(dialog), window_(window), cover_(cover) {
        setObjectName("overlay_embedding");
        veil_ = new Veil(window);
        QPointer<QWidget> veil = veil_;
        QObject::connect(dialog, &QObject::destroyed, window, [veil] { delete veil.data(); });
        dialog->installEventFilter(this);
        window->installEventFilter(this);
    }
    ~Embedding() override {
        if (auto* guard = the_guard().data(); guard != nullptr && dialog_) guard->closed(dialog_);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == dialog_.data()) {
            if (event->type() == QEvent::Show) opened();
            if (event->type() == QEvent::Hide) closed();
        } else if (watched == window_.data() && event->type() == QEvent::Resize && dialog_ &&
                   dialog_->isVisible()) {
            place();
        }
        return false;
    }

private:
    void place() {
        if (veil_) veil_->setGeometry(window_->rect());
        if (cover_) {
            dialog_->setGeometry(window_->rect());
        } else {
            centre_in_window(dialog_, dialog_->size());
        }
    }
    void opened() {
        before_ = window_->focusWidget();
        place();
        if (veil_) {
            veil_->show();
            veil_->raise();
        }
        dialog_->raise();
        if (auto* guard = key_guard()) guard->opened(dialog_);
        focus_inside(dialog_);
    }
    void closed() {
        if (veil_) veil_->hide();
        if (auto* guard = the_guard().data()) guard->closed(dialog_);
        // The page's focus back where it was (or where the page put it
        // meanwhile), also after Qt moved it on from the hidden dialog;
        // where the page sets it after the close, it stays.
        QPointer<QWidget> before = before_;
        QPointer<QDialog> dialog = dialog_;
        QPointer<QWidget> window = window_;
        auto give_back = [before, dialog, window] {
            if (!before || !before->isVisible() || !before->isEnabled()) return;
            if (dialog && dialog->isVisible()) return;
            QWidget* now = window ? window->focusWidget() : nullptr;
            if (now == nullptr || now == dialog || (dialog && dialog->isAncestorOf(now)) ||
                !now->isVisible()) {
                before->setFocus(Qt::OtherFocusReason);
            }
        };
        give_back();
        QTimer::singleShot(0, window_, give_back);
    }

public:
    // The page put its focus on `widget` while the dialog was open: it
    // gets it once the dialog closes.
    void page_focused(QWidget* widget) { before_ = widget; }

private:
    QPointer<QDialog> dialog_;
    QPointer<QWidget> window_;
    QPointer<QWidget> veil_;
    QPointer<QWidget> before_;
    bool cover_ = false;
};

bool KeyGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::FocusIn:
            break;
        default:
            return false;
    }
    if (open_.empty() || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    QDialog* top = topmost(widget->window());
    if (top == nullptr || top == widget || top->isAncestorOf(widget)) return false;
    if (event->type() == QEvent::FocusIn) {
        // Only an Embedding carries that name.
        if (auto* embedding =
                top->findChild<QObject*>("overlay_embedding", Qt::FindDirectChildrenOnly)) {
            static_cast<Embedding*>(embedding)->page_focused(widget);
        }
        QPointer<QDialog> guarded = top;
        QTimer::singleShot(0, top, [guarded] {
            if (guarded && guarded->isVisible()) focus_inside(guarded);
        });
        return false;
    }
    focus_inside(top);
    return true;
}

}  // namespace

bool embedded(const QWidget* dialog) {
    return dialog != nullptr && dialog->property(kEmbedded).toBool();
}

bool embed_in_window(QDialog* dialog, bool cover) {
    if (dialog == nullptr) return false;
    if (embedded(dialog)) return true;
    QWidget* owner = dialog->parentWidget();
    QWidget* window = owner != nullptr ? owner->window() : nullptr;
    if (window == nullptr || !window->isVisible()) return false;
    const bool was_visible = dialog->isVisible();
    // A child of the window, drawn with it; a sub-window keeps Tab inside.
    const Qt::WindowFlags keep = dialog->windowFlags() & Qt::FramelessWindowHint;
    dialog->setParent(window, Qt::SubWindow | keep);
    dialog->setProperty(kEmbedded, true);
    // The look's rules for a dialog inside a window (a border of its own).
    dialog->style()->unpolish(dialog);
    dialog->style()->polish(dialog);
    new Embedding(dialog, window, cover);
    if (was_visible) dialog->show();
    return true;
}

void centre_in_window(QWidget* dialog, QSize size) {
    QWidget* over = dialog->parentWidget();
    if (over == nullptr || !embedded(dialog)) {
        dialog->resize(size);
        return;
    }
    size = size.boundedTo(over->size());
    dialog->resize(size);
    dialog->move((over->width() - size.width()) / 2, (over->height() - size.height()) / 2);
}

}  // namespace orvacloud::utils_ui
