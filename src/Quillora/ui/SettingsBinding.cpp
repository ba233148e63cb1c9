/*
 * Connects a settings window to a dictation controller. Each changed signal pushes the
 * controller's status, permissions and model load state into the window, and the window's cancel
 * and retry requests go to the controller's load methods.
 */
#include "ui/SettingsBinding.h"

#include "DictationController.h"
#include "quillora/ui/SettingsWindow.h"

namespace quillora {

void bindSettingsWindow(SettingsWindow& window, DictationController& controller) {
    const auto tell = [&window, &controller] {
        window.setStatusText(controller.statusText(), controller.statusDetails());
        window.setAccessibilityGranted(controller.hasAccessibility());
        window.setMicrophoneGranted(controller.hasMicrophone());
        window.setLoadState(controller.loadProgress(), controller.canCancelLoad(),
                            controller.canRetryLoad());
    };
    QObject::connect(&controller, &DictationController::changed, &window, tell);
    QObject::connect(&window, &SettingsWindow::cancelRequested, &controller,
                     &DictationController::cancelLoad);
    QObject::connect(&window, &SettingsWindow::retryRequested, &controller,
                     &DictationController::retryLoad);
    // Called once now, so the window shows the current state before any change arrives.
    tell();
}

}  // namespace quillora
