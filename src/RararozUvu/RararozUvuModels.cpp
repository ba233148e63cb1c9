// Model discovery, download, loading and unloading of the speech facade.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "hub/HubApi.h"
#include "hub/HubClientError.h"
#include "hub/URLError.h"
#include "ml/ModelError.h"
#include "ml/whisper/CheckpointConversion.h"
#include "rararozuvu/RararozUvu.h"
#include "rararozuvu/models/Constants.h"
#include "rararozuvu/models/ModelUtilities.h"
#include "rararozuvu/models/TextDecoderContextPrefill.h"
#include "rararozuvu/models/WhisperTokenizerWrapper.h"
#include "rararozuvu/results/DecodingError.h"
#include "rararozuvu/results/WhisperError.h"
#include "vevidocore/FileReading.h"
#include "vevidocore/GlobMatching.h"
#include "vevidocore/ModelCache.h"
#include "vevidocore/Stopwatch.h"

namespace rararozuvu {

namespace fs = std::filesystem;
using vevidocore::Logging;
using vevidocore::ModelState;
using vevidocore::Stopwatch;

namespace {

// Builds a hub client from the given cache root, token, endpoint and session choice; its
// downloadBase() is also used elsewhere to find the cache root.
hub::HubApi hubClient(const std::optional<fs::path>& downloadBase,
                      const std::optional<std::string>& token, const std::string& endpoint,
                      bool useBackgroundSession) {
    return hub::HubApi(hub::HubApi::Options{.downloadBase = downloadBase,
                                            .hubToken = token,
                                            .endpoint = endpoint,
                                            .useBackgroundSession = useBackgroundSession});
}

// The model folders that the listed repository paths lie in, in name order.
std::vector<std::string> folderNames(const std::vector<std::string>& files) {
    std::set<std::string> folders;
    for (const std::string& file : files)
        folders.insert(file.substr(0, file.find('/')));
    return {folders.begin(), folders.end()};
}

// Whether the hub could not be reached at all, as opposed to answering with an error.
bool isUnreachable(const std::exception_ptr& error) {
    // The exception is rethrown only to read its type; the caller keeps the original
    // exception_ptr.
    try {
        std::rethrow_exception(error);
    } catch (const hub::HubClientError& e) {
        return e.errorCase() == hub::HubClientError::Case::downloadError ||
               e.errorCase() == hub::HubClientError::Case::networkError;
    } catch (const hub::URLError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Any std::exception, a parse error included, is logged and answered with the built-in fallback,
// so a missing network never stops model selection.
ModelSupportConfig RararozUvu::fetchModelSupportConfig(const std::string& repo,
                                                       const std::optional<fs::path>& downloadBase,
                                                       const std::optional<std::string>& token,
                                                       const std::string& remoteConfigName,
                                                       const std::string& endpoint) {
    const hub::HubApi hubApi = hubClient(downloadBase, token, endpoint, false);
    Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + repo);
    try {
        const std::vector<std::string> files =
            hubApi.getFilenames(hub::Repo(repo), "main", {remoteConfigName});
        // An empty listing is not an error: the fallback config stands in.
        if (files.empty()) {
            Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + repo +
                          ", using fallback");
            return Constants::fallbackModelSupportConfig();
        }
        // With several matches, the first listed file is used.
        if (files.size() > 1) {
            Logging::info(
                fmt::format("Multiple config files found ({}): {}. Using first matching file: {}",
                            files.size(), files, files.front()));
        }
        // Only the chosen file is fetched, and the path points at it inside the snapshot.
        const fs::path file =
            hubApi.snapshot(hub::Repo(repo), "main", files.front()) / files.front();
        try {
            return ModelSupportConfig::fromJson(vevidocore::readBoundedFile(file));
        } catch (const DecodingError& e) {
            // The parse error is rethrown with the file's path, so the log below names the file
            // that failed.
            throw std::runtime_error(file.string() + ": " + e.what());
        }
    } catch (const std::exception& e) {
        Logging::error(std::string("Fetch model support config failed with error: ") + e.what());
        return Constants::fallbackModelSupportConfig();
    }
}

// Uses only the built-in config, with no network access.
ModelSupport RararozUvu::recommendedModels() {
    const std::string device = deviceName();
    Logging::debug("Running on " + device);
    return Constants::fallbackModelSupportConfig().modelSupport(device);
}

ModelSupport RararozUvu::recommendedRemoteModels(const std::string& repo,
                                                 const std::optional<fs::path>& downloadBase,
                                                 const std::optional<std::string>& token,
                                                 const std::string& remoteConfigName,
                                                 const std::string& endpoint) {
    return fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint)
        .modelSupport(deviceName());
}

std::vector<std::string> RararozUvu::fetchAvailableModels(
    const std::string& repo, const std::vector<std::string>& matching,
    const std::optional<fs::path>& downloadBase, const std::optional<std::string>& token,
    const std::string& remoteConfigName, const std::string& endpoint) {
    // The full config fetch runs here, so this inherits its fallback on any failure.
    const std::vector<std::string> supported =
        fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint)
            .modelSupport(deviceName())
            .supported;
    // Every glob is matched against the supported names. The set merges overlaps, so two globs
    // matching the same model yield it once, in sorted order. An empty matching list yields an
    // empty result.
    std::set<std::string> kept;
    for (const std::string& glob : matching) {
        for (std::string& name : vevidocore::matching(supported, glob))
            kept.insert(std::move(name));
    }
    return ModelUtilities::formatModelFiles({kept.begin(), kept.end()});
}

