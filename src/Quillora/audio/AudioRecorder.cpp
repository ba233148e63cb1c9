#include "audio/AudioRecorder.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/AudioDevices.h"

namespace quillora {

AudioRecorder::AudioRecorder(QObject* parent) : QObject(parent) {
    watch_.setInterval(100);
    connect(&watch_, &QTimer::timeout, this, &AudioRecorder::checkConnection);
}

AudioRecorder::~AudioRecorder() {
    // No buffer may reach a recorder that is being taken apart.
    tap_.reset();
}

float AudioRecorder::rms(std::span<const float> samples) {
    return loudestRms(samples, samples.size());
}

float AudioRecorder::loudestRms(std::span<const float> samples, std::size_t window) {
    if (samples.empty() || window == 0) {
        return 0.0f;
    }
    window = std::min(window, samples.size());
    // In double: a float sum of a long recording loses the quiet samples against the loud ones.
    const auto sumOfSquares = [samples, window](std::size_t begin) {
        double sum = 0;
        for (const float sample : samples.subspan(begin, window)) {
            sum += static_cast<double>(sample) * sample;
        }
        return sum;
    };
    double sum = sumOfSquares(0);
    double loudest = sum;
    for (std::size_t begin = 1; begin + window <= samples.size(); ++begin) {
        if (begin % window == 0) {
            // Summed afresh once per window length, so that the rounding of every step in and
            // out never builds up over a long recording.
            sum = sumOfSquares(begin);
        } else {
            const double leaving = samples[begin - 1];
            const double entering = samples[begin + window - 1];
            sum += entering * entering - leaving * leaving;
        }
        loudest = std::max(loudest, sum);
    }
    return static_cast<float>(std::sqrt(std::max(loudest, 0.0) / static_cast<double>(window)));
}

std::size_t AudioRecorder::framesAbove(std::span<const float> samples, float level,
                                       std::size_t frame, std::size_t window) {
    if (frame == 0) {
        return 0;
    }
    const std::size_t frames = samples.size() / frame;
    const std::size_t perWindow = std::max<std::size_t>(window / frame, 1);
    const double bound = static_cast<double>(level) * level * static_cast<double>(frame);
    std::vector<bool> above(frames);
    std::size_t count = 0;
    std::size_t most = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (const float sample : samples.subspan(i * frame, frame)) {
            sum += static_cast<double>(sample) * sample;
        }
        above[i] = sum > bound;
        count += above[i] ? 1 : 0;
        if (i >= perWindow && above[i - perWindow]) {
            --count;
        }
        most = std::max(most, count);
    }
    return most;
}

std::optional<std::uint32_t> AudioRecorder::preferredDevice(bool avoidBluetooth) {
    if (!avoidBluetooth) {
        return std::nullopt;
    }
    try {
        const std::shared_ptr<rararozuvu::AudioCapture> server = AudioDevices::connection();
        const std::optional<std::string> name = server->defaultSourceName();
        if (!name) {
            return std::nullopt;
        }
        for (const rararozuvu::CaptureSource& source : server->inputSources()) {
            if (source.name == *name) {
                return source.isBluetooth() ? AudioDevices::builtInInput() : std::nullopt;
            }
        }
    } catch (const std::exception&) {
        // No server: the start says so.
    }
    return std::nullopt;
}

AudioRecorder::Format AudioRecorder::currentFormat() const {
    const std::optional<std::string> name =
        engineSource_ ? engineSource_ : engine_->defaultSourceName();
    if (!name) {
        return {};
    }
    for (const rararozuvu::CaptureSource& source : engine_->inputSources()) {
        if (source.name == *name) {
            return {source.sampleRate, source.channelCount};
        }
    }
    return {};  // gone, or the default is a monitor: no microphone
}

void AudioRecorder::rebuild(std::optional<std::uint32_t> device) {
    tap_.reset();
    engine_.reset();
    engineDevice_.reset();
    engineSource_.reset();
    engineFormat_.reset();

    std::shared_ptr<rararozuvu::AudioCapture> engine = AudioDevices::connection();
    // Read first: a change that comes while we look must still be seen at the next start.
    engineChanges_ = engine->deviceChanges();
    if (device) {
        for (const rararozuvu::CaptureSource& source : engine->inputSources()) {
            if (source.index == *device) {
                engineDevice_ = device;
                engineSource_ = source.name;
            }
        }
    }
    engine_ = std::move(engine);
    engineFormat_ = currentFormat();
    needsRebuild_ = false;
}

void AudioRecorder::start(bool avoidBluetooth) {
    // Never two captures at once: a recording still running ends here, its samples dropped.
    watch_.stop();
    tap_.reset();
    isRecording_ = false;
    {
        std::lock_guard lock(lock_);
        samples_.clear();
    }
    try {
        // Without a server, one clear error now rather than a wait for each look-up below.
        AudioDevices::connection();
        const std::optional<std::uint32_t> device = preferredDevice(avoidBluetooth);
        if (engine_ && (!engine_->isConnected() || engine_->deviceChanges() != engineChanges_)) {
            needsRebuild_ = true;
        }
        if (needsRebuild_ || !engine_ || device != engineDevice_) {
            rebuild(device);
        }
        Format format = currentFormat();
        if (!engineFormat_ || !(*engineFormat_ == format)) {
            rebuild(device);
            format = currentFormat();
        }
        if (!(format.sampleRate > 0) || format.channelCount == 0) {
            needsRebuild_ = true;
            throw RecorderError::noInputDevice();
        }
        tap_ = engine_->record(engineSource_, bufferFrames,
                               [this](std::span<const float> buffer) { process(buffer); });
    } catch (...) {
        needsRebuild_ = true;
        throw;
    }
    isRecording_ = true;
    watch_.start();
}

std::vector<float> AudioRecorder::stop() {
    watch_.stop();
    if (isRecording_) {
        // Hands over the last, partly filled buffer before it closes.
        tap_.reset();
    }
    isRecording_ = false;
    std::lock_guard lock(lock_);
    return std::exchange(samples_, {});
}

void AudioRecorder::checkConnection() {
    if (!isRecording_ || (engine_ && engine_->isConnected())) {
        return;
    }
    watch_.stop();
    needsRebuild_ = true;
    if (onLost) {
        onLost("The connection to the sound server was lost.");
    }
}

void AudioRecorder::process(std::span<const float> buffer) {
    const float level = rms(buffer);
    {
        std::lock_guard lock(lock_);
        samples_.insert(samples_.end(), buffer.begin(), buffer.end());
    }
    // Queued to this object: dropped, not run, once the recorder is gone.
    QMetaObject::invokeMethod(
        this,
        [this, level] {
            if (onLevel) {
                onLevel(level);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace quillora
