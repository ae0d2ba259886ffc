// The dashboard carousel of the sign-in screen's enterprise mode: an icon
// and two text lines that change together every 3 s with a short slide.
// Every step is a timer owned by the widget it moves, so nothing runs
// after the carousel is gone.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

class QVariantAnimation;

namespace orvacloud::main {

// A child placed by the centre of its rectangle, as fractions of the
// parent's size; the horizontal centre slides.
class SlidingLabel : public QLabel {
public:
    explicit SlidingLabel(QWidget* parent);
    double center_x = 0.5;
    double center_y = 0.5;
    int current_index = 0;
    // Places the widget in its parent from the hints.
    void place();

protected:
    // Moves the horizontal centre to `target` over the slide time, then
    // runs `then` (when given).
    void slide_to(double target, std::function<void()> then = {});
    // Runs `fn` after `ms`, replacing any step still pending.
    void schedule(int ms, std::function<void()> fn);
    // The centre that puts the left edge one parent width left of the parent.
    double off_left() const;

private:
    QTimer step_;
    std::function<void()> step_fn_;
    QPointer<QVariantAnimation> slide_;
};

class ImageAnimation : public SlidingLabel {
public:
    ImageAnimation(QWidget* parent, std::vector<std::string> images);
    void switch_image();
    void animate_image();
    std::vector<std::string> images;
    std::string source;

private:
    void show_source();
};

class LabelAnimation : public SlidingLabel {
public:
    LabelAnimation(QWidget* parent, std::vector<std::string> texts, std::pair<double, double> pos,
                   double font_size);
    void switch_label(std::pair<double, double> pos);
    void animate_label(std::pair<double, double> pos);
    std::vector<std::string> texts;
    void set_font_size(double size);
    double font_size = 0;
};

class ImageWithLabel : public QWidget {
public:
    explicit ImageWithLabel(QWidget* parent = nullptr);
    // One step of the whole carousel; the owner calls it once to start.
    void switch_image();
    // Recomputes the font and icon sizes from the window's DPI.
    void update_font_size();
    // Where `child` goes from the top: at its vertical centre, unless that
    // would put it over another of the three.
    int top_of(const SlidingLabel* child) const;

    ImageAnimation* image = nullptr;
    LabelAnimation* label = nullptr;
    LabelAnimation* label1 = nullptr;

    // Step and slide times in milliseconds (tests shorten them).
    static void set_timing(int step_ms, int slide_ms);
    static int step_ms();
    static int slide_ms();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void place_all();
    QPointer<QWidget> watched_window_;
};

}  // namespace orvacloud::main
