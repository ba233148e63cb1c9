#pragma once

// The application as the `quillora` program puts it together (settings, X11 key monitor, the
// controller over the real desktop services, the settings window bound to it), but inside the
// test process, so that a test reads its status, presses its buttons and photographs its window.
// The test starts the servers it needs (X, sound, bus, hub) before making one.

#include <QCoreApplication>
#include <QPushButton>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DictationController.h"
#include "Receiver.h"
#include "WaitFor.h"
#include "quillora/input/X11HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"
#include "quillora/ui/SettingsWindow.h"
#include "ui/SettingsBinding.h"

namespace quillora::testing {

class InProcessApplication {
public:
    using Kind = DictationController::Phase::Kind;

    InProcessApplication() {
        controller.setSettingsWindowFactory([this] {
            auto* window = new SettingsWindow(settings, hotkeys);
            bindSettingsWindow(*window, controller);
            return window;
        });
        QObject::connect(&controller, &DictationController::changed, &controller, [this] {
            statuses.push_back(controller.statusText());
            if (controller.loadProgress()) {
                progress.push_back(*controller.loadProgress());
            }
            if (pasted.empty() || pasted.back() != controller.lastTranscript()) {
                if (!controller.lastTranscript().isEmpty()) {
                    pasted.push_back(controller.lastTranscript());
                }
            }
        });
    }

    SettingsWindow* window() const {
        return qobject_cast<SettingsWindow*>(controller.settingsWindow());
    }
    template <typename T>
    T* windowChild(const char* name) const {
        return window() ? window()->findChild<T*>(QLatin1String(name)) : nullptr;
    }

    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
        return testing::waitFor(condition, timeout, processEvents);
    }
    bool waitForPhase(Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        return waitFor([&] { return controller.phase().kind == kind; }, timeout);
    }

    AppSettings settings;
    X11HotkeyMonitor hotkeys;
    DictationController controller{settings, hotkeys, makeDesktopServices()};
    // Every status line, model progress and pasted text the controller published, in order.
    std::vector<QString> statuses;
    std::vector<ModelProgress> progress;
    std::vector<QString> pasted;
};

}  // namespace quillora::testing
