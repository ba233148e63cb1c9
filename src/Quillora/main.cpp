// The `quillora` program: hold the dictation key, speak, let go, and the words are typed into the
// application in front. It lives in the system tray; one runs per user.

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include "DictationController.h"
#include "input/KeyboardLayout.h"
#include "quillora/input/X11HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"
#include "quillora/ui/SettingsWindow.h"
#include "ui/SettingsBinding.h"
#include "ui/TrayMenu.h"

namespace {

using namespace quillora;

const QString kWaylandMessage = QStringLiteral(
    "Quillora does not support Wayland sessions yet: Wayland lets no program watch a key "
    "pressed in another application or type into one. Log in to an X11 (\"Xorg\") session to "
    "dictate with Quillora.");

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::string_view(type) == "wayland") {
        return true;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    return wayland && *wayland && !(display && *display);
}

// The per-user folder for the lock and the socket: XDG_RUNTIME_DIR, else a private temporary one.
QString runtimeFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    return folder;
}

// Asks the running instance to show its settings window; true when one answered.
bool wakeRunningInstance(const QString& socketPath) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(1000)) {
        return false;
    }
    socket.write("settings\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

int quitSignalPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // Nothing to do when it fails: a quit is on its way already.
    [[maybe_unused]] const ssize_t written = write(quitSignalPipe[1], &byte, 1);
    errno = saved;
}

// The end of the session (SIGTERM, SIGHUP) and Control+C quit as the menu's Quit does: the
// clipboard we hold goes to the clipboard manager, the model's files are closed.
void quitOnSignals(QObject* context) {
    // Non-blocking, so that the handler never waits on a full socket.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, quitSignalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(quitSignalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(quitSignalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        // A second signal ends a quit that hangs.
        for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
            std::signal(signal, SIG_DFL);
        }
        QApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        sigaction(signal, &action, nullptr);
    }
    // A file larger than the process may write (ulimit -f) fails that write by name, and the
    // conversion under way removes what it made; the signal's default would end the program.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillora"));
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnSignals(&app);

    if (waylandSession()) {
        std::fprintf(stderr, "%s\n", qPrintable(kWaylandMessage));
        QMessageBox::warning(nullptr, QStringLiteral("Quillora"), kWaylandMessage);
        return 1;
    }

    const QString folder = runtimeFolder();
    const QString socketPath = folder + QStringLiteral("/quillora.socket");
    QLockFile lock(folder + QStringLiteral("/quillora.lock"));
    lock.setStaleLockTime(0);  // a lock whose process is gone is stale, however young
    if (!lock.tryLock(0)) {
        if (!wakeRunningInstance(socketPath)) {
            std::fprintf(stderr, "Quillora is already running.\n");
        }
        return 0;
    }
    QLocalServer::removeServer(socketPath);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    server.listen(socketPath);

    AppSettings settings(detail::defaultHotkeyForKeyboard());
    X11HotkeyMonitor hotkeys;
    DictationController controller(settings, hotkeys, makeDesktopServices());
    TrayMenu tray(controller);
    controller.setSettingsWindowFactory([&] {
        auto* window = new SettingsWindow(settings, hotkeys);
        bindSettingsWindow(*window, controller);
        window->setTrayAvailable(tray.trayAvailable());
        QObject::connect(&tray, &TrayMenu::trayAvailableChanged, window,
                         &SettingsWindow::setTrayAvailable);
        QObject::connect(window, &SettingsWindow::quitRequested, qApp, &QApplication::quit);
        return window;
    });

    // Another start of the program brings up this one's settings window.
    QObject::connect(&server, &QLocalServer::newConnection, &controller, [&] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            controller.showSettings();
        }
    });

    // Also without a tray: the icon goes into one that appears later.
    tray.showIcon();
    QTimer::singleShot(0, &controller, [&] {
        controller.start();
        if (!tray.trayAvailable()) {
            // The window says so too, and offers Quit in place of the icon's menu.
            std::fprintf(stderr,
                         "Quillora: this desktop has no system tray. Dictation works all the "
                         "same; start quillora again to bring back the settings window.\n");
            controller.showSettings();
        }
    });
    return QApplication::exec();
}