std::vector<std::string> RararozUvu::formatModelFiles(const std::vector<std::string>& modelFiles) {
    return ModelUtilities::formatModelFiles(modelFiles);
}

std::vector<std::string> RararozUvu::localFilenames(const fs::path& repoFolder,
                                                    const std::string& glob) {
    // Any error, whether opening the folder or stepping through it, ends the walk and returns the
    // files found so far (none if the folder is missing).
    std::vector<std::string> files;
    std::error_code error;
    // A model folder may be a link to one of the user's; links are followed a few levels deep,
    // never round in a circle for ever.
    fs::recursive_directory_iterator it(repoFolder,
                                        fs::directory_options::skip_permission_denied |
                                            fs::directory_options::follow_directory_symlink,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // A directory at depth 4, such as repoFolder/a/b/c/d/e, is not entered, so the deepest
        // file listed is repoFolder/a/b/c/d/file; this also bounds any loop of directory links.
        if (it.depth() >= 4)
            it.disable_recursion_pending();
        // Hidden entries are skipped, and hidden directories, such as a cache's own bookkeeping,
        // are never entered.
        if (it->path().filename().string().starts_with(".")) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            // Paths are stored relative to the repository with '/' separators, the same form the
            // hub listing uses, so the same globs match both.
            files.push_back(it->path().lexically_relative(repoFolder).generic_string());
        }
    }
    // The glob is applied only after the walk, to the relative paths.
    return vevidocore::matching(files, glob);
}

RararozUvu::ModelFolderSearch RararozUvu::searchModelFolder(
    const std::string& variant,
    const std::function<std::vector<std::string>(const std::string& glob)>& list) {
    ModelFolderSearch search;
    // The plain variant pattern is tried first. If it yields no folder or several, the same name
    // preceded by "openai" is tried. If neither yields exactly one, the result of the second
    // pattern is returned and the caller decides.
    for (const std::string& pattern : {"*" + variant + "/*", "*openai*" + variant + "/*"}) {
        if (!search.pattern.empty()) {
            Logging::debug(fmt::format("Found {} model folders for \"{}\", trying the OpenAI name",
                                       search.folders.size(), search.pattern));
        }
        search.pattern = pattern;
        search.files = list(pattern);
        search.folders = folderNames(search.files);
        // Exactly one folder is the only result accepted as an answer.
        if (search.folders.size() == 1)
            break;
    }
    return search;
}

