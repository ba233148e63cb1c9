/*
 * Turns a fixed-length window of samples, taken at 16 kHz, into a mel spectrogram. The constructor
 * builds a Hann window and one triangular filter per band. For each band it records the first and
 * past-last nonzero bin, so the per-frame kernel sums only those bins. compute splits the frames
 * into tasks of kFramesPerTask on the shared worker pool. Each task windows and transforms its
 * frames with its own FFT configuration and hands each spectrum to melFrame, which fills one
 * column of the band-major output. A second pass clamps every value to 8 below the largest one and
 * rescales it.
 */
#include "ml/whisper/MelKernel.h"

#include <kiss_fftr.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "../VectorKernels.h"
#include "WorkerPool.h"
#include "ml/whisper/WhisperKernelError.h"

namespace ml::whisper {

namespace {

constexpr double kSampleRate = 16000.0;
constexpr double kMaxFrequency = 8000.0;
// Frames are centred: frame t starts at t·kHopLength − kPad in the samples, so the first and last
// frames reach outside the input and are reflected.
constexpr std::size_t kPad = MelKernel::kFftSize / 2;
constexpr std::size_t kFramesPerTask = 100;
// The spectrum goes to the vector kernels as pairs of floats.
static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
double hzToMel(double hz) {
    constexpr double kLinear = 200.0 / 3.0;
    if (hz < 1000.0)
        return hz / kLinear;
    // At 1000 Hz both branches give 15; above that, each mel is a further log(6.4)/27 of log
    // frequency. Example: 8000 Hz gives 15 + ln 8 / 0.06875 ≈ 45.25.
    return 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
}

double melToHz(double mel) {
    constexpr double kLinear = 200.0 / 3.0;
    if (mel < 15.0)
        return mel * kLinear;
    // Inverse of hzToMel, with the same break at mel 15.
    return 1000.0 * std::exp((std::log(6.4) / 27.0) * (mel - 15.0));
}

}  // namespace

MelKernel::MelKernel(std::size_t melCount) : melCount_(melCount) {
    // Zero bands is rejected, and so are more bands than bins.
    if (melCount == 0 || melCount > kBins) {
        throw WhisperKernelError(fmt::format("mel band count {} is out of range", melCount));
    }
    window_.resize(kFftSize);
    for (std::size_t n = 0; n < kFftSize; ++n) {
        // Divides by kFftSize, not kFftSize − 1: the periodic form of the window.
        window_[n] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFftSize));
    }

    std::vector<double> edges(melCount + 2);
    const double melLow = hzToMel(0.0), melHigh = hzToMel(kMaxFrequency);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        // melCount + 2 edges, evenly spaced in mel from 0 Hz to 8000 Hz. Band m rises from
        // edges[m], peaks at edges[m+1] and falls to edges[m+2]. Example: 80 bands give 82 edges,
        // 45.25/81 mel apart.
        edges[i] = melToHz(melLow + (melHigh - melLow) * static_cast<double>(i) /
                                        static_cast<double>(melCount + 1));
    }
    filters_.assign(melCount * kBins, 0.0f);
    // firstBin_ starts at kBins, so the min below finds the lowest nonzero bin.
    firstBin_.assign(melCount, kBins);
    endBin_.assign(melCount, 0);
    for (std::size_t m = 0; m < melCount; ++m) {
        // Scales each triangle, peak 1, to unit area in Hz: its area is width × height / 2.
        const double area = 2.0 / (edges[m + 2] - edges[m]);
        for (std::size_t k = 0; k < kBins; ++k) {
            // Frequency of bin k: k × 16000 / kFftSize.
            const double f = static_cast<double>(k) * kSampleRate / kFftSize;
            const double lower = (f - edges[m]) / (edges[m + 1] - edges[m]);
            const double upper = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
            // The lesser of the rising and falling slopes, which is below zero outside the band
            // and floored there.
            const double w = std::max(0.0, std::min(lower, upper)) * area;
            filters_[m * kBins + k] = static_cast<float>(w);
            if (w > 0) {
                firstBin_[m] = std::min(firstBin_[m], k);
                endBin_[m] = k + 1;
            }
        }
        if (endBin_[m] == 0)
            firstBin_[m] = 0;  // an empty band (only with very many bands)
    }
}

