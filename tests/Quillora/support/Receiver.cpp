/*
 * A Qt window with one text field that a test focuses and watches. takeFocus shows the window,
 * waits for it to be exposed, sets the X input focus directly, then waits until Qt reports the
 * field focused. waitForText and the key counter observe what arrives.
 */
#include "Receiver.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "WaitFor.h"

namespace quillora::testing {

namespace {
void setInputFocus(unsigned long window);
}

void processEvents() {
    // Each pass is capped at 5 ms, so a polling loop gets back to its condition quickly.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QImage grabScreen(const QRect& area) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage();
}

Receiver::Receiver(const QString& title) : edit_(new QPlainTextEdit(this)) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(edit_);
    edit_->installEventFilter(this);
    resize(400, 200);
    move(100, 100);
}

QString Receiver::text() const {
    return edit_->toPlainText();
}

unsigned long Receiver::windowId() const {
    return static_cast<unsigned long>(winId());
}

bool Receiver::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && event->type() == QEvent::KeyPress) {
        ++keyPresses_;
    }
    // Never consumes the event, so the field still receives and types the key it counted.
    return QWidget::eventFilter(watched, event);
}

bool Receiver::takeFocus(std::chrono::milliseconds timeout) {
    show();
    raise();
    // Exposure comes first because X only gives input focus to a viewable window.
    bool exposed = waitFor([&] { return windowHandle() && windowHandle()->isExposed(); }, timeout,
                           processEvents);
    if (!exposed) {
        return false;
    }
    // Without a window manager nobody hands out focus: set it on the X server directly.
    setInputFocus(windowId());
    activateWindow();
    edit_->setFocus();
    return waitFor([&] { return isActiveWindow() && edit_->hasFocus(); }, timeout, processEvents);
}

bool Receiver::waitForText(const QString& expected, std::chrono::milliseconds timeout) {
    return waitFor([&] { return text().contains(expected); }, timeout, processEvents);
}

}  // namespace quillora::testing

// Xlib's macros (KeyPress, None, ...) clash with Qt's names: it comes last.
#include <X11/Xlib.h>

namespace quillora::testing {
namespace {
void setInputFocus(unsigned long window) {
    // Opens a short-lived display connection of its own. When none opens, nothing happens and the
    // later wait in takeFocus fails instead.
    if (Display* display = XOpenDisplay(nullptr)) {
        XSetInputFocus(display, static_cast<Window>(window), RevertToParent, CurrentTime);
        // Sends the request to the server before the connection closes.
        XSync(display, False);
        XCloseDisplay(display);
    }
}
}  // namespace
}  // namespace quillora::testing
