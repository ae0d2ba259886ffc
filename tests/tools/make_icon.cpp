// Writes the client's icon file, the cloud at every size the desktop asks
// for, to the path given (default resource/uix/orvacloud.ico), and beside it
// the 128 px PNG (orvacloud.png) that desktop notifications carry.  Run after a
// change of the cloud's shape: `cmake --build build --target
// orvacloud-make-icon && build/orvacloud-make-icon`.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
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
    const QString png = QFileInfo(path).dir().filePath("orvacloud.png");
    if (!orvacloud::utils_ui::look::cloud_pixmap(128).save(png, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(png));
        return 1;
    }
    std::printf("%s\n", qPrintable(png));
    return 0;
}
