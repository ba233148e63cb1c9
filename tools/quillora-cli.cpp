// quillora-cli: transcribes audio files with a Whisper model on the CPU.
//
//   quillora-cli --model-path <model folder> [options] <audio file>...
//   quillora-cli --model <name> [options] <audio file>...
//   quillora-cli convert <checkpoint folder> <model folder>
//
// The text of each file goes to standard output; progress, timings and diagnostics go to
// standard error. Run with --help for the options.
//
// Exit status: 0 when every file was transcribed and every output written; 1 when a file, the
// model, an output file or standard output failed (each failure is one line on standard error);
// 2 when the command line itself is wrong, before anything is loaded.

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "SignalEnding.h"
#include "StandardStreams.h"
#include "hub/HubApi.h"
#include "ml/whisper/CheckpointConversion.h"
#include "rararozuvu/RararozUvu.h"
#include "rararozuvu/audio/AudioFile.h"
#include "rararozuvu/models/ModelUtilities.h"
#include "rararozuvu/results/ResultWriting.h"
#include "rararozuvu/results/TranscriptionUtilities.h"
#include "vevidocore/ModelCache.h"
#include "vevidocore/PrintableText.h"

namespace {

namespace fs = std::filesystem;
using rararozuvu::DecodingOptions;
using rararozuvu::RararozUvu;

constexpr std::string_view kUsage = R"(usage:
  quillora-cli (--model-path DIR | --model NAME) [options] [--] AUDIO...
  quillora-cli convert CHECKPOINT_DIR MODEL_DIR

Transcribes each audio file and prints its text (nothing for a file without speech).

Model:
  --model-path DIR        a model folder (as made by "convert")
  --model NAME            a model of the hub repository, e.g. tiny.en; downloaded once
  --model-repo REPO       the hub repository (default vevidoinc/rararozuvu-coreml)
  --download-base DIR     where downloads are kept (default: the hub client's folder)
  --endpoint URL          the hub (default: HUB_ENDPOINT, else the built-in one)

Decoding:
  --language CODE         spoken language (multilingual models)
  --task transcribe|translate
  --temperature T         first temperature, 0 or more (default 0)
  --fallback-count N      retries at higher temperatures, 0 or more (default 5)
  --sample-length N       most tokens per 30 s window, 1 or more (default 224)
  --without-timestamps    decode without timestamp tokens (one segment per window)
  --prompt TEXT           text the speech continues, e.g. names and spellings to prefer
  --word-timestamps       time every word
  --chunking vad|none     cut long audio at silences and transcribe the pieces in parallel
  --workers N             most pieces transcribed at once; 0 for all (default 16)

Output:
  --output-format LIST    any of txt, srt, vtt, json, separated by commas; files are named after
                          the audio file (default: none, the text is printed)
  --output-dir DIR        where the files go, created when missing (default .)
  --keep-special-tokens   keep the decoder's special tokens (<|0.00|> ...) in the segment texts
                          of the srt, vtt and json files
  --timings               print the timing report of each file on standard error
  --verbose               the library's debug log on standard error
  -h, --help              this text
  --                      ends the options: every later argument is an audio file

Exit status: 0 success; 1 a file, the model, an output file or standard output failed;
2 the command line is wrong.
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Standard output could not take the text: the transcript is lost, so the run has failed.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A standard output closed at start stands on /dev/null (see reopenClosedStreams): the transcript
// would be lost, so every use of it fails as a write to a closed descriptor does.
bool outputClosedAtStart = false;

OutputError closedOutput() {
    return OutputError(
        fmt::format("cannot write to standard output: {} (it was closed when the program started)",
                    std::strerror(EBADF)));
}

// Writes all of `text` to standard output. Unbuffered, so that a full disk or a closed pipe is
// seen at the write that hit it, with its own errno.
void printOut(std::string_view text) {
    if (outputClosedAtStart)
        throw closedOutput();
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw OutputError(
                fmt::format("cannot write to standard output: {}", std::strerror(errno)));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Some files report a failed write only when they are closed.
void closeOut() {
    if (outputClosedAtStart)
        throw closedOutput();
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) {
        throw OutputError(fmt::format("cannot write to standard output: {}", std::strerror(errno)));
    }
}

// Standard error is shared by the threads that report and by the download's progress bar, which
// redraws its line in place: whatever is written after the bar starts on a line of its own.
std::mutex errorMutex;
bool barLineOpen = false;

void writeError(std::string_view text) {
    std::lock_guard lock(errorMutex);
    if (barLineOpen) {
        std::fputc('\n', stderr);
        barLineOpen = false;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// One line on standard error about what went wrong. What it quotes (file names, the library's
// messages, which quote model files in turn) shows its control characters escaped, so that a
// hostile name cannot retitle or clear the terminal.
std::string reportLine(std::string_view message) {
    return fmt::format("quillora-cli: {}\n", vevidocore::printable(message));
}

void report(std::string_view message) {
    writeError(reportLine(message));
}

struct Arguments {
    std::optional<std::string> modelPath;
    std::optional<std::string> model;
    std::optional<std::string> modelRepo;
    std::optional<std::string> downloadBase;
    std::optional<std::string> endpoint;
    DecodingOptions::Parameters decoding;
    std::optional<std::string> prompt;
    std::set<std::string> formats;
    std::string outputDir = ".";
    bool timings = false;
    bool verbose = false;
    bool help = false;
    std::vector<std::string> audio;
};

template <class Number>
Number parseNumber(std::string_view option, std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw UsageError(fmt::format("{} needs {}, not \"{}\"", option,
                                     std::is_integral_v<Number> ? "a whole number" : "a number",
                                     text));
    }
    return value;
}

template <class Number>
Number parseAtLeast(std::string_view option, std::string_view text, Number least) {
    const Number value = parseNumber<Number>(option, text);
    if (!(value >= least) || !std::isfinite(static_cast<double>(value))) {
        throw UsageError(
            fmt::format("{} must be a number of at least {}, not \"{}\"", option, least, text));
    }
    return value;
}

Arguments parseArguments(const std::vector<std::string_view>& args) {
    Arguments a;
    a.decoding.skipSpecialTokens = true;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError(fmt::format("{} needs a value", arg));
            return std::string(args[++i]);
        };
        if (optionsEnded || arg.size() < 2 || !arg.starts_with("-")) {
            a.audio.emplace_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            a.help = true;
        } else if (arg == "--model-path") {
            a.modelPath = value();
        } else if (arg == "--model") {
            a.model = value();
        } else if (arg == "--model-repo") {
            a.modelRepo = value();
            if (!hub::Repo::isValidId(*a.modelRepo)) {
                throw UsageError(fmt::format(
                    "--model-repo names a repository as owner/name, not \"{}\"", *a.modelRepo));
            }
        } else if (arg == "--download-base") {
            a.downloadBase = value();
        } else if (arg == "--endpoint") {
            a.endpoint = value();
        } else if (arg == "--language") {
            a.decoding.language = value();
        } else if (arg == "--task") {
            const std::string task = value();
            if (task != "transcribe" && task != "translate")
                throw UsageError("--task is transcribe or translate");
            a.decoding.task = task == "translate" ? rararozuvu::DecodingTask::translate
                                                  : rararozuvu::DecodingTask::transcribe;
        } else if (arg == "--temperature") {
            a.decoding.temperature = parseAtLeast<float>(arg, value(), 0.0f);
        } else if (arg == "--fallback-count") {
            a.decoding.temperatureFallbackCount = parseAtLeast<std::int64_t>(arg, value(), 0);
        } else if (arg == "--sample-length") {
            a.decoding.sampleLength = parseAtLeast<std::int64_t>(arg, value(), 1);
        } else if (arg == "--without-timestamps") {
            a.decoding.withoutTimestamps = true;
        } else if (arg == "--prompt") {
            a.prompt = value();
        } else if (arg == "--word-timestamps") {
            a.decoding.wordTimestamps = true;
        } else if (arg == "--chunking") {
            const std::optional<rararozuvu::ChunkingStrategy> strategy =
                rararozuvu::chunkingStrategyFromRawValue(value());
            if (!strategy)
                throw UsageError("--chunking is vad or none");
            a.decoding.chunkingStrategy = strategy;
        } else if (arg == "--workers") {
            a.decoding.concurrentWorkerCount = parseAtLeast<std::int64_t>(arg, value(), 0);
        } else if (arg == "--output-format") {
            const std::string list = value();
            for (std::size_t start = 0; start <= list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                const std::string format = list.substr(start, comma - start);
                if (format != "txt" && format != "srt" && format != "vtt" && format != "json") {
                    throw UsageError(fmt::format("unknown output format \"{}\"", format));
                }
                a.formats.insert(format);
                start = comma + 1;
            }
        } else if (arg == "--output-dir") {
            a.outputDir = value();
            if (a.outputDir.empty())
                throw UsageError("--output-dir needs a folder");
        } else if (arg == "--keep-special-tokens") {
            a.decoding.skipSpecialTokens = false;
        } else if (arg == "--timings") {
            a.timings = true;
        } else if (arg == "--verbose") {
            a.verbose = true;
        } else {
            throw UsageError(fmt::format("unknown option {}", arg));
        }
    }
    if (a.help)
        return a;
    if (a.modelPath.has_value() == a.model.has_value()) {
        throw UsageError("give either --model-path or --model");
    }
    if (a.audio.empty())
        throw UsageError("no audio file given");
    // Output files are named after the audio file, so two inputs of one name would overwrite
    // each other's transcripts.
    if (!a.formats.empty()) {
        std::map<std::string, const std::string*> byStem;
        for (const std::string& file : a.audio) {
            const auto [seen, fresh] = byStem.emplace(fs::path(file).stem().string(), &file);
            if (!fresh) {
                throw UsageError(fmt::format(
                    "{} and {} would both be written as {}.*; give them different names",
                    *seen->second, file, seen->first));
            }
        }
        // Nor may a transcript take the place of the recording it is made from, as it would for
        // a recording named "talk.json" in the output folder, or linked to from elsewhere.
        for (const std::string& file : a.audio) {
            const std::string stem = fs::path(file).stem().string();
            for (const std::string& format : a.formats) {
                std::error_code error;
                if (fs::equivalent(file, fs::path(a.outputDir) / (stem + "." + format), error) &&
                    !error) {
                    throw UsageError(fmt::format(
                        "the {} transcript of {} would replace the file itself; give another "
                        "--output-dir",
                        format, file));
                }
            }
        }
    }
    return a;
}

// A bar on standard error that redraws itself in place.
void drawProgress(const hub::Progress& progress) {
    constexpr int kWidth = 30;
    const double fraction = std::clamp(progress.fractionCompleted(), 0.0, 1.0);
    const int filled = static_cast<int>(fraction * kWidth);
    std::lock_guard lock(errorMutex);
    fmt::print(stderr, "\rDownloading model [{}{}] {}/{} files", std::string(filled, '#'),
               std::string(kWidth - filled, ' '), progress.completedUnitCount(),
               progress.totalUnitCount());
    barLineOpen = !progress.isFinished();
    if (!barLineOpen)
        std::fputc('\n', stderr);
}

std::string timingsTable(const std::string& file, const rararozuvu::TranscriptionTimings& t,
                         const rararozuvu::TranscriptionTimings& loading) {
    const double total = t.fullPipeline;
    std::string table = fmt::format("Timings for {}\n", vevidocore::printable(file));
    const auto line = [&](std::string_view name, double seconds, double runs) {
        table += fmt::format("  {:<22}{:>10.1f} ms {:>6} runs {:>6.1f}%\n", name, seconds * 1000.0,
                             runs, total > 0 ? 100.0 * seconds / total : 0.0);
    };
    table += fmt::format("  {:<22}{:>10.2f} s\n", "audio", t.inputAudioSeconds);
    table += fmt::format("  {:<22}{:>10.1f} ms\n", "model loading", loading.modelLoading * 1000.0);
    table += fmt::format("  {:<22}{:>10.1f} ms\n", "audio loading", loading.audioLoading * 1000.0);
    line("audio processing", t.audioProcessing, t.totalAudioProcessingRuns);
    line("mel spectrogram", t.logmels, t.totalLogmelRuns);
    line("encoding", t.encoding, t.totalEncodingRuns);
    line("prefill", t.prefill, 1);
    line("decoding loop", t.decodingLoop, t.totalDecodingWindows);
    line("  predictions", t.decodingPredictions, t.totalDecodingLoops);
    line("  filtering", t.decodingFiltering, t.totalDecodingLoops);
    line("  sampling", t.decodingSampling, t.totalDecodingLoops);
    line("  kv caching", t.decodingKvCaching, t.totalKVUpdateRuns);
    line("  fallbacks", t.decodingFallback, t.totalDecodingFallbacks);
    line("  windowing", t.decodingWindowing, t.totalDecodingWindows);
    line("  word timestamps", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns);
    table +=
        fmt::format("  {:<22}{:>10.1f} ms  ({:.2f}x real time, {:.1f} tokens/s)\n", "full pipeline",
                    total * 1000.0, t.inputAudioSeconds / std::max(total, 1e-9),
                    t.totalDecodingLoops / std::max(total, 1e-9));
    return table;
}

// Refuses, before the model is loaded, inputs that cannot be audio files at all. One line each.
bool checkInputs(const std::vector<std::string>& audio) {
    bool usable = true;
    for (const std::string& file : audio) {
        std::error_code error;
        const fs::file_status status = fs::status(file, error);
        if (error || !fs::exists(status)) {
            report(fmt::format("{}: {}", file, error ? error.message() : std::strerror(ENOENT)));
            usable = false;
        } else if (!fs::is_regular_file(status)) {
            report(fmt::format("{}: not a regular file", file));
            usable = false;
        }
    }
    return usable;
}

// Leading and trailing white space only, as a text printed for silence would be.
bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// What each file gives, made as soon as it is transcribed: its files are written at once, and
// what it prints (the lines of what failed, its text, its timings) is printed in the order of the
// files. A run ended part way keeps every file it finished.
class FileOutputs {
public:
    FileOutputs(const Arguments& a, const RararozUvu& facade)
        : a_(a), facade_(facade), done_(a.audio.size()) {}