// Finds the single model folder for variant in repo and returns its local path, downloading it
// unless the local copy answers for the hub.
fs::path RararozUvu::download(const std::string& variant,
                              const std::optional<fs::path>& downloadBase,
                              bool useBackgroundSession, const std::string& repo,
                              const std::optional<std::string>& token, const std::string& endpoint,
                              const hub::HubApi::ProgressHandler& progressCallback,
                              std::stop_token stop) {
    const hub::HubApi hubApi = hubClient(downloadBase, token, endpoint, useBackgroundSession);
    const hub::Repo repoRef(repo);
    const fs::path localRepo = hubApi.localRepoLocation(repoRef);

    // Offline, or once the hub turns out to be out of reach, the local copy of the repository
    // answers in its place: a model downloaded before still loads.
    bool useLocalCopy = hubApi.isOffline();
    // Holds the first unreachability error so it can be reported if the local copy finds nothing
    // either.
    std::exception_ptr unreachable;
    // The lambda shares useLocalCopy with download(): once one listing fails as unreachable, later
    // listings, including the second search pattern, go to the local copy without trying the hub
    // again.
    const auto listFiles = [&](const std::string& pattern) {
        Logging::debug("Searching for models matching \"" + pattern + "\" in " + repo);
        if (!useLocalCopy) {
            try {
                return hubApi.getFilenames(repoRef, "main", {pattern}, stop);
            } catch (...) {
                // A hub that answered with an error is a real failure and propagates; only
                // unreachability falls back.
                if (!isUnreachable(std::current_exception()))
                    throw;
                unreachable = std::current_exception();
                useLocalCopy = true;
                Logging::debug("The hub cannot be reached; looking in " + localRepo.string());
            }
        }
        return localFilenames(localRepo, pattern);
    };

    try {
        const ModelFolderSearch search = searchModelFolder(variant, listFiles);
        const std::vector<std::string>& folders = search.folders;
        const std::string& pattern = search.pattern;
        if (folders.size() != 1) {
            // When the hub was out of reach and the local copy had no unique match, the network
            // error is reported, which says more than "No models found".
            if (unreachable)
                std::rethrow_exception(unreachable);
            throw WhisperError::modelsUnavailable(std::string(folders.empty() ? "No" : "Multiple") +
                                                  " models found matching \"" + pattern + "\" in " +
                                                  repo);
        }
        const std::string& folder = folders.front();
        // A local copy is returned as it is, with no download or cache step.
        if (useLocalCopy) {
            Logging::debug("Using the local copy of model " + folder);
            return localRepo / folder;
        }
        Logging::debug("Downloading model " + folder + "...");
        // The cache is given the pattern and a function that fetches the files for its globs;
        // download progress is logged and then passed to the caller's handler, if any.
        const fs::path snapshotFolder =
            vevidocore::ModelCache(hubApi.downloadBase())
                .snapshot(
                    hubApi, repoRef, "main", {pattern},
                    [&](const std::vector<std::string>& globs) {
                        hubApi.snapshot(
                            repoRef, "main", globs,
                            [&](const hub::Progress& progress) {
                                Logging::debug(fmt::format("Download progress: {} of {} files",
                                                           progress.completedUnitCount(),
                                                           progress.totalUnitCount()));
                                if (progressCallback)
                                    progressCallback(progress);
                            },
                            stop);
                    },
                    stop);
        // The model is the matched folder inside the snapshot, as in the local-copy case.
        return snapshotFolder / folder;
    } catch (const std::exception& e) {
        // Logged here so the failure appears even when a caller wraps it; the exception is
        // rethrown unchanged.
        Logging::debug(e.what());
        throw;
    }
}

