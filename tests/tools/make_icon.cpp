// Writes the client's icon file, the cloud at every size the desktop asks
// for, to the path given (default resource/uix/orvacloud.ico).  Run after a
// change of the cloud's shape: `cmake --build build --target
// orvacloud-make-icon && build/orvacloud-make-icon`.
#include <QFile>
#include <QGuiApplication>
#include <cstdio>

#include "ui/kit/look.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QString(ORVACLOUD_SOURCE_DIR "/resource/uix/orvacloud.ico");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    const QByteArray ico = orvacloud::utils_ui::look::cloud_ico();
    if (file.write(ico) != ico.size()) return 1;
    std::printf("%s\n", qPrintable(path));
    return 0;
}
