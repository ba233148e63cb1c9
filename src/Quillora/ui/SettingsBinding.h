#pragma once

namespace quillora {

class DictationController;
class SettingsWindow;

// Makes the settings window show what the controller publishes (status, permissions, the model
// in preparation) from now on, and hands the window's requests (stop or retry a model load) to
// the controller. Both must outlive the connection; it goes with either of them.
void bindSettingsWindow(SettingsWindow& window, DictationController& controller);

}  // namespace quillora
