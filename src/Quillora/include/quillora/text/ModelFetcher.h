#pragma once

// Brings the files of a model choice onto this computer and hands back the model folder the
// speech library loads: from the local copy when there is a usable one, else from the model hub
// (the hub's own layout first, then the public checkpoint of the same model, converted once), or
// from a folder of the user's.
//
// Blocking; runs on a worker thread. A stop ends a download between two pieces with
// vevidocore::CancellationError; what arrived so far stays for the next attempt.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "quillora/settings/ModelChoice.h"

namespace hub {
class HubApi;
}

namespace quillora {

// How far the preparation of a model is. Bytes only while downloading; a total of 0 when the hub
// does not say.
struct ModelProgress {
    enum class Stage { downloading, converting, loading };
    Stage stage = Stage::downloading;
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;

    friend bool operator==(const ModelProgress&, const ModelProgress&) = default;
};

// A model that cannot be had, with a message for the user.
class ModelFetchError : public std::runtime_error {
public:
    enum class Case {
        // No answer from the hub: no network, a wrong address, a server that is down.
        hubUnreachable,
        // The hub answered, but holds nothing this program loads for the model.
        notFound,
        // Anything else: a refused download, a file that does not convert, a full disk.
        failed,
    };
    ModelFetchError(Case c, const std::string& message) : std::runtime_error(message), case_(c) {}
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

class ModelFetcher {
public:
    // Files of a checkpoint repository that the conversion and the tokenizer need, small ones
    // first, so that the weights' bytes are the last stretch of the progress.
    static const std::vector<std::string>& checkpointFiles();

    using ProgressHandler = std::function<void(const ModelProgress&)>;

    // `modelsDirectory` holds the downloads and conversions; `endpoint` is the hub's address.
    ModelFetcher(std::filesystem::path modelsDirectory, std::string endpoint);

    // The model folder for the source. Throws ModelFetchError, and CancellationError on a stop.
    std::filesystem::path fetch(const ModelSource& source, const ProgressHandler& progress = {},
                                std::stop_token stop = {}) const;

private:
    std::filesystem::path fromFolder(const ModelSource& source,
                                     const ProgressHandler& progress) const;
    // The model in the hub's own layout, or nothing when the hub holds none this program loads.
    // `answered` is set once the hub has answered a request.
    std::optional<std::filesystem::path> fromHubLayout(const hub::HubApi& hub,
                                                       const ModelSource& source,
                                                       const ProgressHandler& progress,
                                                       std::stop_token stop, bool& answered) const;
    std::optional<std::filesystem::path> fromCheckpoint(const hub::HubApi& hub,
                                                        const ModelSource& source,
                                                        const ProgressHandler& progress,
                                                        std::stop_token stop, bool& answered) const;
    // What was downloaded before, for when the hub cannot be asked.
    std::optional<std::filesystem::path> localCopy(const hub::HubApi& hub,
                                                   const ModelSource& source) const;
    std::filesystem::path modelFolder(const std::filesystem::path& downloaded,
                                      const ProgressHandler& progress) const;

    std::filesystem::path modelsDirectory_;
    std::string endpoint_;
};

}  // namespace quillora