void RararozUvu::setupModels(const std::optional<std::string>& model,
                             const std::optional<fs::path>& downloadBase,
                             const std::optional<std::string>& modelRepo,
                             const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolder, bool download,
                             const std::string& remoteConfigName, const std::string& endpoint) {
    // An explicit folder wins over downloading, even when download is true; it is taken as it is.
    if (modelFolder) {
        setModelFolder(fs::path(*modelFolder));
        return;
    }
    // Without a folder and without download, no folder is set, and a later loadModels fails with
    // "Model folder is not set.".
    if (!download)
        return;
    const std::string repo = modelRepo.value_or(defaultModelRepo);
    // With no model named, the device's default from the repo's config is used (the fallback
    // config if the fetch fails).
    const std::string variant =
        model ? *model
              : fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, endpoint)
                    .modelSupport(deviceName())
                    .defaultModel;
    fs::path downloaded;
    // Any download failure is turned into modelsUnavailable, keeping the cause's text.
    try {
        downloaded = RararozUvu::download(variant, downloadBase, useBackgroundDownloadSession(),
                                          repo, modelToken, endpoint);
    } catch (const std::exception& e) {
        throw WhisperError::modelsUnavailable(
            std::string(
                "Model not found. Please check the model or repo name and try again.\nError: ") +
            e.what());
    }
    // A repository may publish a standard checkpoint in place of stage bundles: it is converted
    // once, beside the download cache's own files, and that model folder is used.
    const fs::path cacheRoot = hubClient(downloadBase, modelToken, endpoint, false).downloadBase();
    std::optional<fs::path> folder;
    try {
        // The cache decides whether the download already holds the model bundles or is a
        // checkpoint to convert. Conversion errors become modelsUnavailable, and no folder at all
        // means neither form was found.
        folder = vevidocore::ModelCache(cacheRoot).modelFolderOfDownload(downloaded);
    } catch (const ml::ModelError& e) {
        throw WhisperError::modelsUnavailable(std::string("Cannot convert the checkpoint: ") +
                                              e.what());
    }
    if (!folder) {
        throw WhisperError::modelsUnavailable(
            downloaded.string() +
            " holds neither model bundles (TextDecoder.mlmodelc) nor a checkpoint (config.json "
            "and model.safetensors)");
    }
    setModelFolder(*folder);
}

void RararozUvu::prewarmModels() {
    loadModels(true);
}