void MelKernel::compute(std::span<const float> samples, std::span<float> out) const {
    if (samples.size() != kWindowSamples) {
        throw WhisperKernelError(
            fmt::format("mel input has {} samples, expected {}", samples.size(), kWindowSamples));
    }
    if (out.size() != melCount_ * kFrames) {
        throw WhisperKernelError(fmt::format("mel output has {} elements, expected {}", out.size(),
                                             melCount_ * kFrames));
    }
    // Ceiling division, so a last partial block of frames still gets a task.
    constexpr std::size_t kTasks = (kFrames + kFramesPerTask - 1) / kFramesPerTask;
    // Each task writes only its own slot.
    std::array<float, kTasks> blockMax{};
    const float* x = samples.data();
    float* mel = out.data();

    const simd::Kernels& kernels = simd::kernels();
    WorkerPool::shared().run(kTasks, [&](std::size_t task) {
        std::size_t configBytes = 0;
        // A call with null memory only reports the size the configuration needs.
        kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, &configBytes);
        // Rounded up by one max_align_t, so the memory is both large enough and aligned; each task
        // has its own configuration and shares no FFT state.
        std::vector<std::max_align_t> configMemory(configBytes / sizeof(std::max_align_t) + 1);
        const kiss_fftr_cfg fft =
            kiss_fftr_alloc(static_cast<int>(kFftSize), 0, configMemory.data(), &configBytes);
        std::array<float, kFftSize> frame;
        std::array<kiss_fft_cpx, kBins> spectrum;
        std::array<float, kBins> power;
        float localMax = -INFINITY;

        const std::size_t begin = task * kFramesPerTask;
        const std::size_t end = std::min(kFrames, begin + kFramesPerTask);
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t start = t * kHopLength;  // in padded coordinates
            // The fast path applies when the frame lies wholly inside the input, from start − kPad
            // to start − kPad + kFftSize.
            if (start >= kPad && start + kFftSize - kPad <= kWindowSamples) {
                const float* src = x + (start - kPad);
                for (std::size_t n = 0; n < kFftSize; ++n)
                    frame[n] = src[n] * window_[n];
            } else {
                // Reflect padding: index -j maps to j, and N - 1 + j to N - 1 - j.
                for (std::size_t n = 0; n < kFftSize; ++n) {
                    auto j =
                        static_cast<std::ptrdiff_t>(start + n) - static_cast<std::ptrdiff_t>(kPad);
                    const auto last = static_cast<std::ptrdiff_t>(kWindowSamples) - 1;
                    if (j < 0)
                        j = -j;
                    // Example with last = 9: j = 11 becomes 7, and j = −2 became 2.
                    if (j > last)
                        j = 2 * last - j;
                    frame[n] = x[j] * window_[n];
                }
            }
            kiss_fftr(fft, frame.data(), spectrum.data());
            // The spectrum as pairs of floats: kiss_fft_cpx is {r, i}.
            const float v = kernels.melFrame(reinterpret_cast<const float*>(spectrum.data()),
                                             power.data(), kBins, filters_.data(), firstBin_.data(),
                                             endBin_.data(), melCount_, mel + t, kFrames);
            // melFrame got mel + t and stride kFrames, so frame t lands in column t of each band's
            // row; its result feeds this task's maximum.
            localMax = std::max(localMax, v);
        }
        blockMax[task] = localMax;
    });

    // Example: a largest value of 1.5 gives a floor of −6.5; then −9 becomes (−6.5 + 4) / 4 =
    // −0.625, and 1.5 becomes 1.375.
    const float floor = *std::max_element(blockMax.begin(), blockMax.end()) - 8.0f;
    // One task per band row; the rows do not overlap.
    WorkerPool::shared().run(melCount_, [&](std::size_t m) {
        float* row = mel + m * kFrames;
        for (std::size_t t = 0; t < kFrames; ++t)
            row[t] = (std::max(row[t], floor) + 4.0f) / 4.0f;
    });
}

}  // namespace ml::whisper
