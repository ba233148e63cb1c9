/*
 * Moves a model through download, prewarm, load and unload states, hands the work to a ModelLoader
 * and a ModelDownloader, and reports each state change to a callback. Each operation checks the
 * current state and sets a transitional state before calling the loader. If the loader throws, the
 * operation resets the state to unloaded and rethrows. prewarmModels and loadModels download first
 * when the state is unloaded. mutex_ guards the state, the model path and the callback, while
 * inflightMutex_ guards the one background run of ensureModelsLoaded that concurrent callers
 * share.
 */
#include "vevidocore/ModelManager.h"

#include <cxxabi.h>
#include <condition_variable>
#include <typeinfo>

#include "vevidocore/CancellationError.h"
#include "vevidocore/Logging.h"
#include "vevidocore/VevidoCoreError.h"

namespace vevidocore {

namespace fs = std::filesystem;

// Shared by the background thread and every caller waiting on it; done and error are written under
// mutex before finished is notified.
struct ModelManager::Run {
    std::mutex mutex;
    std::condition_variable_any finished;
    bool done = false;
    std::exception_ptr error;
};

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader,
                           std::shared_ptr<ModelDownloader> downloader)
    : loader_(std::move(loader)), downloader_(std::move(downloader)) {}

// Joins the last background run in the body, so that run ends before the members it uses are
// destroyed.
ModelManager::~ModelManager() {
    if (inflightThread_.joinable())
        inflightThread_.join();
}

// Computed once, from the dynamic type, so a subclass logs under its own name.
// "vevidocore::ModelManager" becomes "ModelManager", and "a::Foo<b::C>" becomes "Foo<b::C>"
// because scope operators inside angle brackets are skipped. A failed demangle falls back to the
// raw type name.
std::string ModelManager::loggerName() const {
    std::call_once(loggerNameOnce_, [this] {
        const char* mangled = typeid(*this).name();
        int status = 0;
        // __cxa_demangle allocates its buffer with malloc, hence std::free as the deleter.
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
        std::string name = status == 0 && demangled ? demangled.get() : mangled;
        // The unqualified name: what follows the last scope operator outside template arguments.
        int depth = 0;
        std::size_t start = 0;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '<')
                ++depth;
            else if (name[i] == '>')
                --depth;
            else if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':')
                start = i + 2;
        }
        loggerName_ = name.substr(start);
    });
    return loggerName_;
}

ModelState ModelManager::modelState() const {
    std::lock_guard lock(mutex_);
    return modelState_;
}

// The callback is copied under the lock and called after the lock is released, so it may call back
// into the manager. It fires, with the old and new states, only when the state actually changes.
void ModelManager::setModelState(ModelState state) {
    ModelState old;
    StateCallback callback;
    {
        std::lock_guard lock(mutex_);
        old = modelState_;
        modelState_ = state;
        callback = modelStateCallback_;
    }
    if (old != state && callback)
        callback(old, state);
}

ModelManager::StateCallback ModelManager::modelStateCallback() const {
    std::lock_guard lock(mutex_);
    return modelStateCallback_;
}

void ModelManager::setModelStateCallback(StateCallback callback) {
    std::lock_guard lock(mutex_);
    modelStateCallback_ = std::move(callback);
}

std::optional<fs::path> ModelManager::modelPath() const {
    std::lock_guard lock(mutex_);
    return modelPath_;
}

std::optional<fs::path> ModelManager::modelFolder() const {
    if (auto folder = loader_->modelFolder())
        return fs::path(*folder);
    return std::nullopt;
}

bool ModelManager::isAvailable() const {
    const ModelState state = modelState();
    return state == ModelState::loading || state == ModelState::loaded ||
           state == ModelState::downloaded;
}

bool ModelManager::isLoaded() const {
    return modelState() == ModelState::loaded;
}

// A path set by downloadModels wins over the loader's configured folder.
fs::path ModelManager::modelPathForLoad() const {
    if (auto path = modelPath())
        return *path;
    if (auto folder = modelFolder())
        return *folder;
    throw VevidoCoreError::invalidConfiguration(
        "No model path available. Call downloadModels() first, or provide modelFolder.");
}

// Does nothing unless the state is unloaded; a folder set on the loader skips the downloader and
// counts as downloaded.
void ModelManager::downloadModels(const ModelDownloader::ProgressCallback& progressCallback) {
    const std::string L = loggerName();
    const ModelState state = modelState();
    if (state != ModelState::unloaded) {
        Logging::debug(Logging::Separator{""}, "[", L,
                       "] Models already downloaded (state: ", description(state),
                       "), skipping download");
        return;
    }
    if (auto folder = loader_->modelFolder()) {
        Logging::debug(Logging::Separator{""}, "[", L, "] modelFolder is set, skipping download");
        {
            std::lock_guard lock(mutex_);
            // The path is stored before the state turns downloaded, so anyone who sees downloaded
            // finds the path set.
            modelPath_ = fs::path(*folder);
        }
        setModelState(ModelState::downloaded);
        return;
    }
    Logging::info(Logging::Separator{""}, "[", L, "] Starting download process...");
    setModelState(ModelState::downloading);
    std::string path;
    try {
        path = loader_->downloadModels(*downloader_, progressCallback);
    } catch (const std::exception& e) {
        setModelState(ModelState::unloaded);
        Logging::error(Logging::Separator{""}, "[", L, "] Failed to download models: ", e.what());
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        modelPath_ = fs::path(path);
    }
    setModelState(ModelState::downloaded);
    Logging::info(Logging::Separator{""}, "[", L, "] Models downloaded to ", path);
}

