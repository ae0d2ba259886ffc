// The pictures of the onboarding pages: a drawn scene on a soft blue panel
// that fills the room it is given, at any size (no image files).
#pragma once

#include <QWidget>

class QBoxLayout;

namespace orvacloud::utils_ui {

class Illustration : public QWidget {
public:
    enum class Scene {
        location,  // a folder with the cloud on it and a location pin
        sync,      // the cloud between two turning arrows
        share,     // people joined to a file
        ready,     // a computer with a tick
    };
    explicit Illustration(Scene scene, QWidget* parent = nullptr);
    Scene scene() const { return scene_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Scene scene_;
};

// Lays the picture beside the words while `page` is wider than it is
// high, and above them on a narrow page: `layout` turns with every resize.
void side_by_side_when_wide(QWidget* page, QBoxLayout* layout);

}  // namespace orvacloud::utils_ui