void RararozUvu::loadModels(bool prewarmMode) {
    // The state changes first, so observers learn of the load before any file is checked.
    setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
    const Stopwatch models;
    const std::optional<fs::path> folder = modelFolder();
    if (!folder)
        throw WhisperError::modelsUnavailable("Model folder is not set.");
    Logging::debug("Loading models from " + folder->string() +
                   " with prewarmMode: " + (prewarmMode ? "true" : "false"));

    // Each stage's path is resolved by name inside the folder. The mel, encoder and decoder must
    // exist, while the prefill stage is optional.
    const fs::path melURL = ModelUtilities::detectModelURL(*folder, "MelSpectrogram");
    const fs::path prefillURL =
        ModelUtilities::detectModelURL(*folder, "TextDecoderContextPrefill");
    const fs::path decoderURL = ModelUtilities::detectModelURL(*folder, "TextDecoder");
    const fs::path encoderURL = ModelUtilities::detectModelURL(*folder, "AudioEncoder");
    for (const fs::path& required : {melURL, encoderURL, decoderURL}) {
        if (!fs::exists(required)) {
            throw WhisperError::modelsUnavailable("Model file not found at " + required.string());
        }
    }

    // The settings and components are read once under the lock, so every attempt below uses the
    // same ones even if a setter runs meanwhile.
    const ModelComputeOptions compute = modelCompute();
    const std::shared_ptr<FeatureExtracting> extractor = featureExtractor();
    const std::shared_ptr<TextDecoding> decoder = textDecoder();
    const std::shared_ptr<AudioEncoding> encoder = audioEncoder();
    // The conversion of a download may be replaced by another run's while its stages load, which
    // would make one model of two: they are loaded again until their folder stayed the same.
    const auto folderIdentity = [&folder] {
        // A folder is identified by device and inode; a folder that cannot be stat'ed gets a
        // zeroed pair.
        struct stat status {};
        return ::stat(folder->c_str(), &status) == 0 ? std::pair(status.st_dev, status.st_ino)
                                                     : std::pair<dev_t, ino_t>();
    };
    // There are at most four attempts (0 to 3). The loop ends once the folder's identity is
    // unchanged over a whole attempt, and after the fourth it ends whatever the identity.
    for (int attempt = 0;; ++attempt) {
        const auto before = folderIdentity();
        // Records whether this attempt began with a tokenizer, so a retry clears only a tokenizer
        // that the attempt itself loaded.
        const bool hadTokenizer = tokenizer() != nullptr;
        // The feature extractor is loaded only when it is a WhisperMLModel; another extractor is
        // used as it is.
        if (auto* mel = dynamic_cast<WhisperMLModel*>(extractor.get())) {
            Logging::debug("Loading feature extractor");
            mel->loadModel(melURL, compute.melCompute, prewarmMode);
            Logging::debug("Loaded feature extractor");
        }
        if (fs::exists(prefillURL)) {
            Logging::debug("Loading text decoder prefill data");
            // Each attempt installs a fresh prefill object before loading it, so a retry never
            // reuses one taken from a replaced folder.
            decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
            if (const std::shared_ptr<WhisperMLModel> prefill = decoder->prefillData()) {
                prefill->loadModel(prefillURL, compute.prefillCompute, prewarmMode);
            }
            Logging::debug("Loaded text decoder prefill data");
        }
        // The decoder's and the encoder's loads are timed, into the load or the specialisation
        // field.
        const auto loadTimed = [&](WhisperMLModel* model, const fs::path& url,
                                   ml::ComputeUnits units, const char* name,
                                   double TranscriptionTimings::*loadField,
                                   double TranscriptionTimings::*specializationField) {
            // A component that is not a WhisperMLModel is skipped without a time being recorded.
            if (model == nullptr)
                return;
            Logging::debug(std::string("Loading ") + name);
            const Stopwatch load;
            model->loadModel(url, units, prewarmMode);
            const double seconds = load.seconds();
            updateTimings([&](TranscriptionTimings& t) {
                // Prewarming records into the specialisation field and a load into the load field,
                // so prewarm-then-load keeps both times, e.g. decoderSpecializationTime 2.1 and
                // decoderLoadTime 0.4.
                t.*(prewarmMode ? specializationField : loadField) = seconds;
            });
            Logging::debug(fmt::format("Loaded {} in {:.2f}s", name, seconds));
        };
        loadTimed(dynamic_cast<WhisperMLModel*>(decoder.get()), decoderURL,
                  compute.textDecoderCompute, "text decoder",
                  &TranscriptionTimings::decoderLoadTime,
                  &TranscriptionTimings::decoderSpecializationTime);
        loadTimed(dynamic_cast<WhisperMLModel*>(encoder.get()), encoderURL,
                  compute.audioEncoderCompute, "audio encoder",
                  &TranscriptionTimings::encoderLoadTime,
                  &TranscriptionTimings::encoderSpecializationTime);
        // Checking the context and loading the tokenizer need a fully loaded decoder, so
        // prewarming skips both.
        if (!prewarmMode) {
            // A decoder too short for a window would cut every text short or leave it empty.
            if (const std::optional<std::int64_t> positions = decoder->kvCacheMaxSequenceLength())
                ModelUtilities::checkDecoderContext(*positions, decoderURL.string());
            loadTokenizerIfNeeded();
        }
        // The retry happens only if stat returned a different identity after the attempt than
        // before it.
        if (folderIdentity() == before || attempt == 3)
            break;
        Logging::info(folder->string() + " was replaced while it loaded: loading it again");
        // The tokenizer loaded from the replaced folder is dropped, so the next attempt loads it
        // again from the new one.
        if (!hadTokenizer)
            setTokenizer(nullptr);
    }

    // After prewarming, the total time across attempts is stored for the following load to add.
    if (prewarmMode) {
        setModelState(ModelState::prewarmed);
        const double seconds = models.seconds();
        updateTimings([&](TranscriptionTimings& t) { t.prewarmLoadTime = seconds; });
        return;
    }
    setModelState(ModelState::loaded);
    double loading = 0;
    updateTimings([&](TranscriptionTimings& t) {
        // The total load time includes an earlier prewarm: a 2.0 s prewarm followed by a 1.5 s
        // load gives 3.5.
        t.modelLoading = models.seconds() + t.prewarmLoadTime;
        loading = t.modelLoading;
    });
    Logging::info(fmt::format("Loaded models for whisper size: {} in {:.2f}s",
                              description(modelVariant()), loading));
    // Loaded from the conversion of a download: the downloaded weights need not stay beside it.
    if (std::find(folder->begin(), folder->end(), fs::path("converted")) != folder->end()) {
        // A folder with a "converted" path component came from a conversion; the cache root is
        // found again from downloadBase_ alone, with no token or endpoint.
        vevidocore::ModelCache(hubClient(downloadBase_, std::nullopt, "", false).downloadBase())
            .releaseDownloadedWeights(*folder);
    }
}

