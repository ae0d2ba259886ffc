// Watching display changes: the Qt screen signals (a monitor added or
// removed, the primary display changed or resized) give the primary
// display's new size in pixels, once per event.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QScreen;

namespace orvacloud::main {

class OrvaCloud;

class DisplayChangeMonitor : public QObject {
public:
    DisplayChangeMonitor(QObject* parent, std::function<void(int, int)> callback);

private:
    void watch(QScreen* screen);
    void changed();
    std::function<void(int, int)> callback_;
    QPointer<QScreen> watched_;
};

// "Screen resolution changed" / "Optimizing display..." on the message screen.
void res_change_screen(OrvaCloud* app);

}  // namespace orvacloud::main
