#include "input/SyntheticKeys.h"

#include <algorithm>

namespace quillora::detail {

SyntheticKeys& SyntheticKeys::shared() {
    static SyntheticKeys keys;
    return keys;
}

void SyntheticKeys::announce(unsigned keycode, bool press) {
    std::lock_guard lock(mutex_);
    entries_.push_back({keycode, press, std::chrono::steady_clock::now() + lifetime});
}

bool SyntheticKeys::claim(unsigned keycode, bool press) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    while (!entries_.empty() && entries_.front().deadline < now) {
        entries_.pop_front();
    }
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.keycode == keycode && e.press == press && e.deadline >= now;
    });
    if (entry == entries_.end()) {
        return false;
    }
    entries_.erase(entry);
    return true;
}

}  // namespace quillora::detail