    // From the thread that transcribed the file.
    void finished(std::size_t index, const rararozuvu::TranscriptionOutcome& outcome) {
        Done done;
        try {
            done = make(a_.audio[index], outcome);
        } catch (const std::exception& e) {
            done = {.errors = reportLine(fmt::format("{}: {}", a_.audio[index], e.what())),
                    .failures = 1};
        }
        std::lock_guard lock(mutex_);
        done_[index] = std::move(done);
        for (; next_ < done_.size() && done_[next_]; ++next_) {
            print(*done_[next_]);
        }
    }

    // After the last file: standard output closed, and the exit status.
    int end() {
        if (!outputFailure_) {
            try {
                closeOut();
            } catch (const OutputError& e) {
                outputFailure_ = e.what();
            }
        }
        if (outputFailure_) {
            report(*outputFailure_);
            ++failures_;
        }
        return failures_ == 0 ? 0 : 1;
    }

private:
    struct Done {
        std::string errors;  // lines for standard error
        std::string text;    // for standard output; empty for silence
        std::string timings;
        int failures = 0;
    };

    Done make(const std::string& file, const rararozuvu::TranscriptionOutcome& outcome) const {
        Done done;
        if (outcome.isFailure()) {
            done.errors = reportLine(fmt::format("{}: {}", file, outcome.errorDescription()));
            done.failures = 1;
            return done;
        }
        // Chunked audio gives one result per piece; files and timings are of the whole.
        const auto result =
            rararozuvu::mergeTranscriptionResults({outcome.get().begin(), outcome.get().end()});
        const std::string stem = fs::path(file).stem().string();
        for (const std::string& format : a_.formats) {
            rararozuvu::Result<std::string> written = rararozuvu::Result<std::string>::success("");
            if (format == "srt")
                written = rararozuvu::WriteSRT(a_.outputDir).write(*result, stem);
            if (format == "vtt")
                written = rararozuvu::WriteVTT(a_.outputDir).write(*result, stem);
            if (format == "json")
                written = rararozuvu::WriteJSON(a_.outputDir).write(*result, stem);
            if (format == "txt") {
                try {
                    const std::string text = isBlank(result->text()) ? "" : result->text() + "\n";
                    rararozuvu::resultwriting::writeAtomically(
                        (fs::path(a_.outputDir) / (stem + ".txt")).string(), text);
                } catch (...) {
                    written = rararozuvu::Result<std::string>::currentFailure();
                }
            }
            if (written.isFailure()) {
                done.errors += reportLine(fmt::format("cannot write {} of {}: {}", format, file,
                                                      written.errorDescription()));
                ++done.failures;
            }
        }
        if (!isBlank(result->text())) {
            done.text = fmt::format("{}{}\n", a_.audio.size() > 1 ? file + ": " : std::string(),
                                    result->text());
        }
        if (a_.timings)
            done.timings = timingsTable(file, result->timings(), facade_.currentTimings());
        return done;
    }

