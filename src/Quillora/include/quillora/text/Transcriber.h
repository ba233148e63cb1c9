#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/settings/ModelChoice.h"
#include "quillora/text/ModelFetcher.h"
#include "rararozuvu/RararozUvu.h"
#include "rararozuvu/results/DecodingOptions.h"
#include "rararozuvu/results/TranscriptionResult.h"

namespace quillora {

// The application's one contact with the speech library: it keeps one pipeline for the chosen
// model, warms it up so that the first dictation does not pay for loading the models, and turns
// 16 kHz mono samples into tidy text.
//
// Both operations block for as long as the speech library works (a load may download a model
// and takes seconds even from disk), so callers run them on a worker thread. They may be called
// from different threads: the pipeline is only published once its warm-up is over. The current
// pipeline serves until a load has made its successor, and stays when the load fails; a
// transcription given a pipeline (current()) keeps it for as long as it runs.
class Transcriber {
public:
    class TranscriberError : public std::runtime_error {
    public:
        enum class Case { notLoaded };
        explicit TranscriberError(Case c);
        Case errorCase() const noexcept { return case_; }

    private:
        Case case_;
    };

    // With the options below the last second of audio is never decoded on its own, so a
    // dictation of 16000 samples or fewer would come back empty: it is padded with silence to
    // this length (one more spectrogram frame) first.
    static constexpr std::size_t paddedShortLength = 16000 + 160;

    // The XDG data folder's "Quillora/Models" (created when missing; a failure to create it
    // shows later, when the download cannot write there).
    static std::filesystem::path modelsDirectory();

    // The decoding options of every transcription and of the warm-up.
    static rararozuvu::DecodingOptions decodingOptions();

    // Special tokens and bracketed notes removed, runs of white space made one blank, the ends
    // trimmed.
    static std::string tidy(std::string_view text);

    // The result's text without the segments of windows the library judged silent (their
    // no-speech probability above the options' threshold).
    static std::string spokenText(const rararozuvu::TranscriptionResult& result);

    Transcriber() = default;
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    // Makes a warmed-up pipeline of the source's model current, fetching it into
    // modelsDirectory() from the hub at `endpoint` when it is not there yet (see ModelFetcher),
    // with the stages reported to `progress` on the calling thread. Nothing happens when it
    // already is current; otherwise the current pipeline is replaced once the new one is warm,
    // and a failure to build the new one is thrown (ModelFetchError when the model cannot be
    // had, the speech library's errors when it does not load) and leaves the current one. A
    // failed warm-up is only logged: the next transcription tries to load the models again and
    // reports the error. Throws vevidocore::CancellationError when `stop` is requested, keeping
    // the current pipeline.
    void load(const ModelSource& source, const std::string& endpoint,
              const std::function<void(const ModelProgress&)>& progress = {},
              std::stop_token stop = {});

    using Pipeline = std::shared_ptr<rararozuvu::RararozUvu>;

    // The pipeline of the loaded model; null while none is loaded.
    Pipeline current() const;

    // The tidy text of the samples. Throws TranscriberError (notLoaded) without a pipeline, and
    // the speech library's errors.
    std::string transcribe(const std::vector<float>& samples, std::stop_token stop = {});
    // The same with the given pipeline, which need not be current any more.
    static std::string transcribe(const Pipeline& pipe, const std::vector<float>& samples,
                                  std::stop_token stop = {});

    std::optional<ModelSource> loadedSource() const;

private:
    mutable std::mutex mutex_;
    std::mutex loadMutex_;  // one load at a time
    std::shared_ptr<rararozuvu::RararozUvu> pipe_;
    std::optional<ModelSource> loaded_;
};

}  // namespace quillora
