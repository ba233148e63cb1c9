// A Qt line edit in a window of its own, for the desktop tests: it pastes as any Qt program does
// (Control+V, through Qt's clipboard), and writes its text as a line on standard output each time
// the text changes. On SIGUSR1 its main thread is busy for the milliseconds given on the command
// line, as a program that computes in its event loop is; "ready" goes out once it shows.
//
//   quillora-test-line-edit BUSY_MS

#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const auto busy = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 0);
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return 1;
    }
    std::signal(SIGUSR1, onSignal);
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        while (read(signalPipe[0], &byte, 1) == 1) {
        }
        say(QStringLiteral("busy"));
        std::this_thread::sleep_for(busy);
    });
    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("Line edit"));
    edit.resize(300, 40);
    QObject::connect(&edit, &QLineEdit::textChanged, [](const QString& text) { say(text); });
    edit.show();
    edit.activateWindow();
    say(QStringLiteral("ready"));
    return app.exec();
}
