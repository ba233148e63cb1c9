// Writes the files that put Quillora on a desktop, for the build and the install step; it is not
// installed itself.
//
//   quillora-desktop-files icon SIZE FILE          the application's icon, SIZE pixels square (PNG)
//   quillora-desktop-files launcher PROGRAM FILE   the application menu's entry starting PROGRAM
//
// Both come from the code the program itself runs: the icon from the tray's own drawing, the
// launcher from the writer of the autostart entry, so that neither can drift from the program.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QString>

#include <cstdio>
#include <string_view>

#include "quillora/ui/Autostart.h"
#include "ui/TrayMenu.h"

namespace {

using quillora::Autostart;
using quillora::TrayMenu;

// The tray's "ready" symbol on a dark rounded plate: the symbol is drawn light for a panel, and
// an application menu may well be light.
QImage applicationIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#2b2d31")));
    const double unit = size / 64.0;
    painter.drawRoundedRect(QRectF(unit, unit, 62 * unit, 62 * unit), 14 * unit, 14 * unit);
    // Whole pixels on both sides, so that the symbol is not resampled into a blur.
    const int inset = size / 8;
    painter.drawImage(inset, inset, TrayMenu::symbol(QStringLiteral("waveform"), size - 2 * inset));
    painter.end();
    return image;
}

bool write(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) {
        return true;
    }
    std::fprintf(stderr, "quillora-desktop-files: cannot write %s: %s\n", qPrintable(path),
                 qPrintable(file.errorString()));
    return false;
}

int usage() {
    std::fprintf(stderr,
                 "usage: quillora-desktop-files icon SIZE FILE\n"
                 "       quillora-desktop-files launcher PROGRAM FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return usage();
    }
    const std::string_view command = argv[1];
    const QString path = QString::fromLocal8Bit(argv[3]);
    if (command == "icon") {
        bool ok = false;
        const int size = QByteArray(argv[2]).toInt(&ok);
        if (!ok || size < 16 || size > 1024) {
            std::fprintf(stderr, "quillora-desktop-files: the icon size must be 16 to 1024\n");
            return 2;
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!applicationIcon(size).save(&buffer, "PNG")) {
            std::fprintf(stderr, "quillora-desktop-files: cannot encode the icon\n");
            return 1;
        }
        return write(path, png) ? 0 : 1;
    }
    if (command == "launcher") {
        try {
            return write(path, Autostart::launcherEntry(QString::fromLocal8Bit(argv[2])).toUtf8())
                       ? 0
                       : 1;
        } catch (const Autostart::Error& e) {
            std::fprintf(stderr, "quillora-desktop-files: %s\n", e.what());
            return 1;
        }
    }
    return usage();
}