    // mutex_ is held.
    void print(const Done& done) {
        writeError(done.errors);
        failures_ += done.failures;
        // After a failed write standard output takes nothing more, but the files still are
        // written.
        if (!outputFailure_ && !done.text.empty()) {
            try {
                printOut(done.text);
            } catch (const OutputError& e) {
                outputFailure_ = e.what();
            }
        }
        writeError(done.timings);
    }

    const Arguments& a_;
    const RararozUvu& facade_;
    std::mutex mutex_;
    std::vector<std::optional<Done>> done_;
    std::size_t next_ = 0;  // the first file not printed yet
    int failures_ = 0;
    std::optional<std::string> outputFailure_;
};

int transcribe(const Arguments& a) {
    if (!checkInputs(a.audio))
        return 1;
    if (!a.formats.empty()) {
        std::error_code error;
        fs::create_directories(a.outputDir, error);
        if (!error && !fs::is_directory(a.outputDir, error))
            error = std::make_error_code(std::errc::not_a_directory);
        if (error) {
            report(fmt::format("cannot use {} as the output folder: {}", a.outputDir,
                               error.message()));
            return 1;
        }
    }

    // The hub and the folder of the model's download are also where a tokenizer that the model
    // folder lacks is fetched from and kept.
    const char* fromEnvironment = std::getenv("HUB_ENDPOINT");
    const std::string endpoint = a.endpoint                   ? *a.endpoint
                                 : fromEnvironment != nullptr ? std::string(fromEnvironment)
                                                              : hub::HubApi::defaultEndpoint();
    const std::optional<fs::path> downloadBase =
        a.downloadBase ? std::optional<fs::path>(*a.downloadBase) : std::nullopt;
    rararozuvu::RararozUvuConfig config{.downloadBase = downloadBase,
                                        .modelEndpoint = endpoint,
                                        .verbose = a.verbose,
                                        .logLevel = vevidocore::Logging::LogLevel::debug,
                                        .download = false};
    if (a.modelPath) {
        if (!fs::is_directory(*a.modelPath)) {
            report(fmt::format("no model folder at {}", *a.modelPath));
            return 1;
        }
        config.modelFolder = *a.modelPath;
    } else {
        // Downloaded here rather than inside the facade, so that the download can show progress.
        const std::string repo = a.modelRepo.value_or(RararozUvu::defaultModelRepo);
        fs::path folder;
        try {
            folder = RararozUvu::download(*a.model, downloadBase, false, repo, std::nullopt,
                                          endpoint, drawProgress);
        } catch (const std::exception& e) {
            // The hub's reason alone ("Could not connect to the server") names neither the
            // model nor the hub.
            report(fmt::format("cannot download {} from the repository {} at {}: {}", *a.model,
                               repo, endpoint, e.what()));
            return 1;
        }
        // A repository may publish a standard checkpoint instead of model folders: it is
        // converted once, beside the download cache's own files.
        const fs::path cacheRoot =
            hub::HubApi(hub::HubApi::Options{.downloadBase = downloadBase, .endpoint = endpoint})
                .downloadBase();
        const std::optional<fs::path> modelFolder =
            vevidocore::ModelCache(cacheRoot).modelFolderOfDownload(folder);
        if (!modelFolder) {
            report(
                fmt::format("{} holds neither model bundles (TextDecoder.mlmodelc) nor a "
                            "checkpoint (config.json and model.safetensors)",
                            folder.string()));
            return 1;
        }
        config.modelFolder = modelFolder->string();
    }
    // The decoding libraries and the ones they pull in load beside the model rather than after
    // it.
    std::jthread prepareDecoding(rararozuvu::AudioFile::prepareDecoding, std::cref(a.audio));
    std::unique_ptr<RararozUvu> facade;
    try {
        facade = RararozUvu::create(config);
    } catch (const std::exception& e) {
        const fs::path folder(*config.modelFolder);
        if (fs::exists(folder / "model.safetensors") && fs::exists(folder / "config.json")) {
            report(
                fmt::format("{} is a checkpoint, not a model folder; make one from it with "
                            "\"quillora-cli convert {} MODEL_DIR\"",
                            folder.string(), folder.string()));
        } else {
            report(fmt::format("cannot load the model in {}: {}", folder.string(), e.what()));
        }
        return 1;
    }

    DecodingOptions::Parameters parameters = a.decoding;
    if (a.prompt && !a.prompt->empty()) {
        const auto tokenizer = facade->tokenizer();
        if (!tokenizer) {
            report(
                fmt::format("the model in {} has no tokenizer for --prompt", *config.modelFolder));
            return 1;
        }
        const std::int64_t specialBegin = tokenizer->specialTokens().specialTokenBegin;
        std::vector<std::int64_t> tokens;
        // Words inside a transcript follow a blank, as the prompt's first word does here.
        for (std::int64_t token : tokenizer->encode(" " + *a.prompt)) {
            if (token < specialBegin)
                tokens.push_back(token);
        }
        parameters.promptTokens = std::move(tokens);
    }
    const DecodingOptions options(parameters);
    FileOutputs outputs(a, *facade);
    facade->transcribeWithResults(
        a.audio, options, {},
        [&](std::size_t index, const rararozuvu::TranscriptionOutcome& outcome) {
            outputs.finished(index, outcome);
        });
    return outputs.end();
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<tools::ClosedStreams> closed = tools::reopenClosedStreams();
    if (!closed)
        return 1;
    // Before any other thread starts, so that every one has the two signals blocked.
    const tools::SignalEnding signalEnding;
    outputClosedAtStart = closed->output;
    // A reader that went away is reported as a failed write, not by a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        if (args.empty()) {
            writeError(kUsage);
            return 2;
        }
        if (args[0] == "convert") {
            if (args.size() != 3)
                throw UsageError("convert needs a checkpoint folder and a model folder");
            // The tokenizer files the model folder gets must load as the model's load will
            // load them.
            ml::convertCheckpointInto(
                fs::path(args[1]), fs::path(args[2]), [](const fs::path& converted) {
                    rararozuvu::ModelUtilities::requireLoadableTokenizer(converted);
                });
            writeError(fmt::format("wrote {}\n", vevidocore::printable(args[2])));
            return 0;
        }
        const Arguments arguments = parseArguments(args);
        if (arguments.help) {
            printOut(kUsage);
            closeOut();
            return 0;
        }
        return transcribe(arguments);
    } catch (const UsageError& e) {
        report(fmt::format("{} (see quillora-cli --help)", e.what()));
        return 2;
    } catch (const std::exception& e) {
        report(e.what());
        return 1;
    }
}