// The true argument asks the loader to prewarm. Only downloaded may move to prewarming; loaded or
// any transitional state throws. modelPathForLoad runs before the state checks, so a manager with
// no path throws even when it is already prewarmed.
void ModelManager::prewarmModels() {
    const std::string L = loggerName();
    if (modelState() == ModelState::unloaded)
        downloadModels();
    const fs::path path = modelPathForLoad();
    const ModelState state = modelState();
    if (state == ModelState::prewarmed) {
        Logging::debug(Logging::Separator{""}, "[", L, "] Models already prewarmed, skipping");
        return;
    }
    if (state != ModelState::downloaded) {
        throw VevidoCoreError::invalidConfiguration("Cannot prewarm in state: " +
                                                    std::string(description(state)));
    }
    setModelState(ModelState::prewarming);
    try {
        loader_->loadModels(path.string(), true);
    } catch (const std::exception& e) {
        setModelState(ModelState::unloaded);
        Logging::error(Logging::Separator{""}, "[", L, "] Failed to prewarm models: ", e.what());
        throw;
    }
    setModelState(ModelState::prewarmed);
    Logging::info(Logging::Separator{""}, "[", L, "] Models prewarmed successfully");
}

// Accepts prewarmed or downloaded. After a successful load, the downloader is asked to release the
// downloaded weights behind path, and its answer is ignored.
void ModelManager::loadModels() {
    const std::string L = loggerName();
    if (modelState() == ModelState::unloaded)
        downloadModels();
    const fs::path path = modelPathForLoad();
    const ModelState state = modelState();
    if (state == ModelState::loaded) {
        Logging::debug(Logging::Separator{""}, "[", L, "] Models already loaded, skipping");
        return;
    }
    if (state != ModelState::prewarmed && state != ModelState::downloaded) {
        throw VevidoCoreError::invalidConfiguration("Cannot load in state: " +
                                                    std::string(description(state)));
    }
    setModelState(ModelState::loading);
    try {
        loader_->loadModels(path.string(), false);
    } catch (const std::exception& e) {
        setModelState(ModelState::unloaded);
        Logging::error(Logging::Separator{""}, "[", L, "] Failed to load models: ", e.what());
        throw;
    }
    setModelState(ModelState::loaded);
    Logging::info(Logging::Separator{""}, "[", L, "] Models loaded successfully");
    // The model loaded from its conversion: the downloaded weights need not stay beside it.
    downloader_->releaseDownloadedWeights(path, std::nullopt);
}

// Only loaded or prewarmed models are unloaded; from any other state the call returns quietly.
void ModelManager::unloadModels() {
    const ModelState state = modelState();
    if (state != ModelState::loaded && state != ModelState::prewarmed)
        return;
    setModelState(ModelState::unloading);
    loader_->unloadModels();
    setModelState(ModelState::unloaded);
}

// A caller that finds no run in flight starts one on a background thread; later callers share that
// run, wait for it and rethrow its error.
void ModelManager::ensureModelsLoaded(std::stop_token stop) {
    if (modelState() == ModelState::loaded)
        return;
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(inflightMutex_);
        run = inflightLoad_;
        if (!run) {
            run = std::make_shared<Run>();
            // Move-assigning the jthread below joins the previous thread while inflightMutex_ is
            // held. That worker no longer needs inflightMutex_ once it has cleared the slot, so
            // the join cannot deadlock.
            inflightLoad_ = run;
            // The previous run's thread has left the slot already; joining it is immediate.
            inflightThread_ = std::jthread([this, run] {
                std::exception_ptr error;
                try {
                    // Checked again because the state may have become loaded between the caller's
                    // check and the start of this thread.
                    if (modelState() != ModelState::loaded) {
                        downloadModels();
                        loadModels();
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                {
                    // The slot is cleared before done is set, so a caller arriving afterwards
                    // starts a fresh run instead of joining a finished one.
                    std::lock_guard slot(inflightMutex_);
                    if (inflightLoad_ == run)
                        inflightLoad_.reset();
                }
                // done and error are set under run->mutex, so a waiter cannot test the predicate
                // and then miss the notification.
                std::lock_guard done(run->mutex);
                run->error = error;
                run->done = true;
                run->finished.notify_all();
            });
        }
    }
    std::unique_lock lock(run->mutex);
    // The wait ends early when stop is requested; that caller throws CancellationError while the
    // run goes on for the others.
    if (!run->finished.wait(lock, stop, [&] { return run->done; }))
        throw CancellationError();
    // Every waiter rethrows the same exception object.
    if (run->error)
        std::rethrow_exception(run->error);
}

}  // namespace vevidocore