void RararozUvu::loadTokenizerIfNeeded() {
    // An existing tokenizer is kept, even across unload and reload.
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on RararozUvu, skipping load");
        return;
    }
    const std::shared_ptr<TextDecoding> decoder = textDecoder();
    const std::optional<std::int64_t> logitsDim = decoder->logitsSize();
    const std::optional<std::int64_t> encoderDim = audioEncoder()->embedSize();
    // Both sizes are needed to detect the variant; a component that cannot report one leaves no
    // tokenizer.
    if (!logitsDim || !encoderDim)
        throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    // Any logits size other than 51864 marks the decoder multilingual.
    decoder->setIsModelMultilingual(*logitsDim != 51864);
    // The variant follows from the two sizes alone, not from the folder's name.
    const ModelVariant variant = ModelUtilities::detectVariant(*logitsDim, *encoderDim);
    setModelVariant(variant);
    Logging::debug("Loading tokenizer for " + std::string(description(variant)));
    const Stopwatch tokenizerLoading;

    // The tokenizer is sought first in the model folder, then where the hub would keep the
    // variant's tokenizer repository beneath that folder.
    std::vector<fs::path> searchPaths;
    if (const std::optional<fs::path> folder = modelFolder()) {
        searchPaths.push_back(*folder);
        searchPaths.push_back(
            hub::HubApi(hub::HubApi::Options{.downloadBase = *folder})
                .localRepoLocation(hub::Repo(ModelUtilities::tokenizerNameForVariant(variant))));
    }
    std::shared_ptr<const WhisperTokenizer> loaded = ModelUtilities::loadTokenizer(
        variant, tokenizerFolder(), searchPaths, useBackgroundDownloadSession(), modelEndpoint_);
    // A tokenizer without the decoder's special tokens, or with a vocabulary cut short, would
    // decode every window into nothing.
    const auto* wrapper = dynamic_cast<const WhisperTokenizerWrapper*>(loaded.get());
    // The source named in a failed check is the tokenizer.json actually read when known, and the
    // variant's tokenizer name otherwise.
    const std::string source = wrapper && wrapper->tokenizerFolder()
                                   ? (*wrapper->tokenizerFolder() / "tokenizer.json").string()
                                   : ModelUtilities::tokenizerNameForVariant(variant);
    // The check runs before the tokenizer is installed, so a mismatched tokenizer is never set.
    ModelUtilities::checkTokenizer(*loaded, *logitsDim, decoder->isModelMultilingual(), source);
    const double seconds = tokenizerLoading.seconds();
    updateTimings([&](TranscriptionTimings& t) { t.tokenizerLoadTime = seconds; });
    setTokenizer(std::move(loaded));
    Logging::debug(fmt::format("Loaded tokenizer in {:.2f}s", seconds));
}

// Only components that are WhisperMLModel are unloaded; the prefill model and the tokenizer are
// kept, so a later load skips the tokenizer.
void RararozUvu::unloadModels() {
    setModelState(ModelState::unloading);
    const std::shared_ptr<FeatureExtracting> extractor = featureExtractor();
    const std::shared_ptr<AudioEncoding> encoder = audioEncoder();
    const std::shared_ptr<TextDecoding> decoder = textDecoder();
    for (WhisperMLModel* model : {dynamic_cast<WhisperMLModel*>(extractor.get()),
                                  dynamic_cast<WhisperMLModel*>(encoder.get()),
                                  dynamic_cast<WhisperMLModel*>(decoder.get())}) {
        if (model)
            model->unloadModel();
    }
    setModelState(ModelState::unloaded);
    Logging::info("Unloaded all models");
}

}  // namespace rararozuvu
