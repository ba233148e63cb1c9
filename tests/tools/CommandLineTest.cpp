// quillora-cli run as a user runs it: a table of command lines, each with the exit status and the
// line on standard error it must give, against files made in a temporary folder.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../Quillora/support/WaitFor.h"
#include "../VevidoCore/ConversionLeftovers.h"
#include "AudioFixtures.h"
#include "FileHashes.h"
#include "SignalEnding.h"
#include "TestHub.h"
#include "TestSupport.h"
#include "hub/HubApi.h"
#include "ml/whisper/CheckpointConversion.h"
#include "vevidocore/TemporaryPaths.h"

namespace {

namespace fs = std::filesystem;
using hub::testing::fileHashes;
using rararozuvu::testing::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kShared = QUILLORA_SHARED_DIR;
const fs::path kCheckpoint = kShared / "models/tiny-en-synth";
const fs::path kSpeech = kShared / "data/audio-synth/sample_000.wav";
// The same shapes with other weights: another model, and another text.
const fs::path kRandom = kShared / "models/tiny-en-random";

// Where the program's standard output goes: nowhere at all when it is closed.
enum class Stdout { pipe, devFull, closedPipe, closed };

struct CliRun {
    int status = -1;  // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

// Runs quillora-cli with `args`, collecting both outputs. `fileSizeLimit` caps the size of any
// file the program writes, so a write fails with the cause the system gives (EFBIG), as a full
// disk would fail with ENOSPC.
// `beforeExec` runs in the child just before the program starts (limits, another user).
CliRun runCli(const std::vector<std::string>& args, Stdout stdoutMode = Stdout::pipe,
              std::optional<rlim_t> fileSizeLimit = std::nullopt,
              const char* program = QUILLORA_CLI, const std::function<void()>& beforeExec = {}) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    if (stdoutMode == Stdout::closedPipe) {
        ::close(outPipe[0]);
        outPipe[0] = -1;
    }
    const int devFull = stdoutMode == Stdout::devFull ? ::open("/dev/full", O_WRONLY) : -1;
    std::vector<std::string> argv_{program};
    argv_.insert(argv_.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (stdoutMode == Stdout::closed) {
            ::close(STDOUT_FILENO);
        } else {
            ::dup2(devFull >= 0 ? devFull : outPipe[1], STDOUT_FILENO);
        }
        ::dup2(errPipe[1], STDERR_FILENO);
        if (fileSizeLimit) {
            const rlimit limit{*fileSizeLimit, *fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        if (beforeExec) {
            beforeExec();
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (devFull >= 0) {
        ::close(devFull);
    }

    CliRun run;
    // A program that never ends (a FIFO opened for reading) fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "quillora-cli did not finish: "
                          << fmt::format("{}", fmt::join(args, " "));
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last line of a run's standard output: the hub client reports on it whether it found a
// token while the network monitor is off.
std::string transcript(const std::string& out) {
    const std::size_t start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    return start == std::string::npos ? out : out.substr(start + 1);
}

// The trained test model converted once per test program, and the inputs the table names.
class CommandLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        const CliRun convert = runCli({"convert", kCheckpoint.string(), path("model")});
        ASSERT_EQ(convert.status, 0) << convert.err;
        const CliRun random = runCli({"convert", kRandom.string(), path("random-model")});
        ASSERT_EQ(random.status, 0) << random.err;

        fs::copy_file(kSpeech, path("speech.wav"));
        fs::copy_file(kSpeech, path("-dash.wav"));
        fs::create_directories(path("d1"));
        fs::create_directories(path("d2"));
        fs::copy_file(kSpeech, path("d1/a.wav"));
        fs::copy_file(kShared / "data/audio-synth/sample_001.wav", path("d2/a.wav"));
        fs::create_directories(path("in-place"));
        fs::copy_file(kSpeech, path("in-place/talk.json"));
        fs::create_directories(path("linked"));
        fs::create_symlink(path("in-place/talk.json"), path("linked/talk.json"));
        // The longest name a file system takes is 255 bytes; ".json" must still fit after it.
        fs::copy_file(kSpeech, path(std::string(248, 'n') + ".wav"));
        // 40 s, long enough to be cut into pieces by the voice activity chunking.
        rararozuvu::testing::writeWav(path("silence.wav"), 16000,
                                      {std::vector<float>(40 * 16000, 0.0f)});
        rararozuvu::testing::writeBytes(path("broken.wav"),
                                        std::string("RIFF") + std::string(3000, '\x17'));
        std::vector<float> poisoned(16000, 0.1f);
        poisoned[8000] = std::nanf("");
        rararozuvu::testing::writeFloatWav(path("nan.wav"), 16000, poisoned);
        rararozuvu::testing::writeBytes(
            path("one-hertz.wav"),
            rararozuvu::testing::wavHeader(1, 1, 16, 1, 32000) + std::string(32000, '\0'));
        rararozuvu::testing::writeFlacClaimingDays(path("days.flac"));
        ASSERT_EQ(::mkfifo(path("fifo.wav").c_str(), 0600), 0);
        // A recording whose sample table is damaged (one bit flipped in each byte of an atom's
        // name): the container opens, and not a sample of it decodes.
        rararozuvu::testing::ffmpeg("-i " +
                                    (kShared / "data/audio/jfk_ask-not_16k_mono.wav").string() +
                                    " -c:a aac -b:a 64k " + path("damaged.m4a"));
        std::string m4a = fileText(path("damaged.m4a"));
        const std::size_t sizes = m4a.find("stsz");
        ASSERT_NE(sizes, std::string::npos);
        for (std::size_t i = sizes; i < sizes + 4; ++i)
            m4a[i] = static_cast<char>(m4a[i] ^ 0x20);
        rararozuvu::testing::writeBytes(path("damaged.m4a"), m4a);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static std::string path(const std::string& name) { return folder_->file(name); }

    // Replaces {name} by the path of that file in the suite's folder.
    static std::vector<std::string> expand(const std::vector<std::string>& args) {
        std::vector<std::string> expanded;
        for (const std::string& arg : args) {
            std::string out;
            for (std::size_t i = 0; i < arg.size();) {
                const std::size_t close = arg.find('}', i);
                if (arg[i] == '{' && close != std::string::npos) {
                    out += path(arg.substr(i + 1, close - i - 1));
                    i = close + 1;
                } else {
                    out += arg[i++];
                }
            }
            expanded.push_back(out);
        }
        return expanded;
    }

    static TempFolder* folder_;
};
TempFolder* CommandLine::folder_ = nullptr;

struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    // Each must appear on standard error; with an exit status of 0, standard error is empty.
    std::vector<std::string> errors;
    Stdout stdoutMode = Stdout::pipe;
    std::optional<rlim_t> fileSizeLimit = std::nullopt;
};

void expectRun(const CliRun& run, const Case& c) {
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& error : c.errors) {
        EXPECT_THAT(run.err, HasSubstr(error));
    }
    if (c.status != 0) {
        // One line for each thing that went wrong, not a wall of text.
        EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'),
                  static_cast<long>(std::max<std::size_t>(c.errors.size(), 1)))
            << run.err;
    } else {
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(CommandLine, WrongCommandLinesAreRefusedBeforeAnythingLoads) {
    const Case cases[] = {
        {"zero sample length",
         {"--model-path", "{model}", "--sample-length", "0", "{speech.wav}"},
         2,
         {"--sample-length must be a number of at least 1, not \"0\""}},
        {"negative sample length",
         {"--model-path", "{model}", "--sample-length", "-5", "{speech.wav}"},
         2,
         {"--sample-length must be a number of at least 1, not \"-5\""}},
        {"negative temperature",
         {"--model-path", "{model}", "--temperature", "-1", "{speech.wav}"},
         2,
         {"--temperature must be a number of at least 0, not \"-1\""}},
        {"temperature not a number",
         {"--model-path", "{model}", "--temperature", "nan", "{speech.wav}"},
         2,
         {"--temperature must be a number of at least 0, not \"nan\""}},
        {"negative workers",
         {"--model-path", "{model}", "--workers", "-1", "{speech.wav}"},
         2,
         {"--workers must be a number of at least 0, not \"-1\""}},
        {"negative fallback count",
         {"--model-path", "{model}", "--fallback-count", "-3", "{speech.wav}"},
         2,
         {"--fallback-count must be a number of at least 0"}},
        {"workers not a number",
         {"--model-path", "{model}", "--workers", "4x", "{speech.wav}"},
         2,
         {"--workers needs a whole number, not \"4x\""}},
        {"unknown option",
         {"--model-path", "{model}", "--fast", "{speech.wav}"},
         2,
         {"unknown option --fast"}},
        {"no audio", {"--model-path", "{model}"}, 2, {"no audio file given"}},
        {"a repository with parent segments",
         {"--model", "tiny.en", "--model-repo", "owner/../../elsewhere", "{speech.wav}"},
         2,
         {"--model-repo names a repository as owner/name, not \"owner/../../elsewhere\""}},
        {"two inputs of one name",
         {"--model-path", "{model}", "--output-format", "txt", "--output-dir", "{dup}",
          "{d1/a.wav}", "{d2/a.wav}"},
         2,
         {path("d1/a.wav") + " and " + path("d2/a.wav") + " would both be written as a.*"}},
        {"a recording named as its own transcript",
         {"--model-path", "{model}", "--output-format", "txt,json", "--output-dir", "{in-place/.}",
          "{in-place/talk.json}"},
         2,
         {"the json transcript of " + path("in-place/talk.json") + " would replace the file"}},
        {"a link to a recording where its transcript would go",
         {"--model-path", "{model}", "--output-format", "json", "--output-dir", "{in-place}",
          "{linked/talk.json}"},
         2,
         {"the json transcript of " + path("linked/talk.json") + " would replace the file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRun(runCli(expand(c.args)), c);
    }
    // With no argument at all, the usage is the answer.
    const CliRun bare = runCli({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_THAT(bare.err, ::testing::StartsWith("usage:"));
    EXPECT_EQ(bare.out, "");

    // A name that starts with a dash is an option until "--" ends the options.
    const fs::path cwd = fs::current_path();
    fs::current_path(path(""));
    const CliRun withoutEnd = runCli({"--model-path", "model", "-dash.wav"});
    const CliRun afterEnd = runCli({"--model-path", "model", "--", "-dash.wav"});
    fs::current_path(cwd);
    EXPECT_EQ(withoutEnd.status, 2);
    EXPECT_THAT(withoutEnd.err, HasSubstr("unknown option -dash.wav"));
    EXPECT_EQ(afterEnd.status, 0) << afterEnd.err;
    EXPECT_NE(afterEnd.out, "");
    // Nothing was transcribed for the two inputs of one name, nor over the recording.
    EXPECT_FALSE(fs::exists(path("dup")));
    EXPECT_TRUE(fileText(path("in-place/talk.json")) == fileText(kSpeech));
    EXPECT_FALSE(fs::exists(path("in-place/talk.txt")));
}

TEST_F(CommandLine, EachFailureIsOneLineAndANonZeroExit) {
    const std::string checkpoint = kCheckpoint.string();
    const Case cases[] = {
        {"missing audio",
         {"--model-path", "{model}", "{missing.wav}"},
         1,
         {path("missing.wav") + ": No such file or directory"}},
        {"broken audio",
         {"--model-path", "{model}", "{broken.wav}"},
         1,
         {path("broken.wav") + ": Failed to open audio file " + path("broken.wav")}},
        {"missing model",
         {"--model-path", "{no-model}", "{speech.wav}"},
         1,
         {"no model folder at " + path("no-model")}},
        {"a checkpoint given as the model",
         {"--model-path", checkpoint, "{speech.wav}"},
         1,
         {checkpoint + " is a checkpoint, not a model folder"}},
        {"a FIFO",
         {"--model-path", "{model}", "{fifo.wav}"},
         1,
         {path("fifo.wav") + ": not a regular file"}},
        {"a compressed file that decodes to nothing",
         {"--model-path", "{model}", "{damaged.m4a}"},
         1,
         {path("damaged.m4a") + ": no audio could be decoded"}},
        {"samples that are not numbers",
         {"--model-path", "{model}", "{nan.wav}"},
         1,
         {path("nan.wav") + " holds samples that are not finite numbers"}},
        {"a 1 Hz header",
         {"--model-path", "{model}", "{one-hertz.wav}"},
         1,
         {path("one-hertz.wav") + ": unsupported sample rate of 1 Hz"}},
        {"fifty days claimed",
         {"--model-path", "{model}", "{days.flac}"},
         1,
         {path("days.flac") + ": the audio lasts longer than 24 hours"}},
        {"standard output on a full device",
         {"--model-path", "{model}", "{speech.wav}"},
         1,
         {"cannot write to standard output: No space left on device"},
         Stdout::devFull},
        {"standard output into a closed pipe",
         {"--model-path", "{model}", "{speech.wav}"},
         1,
         {"cannot write to standard output: Broken pipe"},
         Stdout::closedPipe},
        {"help on a full device", {"--help"}, 1, {"No space left on device"}, Stdout::devFull},
        // Whatever the program opens first would take its place and receive the transcript.
        {"standard output closed at start",
         {"--model-path", "{model}", "{speech.wav}"},
         1,
         {"cannot write to standard output: Bad file descriptor"},
         Stdout::closed},
        {"output files that cannot grow",
         {"--model-path", "{model}", "--output-format", "json", "--output-dir", "{limited}",
          "{speech.wav}"},
         1,
         {"cannot write json of " + path("speech.wav"), "File too large"},
         Stdout::pipe,
         rlim_t{64}},
        {"an output folder that is a file",
         {"--model-path", "{model}", "--output-format", "txt", "--output-dir", "{speech.wav}",
          "{speech.wav}"},
         1,
         {"cannot use " + path("speech.wav") + " as the output folder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRun(runCli(expand(c.args), c.stdoutMode, c.fileSizeLimit), c);
    }
    // The failed json write left neither the file nor a temporary one.
    EXPECT_TRUE(fs::is_empty(path("limited")));
}

// Names and values from model files and file names reach the terminal with their control
// characters escaped: a hostile one cannot retitle or clear it.
TEST_F(CommandLine, ControlCharactersOfWhatFilesSayAreEscaped) {
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
    const std::string inJSON = R"(\u001b]0;owned\u0007\u001b[2J)";
    const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";

    // A checkpoint whose one tensor has a hostile dtype.
    const fs::path checkpoint = path("hostile-ckpt");
    fs::create_directories(checkpoint);
    fs::copy_file(kCheckpoint / "config.json", checkpoint / "config.json");
    const std::string header = R"({"model.encoder.conv1.weight":{"dtype":")" + inJSON +
                               R"(","shape":[1],"data_offsets":[0,2]}})";
    std::string weights(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) {
        weights[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    }
    rararozuvu::testing::writeBytes((checkpoint / "model.safetensors").string(),
                                    weights + header + std::string(2, '\0'));

    // A model folder whose first stage names a hostile program.
    const fs::path model = path("hostile-model");
    fs::create_directories(model / "MelSpectrogram.mlmodelc");
    for (const char* bundle : {"AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
        fs::create_directory_symlink(fs::path(path("model")) / bundle, model / bundle);
    }
    std::string description = fileText(path("model/MelSpectrogram.mlmodelc/model.json"));
    description.replace(description.find("\"MelSpectrogram\""), 16, "\"" + inJSON + "\"");
    rararozuvu::testing::writeBytes((model / "MelSpectrogram.mlmodelc/model.json").string(),
                                    description);

    rararozuvu::testing::writeBytes(path("broken" + hostile + ".wav"),
                                    "RIFF" + std::string(99, 'x'));
    const Case cases[] = {
        {"a tensor's dtype",
         {"convert", checkpoint.string(), "{hostile-out}"},
         1,
         {"unknown dtype \"" + shown + "\""}},
        {"a model description", {"--model-path", model.string(), "{speech.wav}"}, 1, {shown}},
        {"audio file names",
         {"--model-path", "{model}", "{broken" + hostile + ".wav}", "{gone" + hostile + ".wav}"},
         1,
         {"gone" + shown + ".wav: No such file or directory"}},
        {"audio that does not decode",
         {"--model-path", "{model}", "{broken" + hostile + ".wav}"},
         1,
         {"broken" + shown + ".wav: Failed to open audio file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun run = runCli(expand(c.args));
        expectRun(run, c);
        EXPECT_EQ(run.err.find_first_of("\x1b\x07"), std::string::npos) << run.err;
    }
}

TEST_F(CommandLine, TranscriptsAndTheirFiles) {
    // Speech prints its text; silence prints nothing at all, chunked or not.
    const CliRun speech = runCli(expand({"--model-path", "{model}", "{speech.wav}"}));
    EXPECT_EQ(speech.status, 0) << speech.err;
    EXPECT_GT(speech.out.size(), 2u);
    EXPECT_EQ(std::count(speech.out.begin(), speech.out.end(), '\n'), 1) << speech.out;
    EXPECT_TRUE(speech.out.ends_with("\n")) << speech.out;
    for (const char* chunking : {"none", "vad"}) {
        SCOPED_TRACE(chunking);
        const CliRun silence =
            runCli(expand({"--model-path", "{model}", "--chunking", chunking, "{silence.wav}"}));
        EXPECT_EQ(silence.status, 0) << silence.err;
        EXPECT_EQ(silence.out, "");
    }

    // Subtitles and JSON hold the words only, unless the special tokens are asked for; the
    // output folder is made when missing; a name at the file system's limit is written.
    const std::string longName = std::string(248, 'n');
    const CliRun files =
        runCli(expand({"--model-path", "{model}", "--output-format", "txt,srt,vtt,json",
                       "--output-dir", "{out/deeper}", "{speech.wav}", "{" + longName + ".wav}"}));
    EXPECT_EQ(files.status, 0) << files.err;
    for (const std::string& stem : {std::string("speech"), longName}) {
        for (const char* extension : {".txt", ".srt", ".vtt", ".json"}) {
            const std::string text = fileText(path("out/deeper/" + stem + extension));
            EXPECT_THAT(text, HasSubstr(" ")) << stem << extension;
            EXPECT_THAT(text, Not(HasSubstr("<|"))) << stem << extension;
        }
    }
    const CliRun kept =
        runCli(expand({"--model-path", "{model}", "--keep-special-tokens", "--output-format",
                       "srt,json", "--output-dir", "{kept}", "{speech.wav}"}));
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_THAT(fileText(path("kept/speech.srt")), HasSubstr("<|0.00|>"));
    EXPECT_THAT(fileText(path("kept/speech.json")), HasSubstr("<|0.00|>"));
    EXPECT_THAT(kept.out, Not(HasSubstr("<|")));

    // Without timestamps a window is one segment, so one cue.
    const CliRun untimed =
        runCli(expand({"--model-path", "{model}", "--without-timestamps", "--output-format", "srt",
                       "--output-dir", "{untimed}", "{speech.wav}"}));
    EXPECT_EQ(untimed.status, 0) << untimed.err;
    const std::string cues = fileText(path("untimed/speech.srt"));
    EXPECT_THAT(cues, ::testing::StartsWith("1\n00:00:00,000 --> "));
    EXPECT_THAT(cues, Not(HasSubstr("\n2\n")));

    // The prompt reaches the decoder as the previous text.
    const CliRun prompted = runCli(expand({"--model-path", "{model}", "--prompt", "Thursday nine",
                                           "--fallback-count", "0", "--verbose", "{speech.wav}"}));
    EXPECT_EQ(prompted.status, 0) << prompted.err;
    EXPECT_THAT(prompted.err,
                HasSubstr("Prefill prompt: [\"<|startofprev|>\", \"ĠThursday\", \"Ġnine\", "
                          "\"<|startoftranscript|>\""));
}

TEST_F(CommandLine, ConvertKeepsTheCheckpointAndChecksIt) {
    // A checkpoint of its own, so the one refused below could be damaged without harm.
    const fs::path checkpoint = path("ckpt");
    fs::create_directories(checkpoint);
    for (const char* name : {"generation_config.json", "tokenizer.json", "tokenizer_config.json"}) {
        fs::copy_file(kCheckpoint / name, checkpoint / name);
    }
    fs::create_symlink(kCheckpoint / "model.safetensors", checkpoint / "model.safetensors");
    std::string config = fileText(kCheckpoint / "config.json");
    std::ofstream(checkpoint / "config.json") << config;
    const std::string tokenizer = fileText(checkpoint / "tokenizer.json");

    const Case cases[] = {
        {"into itself", {"convert", "{ckpt}", "{ckpt}"}, 1, {"must lie apart from the checkpoint"}},
        {"into a folder inside it",
         {"convert", "{ckpt}", "{ckpt/model}"},
         1,
         {"must lie apart from the checkpoint"}},
        {"into a folder around it",
         {"convert", "{ckpt}", "{}"},
         1,
         {"must lie apart from the checkpoint"}},
        {"too few folders", {"convert", "{ckpt}"}, 2, {"convert needs a checkpoint folder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRun(runCli(expand(c.args)), c);
        EXPECT_EQ(fileText(checkpoint / "tokenizer.json"), tokenizer);
    }

    // What a conversion killed before its end left beside the destination disappears with the
    // next conversion.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const fs::path stale = path(fmt::format(".fresh.converting-{}", gone));
    fs::create_directories(stale / "TextDecoder.mlmodelc");
    const CliRun fresh = runCli(expand({"convert", "{ckpt}", "{fresh}"}));
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_FALSE(fs::exists(stale));

    // The model folder is put in place whole or not at all: a conversion that fails at its last
    // file (a tokenizer that cannot be copied) leaves no new folder, and an earlier one as it was.
    const fs::path broken = path("ckpt-broken");
    fs::create_directories(broken / "tokenizer.json");
    for (const char* name : {"config.json", "model.safetensors"}) {
        fs::create_symlink(checkpoint / name, broken / name);
    }
    const std::string earlier = fileText(path("fresh/TextDecoder.mlmodelc/model.json"));
    fs::create_directories(path("papers"));
    rararozuvu::testing::writeBytes(path("papers/notes.txt"), "mine");
    const Case whole[] = {
        {"a new folder", {"convert", "{ckpt-broken}", "{never}"}, 1, {"tokenizer.json"}},
        {"over an earlier one", {"convert", "{ckpt-broken}", "{fresh}"}, 1, {"tokenizer.json"}},
        {"over a folder of other files",
         {"convert", "{ckpt}", "{papers}"},
         1,
         {path("papers") + " holds " + path("papers/notes.txt") + ", which no conversion wrote"}},
    };
    for (const Case& c : whole) {
        SCOPED_TRACE(c.what);
        expectRun(runCli(expand(c.args)), c);
    }
    EXPECT_FALSE(fs::exists(path("never")));
    EXPECT_EQ(fileText(path("fresh/TextDecoder.mlmodelc/model.json")), earlier);
    EXPECT_EQ(fileText(path("fresh/tokenizer.json")), tokenizer);
    EXPECT_EQ(fileText(path("papers/notes.txt")), "mine");
    for (const auto& entry : fs::directory_iterator(path(""))) {
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".converting-")));
    }

    // The converter's own program reports a lost report too.
    const CliRun unreported =
        runCli(expand({"{ckpt}", "{fresh}"}), Stdout::devFull, std::nullopt, QUILLORA_CONVERT);
    EXPECT_EQ(unreported.status, 1);
    EXPECT_THAT(unreported.err, HasSubstr("cannot write to standard output: No space left"));
    const CliRun closed =
        runCli(expand({"{ckpt}", "{fresh}"}), Stdout::closed, std::nullopt, QUILLORA_CONVERT);
    EXPECT_EQ(closed.status, 1);
    EXPECT_THAT(closed.err, HasSubstr("cannot write to standard output: Bad file descriptor"));

    // A configuration that disagrees with the weights.
    config.replace(config.find("\"encoder_ffn_dim\": 1536"), 23, "\"encoder_ffn_dim\": 1000");
    fs::remove(checkpoint / "config.json");
    std::ofstream(checkpoint / "config.json") << config;
    const Case mismatch = {"shapes",
                           {"convert", "{ckpt}", "{mismatch}"},
                           1,
                           {"tensor \"model.encoder.layers.0.fc1.weight\" has shape [1536, 384]"}};
    expectRun(runCli(expand(mismatch.args)), mismatch);
    EXPECT_FALSE(fs::exists(path("mismatch")));
}

}  // namespace

namespace {

// A hub repository may publish a standard checkpoint instead of model folders: --model converts
// it once and transcribes as the checkpoint converted by hand does; a folder of neither layout is
// one clear line.
// FFmpeg and libcurl are opened only when a file is decoded or a model downloaded: without them
// the program still starts, and the file or the download fails with the library's name and the
// reason. A plain WAV file needs no decoder at all.
TEST_F(CommandLine, AMissingLibraryIsTheErrorOfWhatNeedsIt) {
    const hub::testing::TestHub hub;
    const std::string flac = (kShared / "data/audio/librispeech_1089-134686-0000.flac").string();
    struct Missing {
        const char* library;
        std::vector<std::string> args;
        std::string error;
    };
    const Missing cases[] = {
        {"libavformat.so.59",
         {"--model-path", "{model}", flac},
         flac + ": Failed to open audio file " + flac +
             ": cannot load the FFmpeg library libavformat.so.59: "},
        {"libcurl.so.4",
         {"--model", "tiny.en", "--endpoint", hub.endpoint(), "--download-base", "{hub}",
          "{speech.wav}"},
         "Download failed: cannot load the libcurl library libcurl.so.4: "},
    };
    for (const Missing& c : cases) {
        SCOPED_TRACE(c.library);
        // A library of that name that is not one: the loader finds it first and refuses it.
        const std::string libs = path(std::string("libs-") + c.library);
        fs::create_directories(libs);
        rararozuvu::testing::writeBytes(libs + "/" + c.library, "not a library\n");
        ::setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
        const CliRun run = runCli(expand(c.args));
        const CliRun wave = runCli(expand({"--model-path", "{model}", "{speech.wav}"}));
        ::unsetenv("LD_LIBRARY_PATH");
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.error));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(wave.status, 0) << wave.err;
        EXPECT_NE(wave.out, "");
    }
}

// A hub repository serving the tiny checkpoint, the weights kept in the content store as a
// real hub keeps them; `overrides` replace files of it.
void serveCheckpoint(hub::testing::TestHub& hub, const hub::Repo& repo,
                     const std::map<std::string, std::string>& overrides = {},
                     const fs::path& checkpoint = kCheckpoint) {
    for (const auto& entry : fs::directory_iterator(checkpoint)) {
        const std::string name = entry.path().filename().string();
        const auto over = overrides.find(name);
        hub.addFile(repo, "openai_whisper-tiny.en/" + name,
                    over != overrides.end() ? over->second : fileText(entry.path()),
                    {.large = name == "model.safetensors"});
    }
}

TEST_F(CommandLine, AHubModelMayBeAStandardCheckpoint) {
    const hub::testing::ScopedEnvironment quiet("CI_DISABLE_NETWORK_MONITOR", "1");
    hub::testing::TestHub hub;
    const hub::Repo repo("owner/checkpoints");
    serveCheckpoint(hub, repo);
    hub.addFile(repo, "openai_whisper-base.en/README.md", "neither layout");
    const auto fromHub = [&](const std::string& model) {
        return runCli(expand({"--model", model, "--model-repo", "owner/checkpoints", "--endpoint",
                              hub.endpoint(), "--download-base", "{hub}", "--fallback-count", "0",
                              "{speech.wav}"}));
    };

    const CliRun viaHub = fromHub("tiny.en");
    EXPECT_EQ(viaHub.status, 0) << viaHub.err;
    const CliRun local =
        runCli(expand({"--model-path", "{model}", "--fallback-count", "0", "{speech.wav}"}));
    EXPECT_EQ(transcript(viaHub.out), transcript(local.out));
    EXPECT_THAT(transcript(viaHub.out), Not(HasSubstr("TOKEN")));
    EXPECT_TRUE(fs::is_regular_file(fs::path(path("hub")) /
                                    "converted/models/owner/checkpoints/openai_whisper-tiny.en/"
                                    "TextDecoder.mlmodelc/model.json"));
    // The weights are on disk once, in the conversion; a later run needs neither the weights
    // again nor another conversion.
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(path("hub")))
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    EXPECT_LE(static_cast<double>(bytes),
              1.1 * static_cast<double>(fs::file_size(kCheckpoint / "model.safetensors")));
    const std::size_t requests = hub.requests().size();
    const CliRun again = fromHub("tiny.en");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(transcript(again.out), transcript(local.out));
    const std::vector<hub::testing::TestRequest> asked = hub.requests();
    for (std::size_t i = requests; i < asked.size(); ++i)
        EXPECT_FALSE(asked[i].method == "GET" &&
                     asked[i].target.find("model.safetensors") != std::string::npos)
            << asked[i].target;
    const CliRun hubGone =
        runCli(expand({"--model", "tiny.en", "--model-repo", "owner/checkpoints", "--endpoint",
                       "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort()),
                       "--download-base", "{hub}", "--fallback-count", "0", "{speech.wav}"}));
    EXPECT_EQ(hubGone.status, 0) << hubGone.err;
    EXPECT_EQ(transcript(hubGone.out), transcript(local.out));

    const CliRun neither = fromHub("base.en");
    EXPECT_EQ(neither.status, 1);
    EXPECT_THAT(neither.err, HasSubstr("holds neither model bundles"));

    // A checkpoint without its tokenizer: the tokenizer repository of its size is fetched from
    // the same hub into the same folder, and when the hub has none the error says what is missing.
    for (const char* name : {"config.json", "generation_config.json", "model.safetensors"}) {
        hub.addFile(repo, std::string("openai_whisper-small.en/") + name,
                    fileText(kCheckpoint / name));
    }
    const CliRun missing = fromHub("small.en");
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err,
                HasSubstr("no tokenizer.json in " + path("hub/models/openai/whisper-tiny.en")));
    EXPECT_THAT(missing.err,
                HasSubstr("openai/whisper-tiny.en cannot be fetched from " + hub.endpoint()));
    for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
        hub.addFile(hub::Repo("openai/whisper-tiny.en"), name, fileText(kCheckpoint / name));
    }
    const CliRun fetched = fromHub("small.en");
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(transcript(fetched.out), transcript(local.out));
    EXPECT_TRUE(fs::is_regular_file(path("hub/models/openai/whisper-tiny.en/tokenizer.json")));
}

// A download that fails part way: its line starts after the progress bar's, not glued to it,
// and names the model and the hub, as it does for a hub out of reach.
TEST_F(CommandLine, ADownloadFailureIsALineOfItsOwn) {
    const hub::testing::ScopedEnvironment quiet("CI_DISABLE_NETWORK_MONITOR", "1");
    hub::testing::TestHub hub;
    const hub::Repo repo("owner/models");
    hub.addFile(repo, "openai_whisper-tiny.en/a.bin", std::string(300000, 'a'));
    hub.addFile(repo, "openai_whisper-tiny.en/b.bin", "b");
    hub.addFault({.method = "HEAD", .pathContains = "b.bin", .status = 500});
    const CliRun run =
        runCli(expand({"--model", "tiny.en", "--model-repo", "owner/models", "--endpoint",
                       hub.endpoint(), "--download-base", "{bar}", "{speech.wav}"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Downloading model ["));
    EXPECT_THAT(run.err,
                HasSubstr("files\nquillora-cli: cannot download tiny.en from the repository "
                          "owner/models at " +
                          hub.endpoint() + ": "));

    const std::string gone =
        "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort());
    const CliRun unreachable =
        runCli(expand({"--model", "tiny.en", "--model-repo", "owner/models", "--endpoint", gone,
                       "--download-base", "{never}", "{speech.wav}"}));
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_THAT(unreachable.err, HasSubstr("cannot download tiny.en from the repository "
                                           "owner/models at " +
                                           gone + ": "));
}

// A batch ended by a signal keeps the outputs of the files it finished: each file's are written
// when it is done, and the temporary files of writes under way are removed on the way out.
TEST_F(CommandLine, AnInterruptedBatchKeepsWhatItFinished) {
    // An hour of silence takes far longer than the speech before it, one file at a time.
    rararozuvu::testing::sox("-D -n -r 16000 -c 1 -b 16 " + path("hour.flac") + " trim 0 1:00:00");
    const std::vector<std::string> args =
        expand({QUILLORA_CLI, "--model-path", "{model}", "--workers", "1", "--output-format",
                "txt,json", "--output-dir", "{interrupted}", "{speech.wav}", "{hour.flac}"});
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const fs::path out = path("interrupted");
    const bool first = quillora::testing::waitFor(
        [&] { return fs::exists(out / "speech.txt") && fs::exists(out / "speech.json"); },
        std::chrono::minutes(5));
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_THAT(fileText(out / "speech.txt"), HasSubstr(" "));
    for (const auto& entry : fs::directory_iterator(out)) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::StartsWith("speech."));
    }
}

// SIGTERM and SIGINT end a program as the signal would, once the temporary files and folders
// that its work under way registered are removed.
TEST(SignalEnding, RemovesTemporaryPathsBeforeTheSignalEndsTheProgram) {
    const TempFolder folder;
    const fs::path file = folder.file("half-written");
    const fs::path tree = folder.file("half-built");
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const tools::SignalEnding ending;
            const auto written = vevidocore::TemporaryPaths::create([&] {
                rararozuvu::testing::writeBytes(file.string(), "half");
                return file;
            });
            const auto built = vevidocore::TemporaryPaths::create([&] {
                fs::create_directories(tree / "inner");
                return tree;
            });
            ::kill(::getpid(), signal);
            for (;;) {
                ::pause();
            }
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(tree));
    }
}

// `after` holds every file of `before` as it was.
void expectKept(const std::map<std::string, std::string>& before,
                const std::map<std::string, std::string>& after) {
    for (const auto& [name, hash] : before) {
        const auto found = after.find(name);
        EXPECT_TRUE(found != after.end() && found->second == hash) << name;
    }
}

std::string decoderHash(const fs::path& model) {
    return hub::HubApi::computeFileHash(model / "TextDecoder.mlmodelc/weights.safetensors");
}

// The entries of `folder` that a conversion under way names.
std::vector<std::string> conversionsUnderWay(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".converting-") != std::string::npos)
            found.push_back(entry.path().filename().string());
    }
    return found;
}

// Starts quillora-cli with `args` and the environment `settings` added, its outputs going to
// nowhere; for runs that the test ends itself.
pid_t startCli(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> argv_{QUILLORA_CLI};
    argv_.insert(argv_.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : settings)
            ::setenv(name.c_str(), value.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& a : argv_)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// `convert` replaces only a folder it made itself and nothing was added to; any other
// destination is refused with its name and stays as it was, byte for byte.
TEST_F(CommandLine, ConvertReplacesOnlyAFolderItMadeItself) {
    const fs::path root = path("destinations");
    struct Destination {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string found;  // what the refusal names, below the destination
    };
    const Destination destinations[] = {
        {"a folder with a decoder bundle beside the user's files",
         [](const fs::path& d) {
             fs::create_directories(d / "TextDecoder.mlmodelc");
             rararozuvu::testing::writeBytes((d / "TextDecoder.mlmodelc/model.json").string(),
                                             "{\"mine\": 1}");
             rararozuvu::testing::writeBytes((d / "notes.txt").string(), "mine");
         },
         "TextDecoder.mlmodelc"},
        {"an earlier conversion with a file added",
         [](const fs::path& d) {
             ASSERT_EQ(runCli({"convert", kRandom.string(), d.string()}).status, 0);
             // Replacing a conversion nothing was added to is what it is for.
             ASSERT_EQ(runCli({"convert", kRandom.string(), d.string()}).status, 0);
             rararozuvu::testing::writeBytes((d / "TextDecoder.mlmodelc/notes.txt").string(),
                                             "mine");
         },
         "TextDecoder.mlmodelc/notes.txt"},
        {"a symbolic link that leads nowhere",
         [](const fs::path& d) { fs::create_symlink(d.parent_path() / "nowhere", d); }, ""},
    };
    int index = 0;
    for (const Destination& c : destinations) {
        SCOPED_TRACE(c.what);
        const fs::path destination = root / std::to_string(index++) / "model";
        fs::create_directories(destination.parent_path());
        c.make(destination);
        const auto before = fileHashes(destination.parent_path());
        const CliRun run = runCli({"convert", kCheckpoint.string(), destination.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.found.empty() ? destination.string()
                                                       : (destination / c.found).string()));
        EXPECT_EQ(fileHashes(destination.parent_path()), before);
    }

    // Files that reach the destination while the conversion runs are never replaced: the
    // conversion is dropped at the swap.
    const std::pair<const char*, bool> during[] = {{"an empty folder", false},
                                                   {"an earlier conversion", true}};
    for (const auto& [what, earlier] : during) {
        SCOPED_TRACE(what);
        const fs::path destination = root / std::to_string(index++) / "model";
        fs::create_directories(destination);
        if (earlier) {
            ASSERT_EQ(runCli({"convert", kRandom.string(), destination.string()}).status, 0);
        }
        const fs::path pause = destination.parent_path() / "pause";
        const pid_t pid = startCli({"convert", kCheckpoint.string(), destination.string()},
                                   {{"QUILLORA_INTERNAL_SWAP_PAUSE", pause.string()}});
        ASSERT_TRUE(quillora::testing::waitFor([&] { return fileText(pause) == "before"; },
                                               std::chrono::minutes(2)));
        rararozuvu::testing::writeBytes((destination / "notes.txt").string(), "mine");
        const auto before = fileHashes(destination);
        fs::remove(pause);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(fileHashes(destination), before);
        EXPECT_THAT(conversionsUnderWay(destination.parent_path()), ::testing::IsEmpty());
    }
}

// A conversion ended by kill -9 or SIGTERM while its model folder takes the earlier one's
// place leaves the one or the other whole, and the next run finishes the job.
TEST_F(CommandLine, ASwapCutShortLeavesAWholeModel) {
    const std::string earlier = decoderHash(path("random-model"));
    const std::string later = decoderHash(path("model"));
    enum class After { earlier, later, setAside };
    struct Cut {
        const char* what;
        bool steps;  // the file system cannot exchange two folders in one step
        int signal;
        const char* step;
        After after;
    };
    const Cut cuts[] = {
        {"killed at the exchange", false, SIGKILL, "before", After::earlier},
        {"terminated at the exchange", false, SIGTERM, "before", After::later},
        {"killed between two renames", true, SIGKILL, "between", After::setAside},
        {"terminated between two renames", true, SIGTERM, "between", After::later},
    };
    int index = 0;
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        const fs::path folder = path("swaps/" + std::to_string(index++));
        const fs::path destination = folder / "model";
        ASSERT_EQ(runCli({"convert", kRandom.string(), destination.string()}).status, 0);
        const fs::path pause = folder / "pause";
        std::vector<std::pair<std::string, std::string>> settings{
            {"QUILLORA_INTERNAL_SWAP_PAUSE", pause.string()}};
        if (c.steps)
            settings.emplace_back("QUILLORA_INTERNAL_SWAP_STEPS", "1");
        const pid_t pid =
            startCli({"convert", kCheckpoint.string(), destination.string()}, settings);
        // Each step of the swap pauses in turn; the one of the cut is where the signal comes.
        for (const char* step : {"before", "between"}) {
            ASSERT_TRUE(quillora::testing::waitFor([&] { return fileText(pause) == step; },
                                                   std::chrono::minutes(2)));
            if (std::string_view(step) == c.step)
                break;
            fs::remove(pause);
        }
        ::kill(pid, c.signal);
        // A SIGTERM waits for the step under way, which goes on once the pause is over.
        fs::remove(pause);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }

        switch (c.after) {
            case After::earlier:
            case After::later:
                EXPECT_TRUE(ml::isWholeConversion(destination));
                EXPECT_EQ(decoderHash(destination), c.after == After::earlier ? earlier : later);
                break;
            case After::setAside: {
                EXPECT_FALSE(fs::exists(destination));
                // A later run that fails still puts the earlier model back first.
                const CliRun failing = runCli({"convert", kShared.string(), destination.string()});
                EXPECT_EQ(failing.status, 1);
                EXPECT_TRUE(ml::isWholeConversion(destination));
                EXPECT_EQ(decoderHash(destination), earlier);
                break;
            }
        }
        const CliRun next = runCli({"convert", kCheckpoint.string(), destination.string()});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(ml::isWholeConversion(destination));
        EXPECT_EQ(decoderHash(destination), later);
        EXPECT_THAT(conversionsUnderWay(folder), ::testing::IsEmpty());
    }
}

// A checkpoint of the user's in the download folder's hub layout, reached through a link or
// copied there by hand, is the user's: no run removes or rewrites any of its files, with the hub
// out of reach or serving other files under the same names.
TEST_F(CommandLine, AHubRunLeavesTheUsersCheckpointAsItIs) {
    const hub::testing::ScopedEnvironment quiet("CI_DISABLE_NETWORK_MONITOR", "1");
    hub::testing::TestHub hub;
    const hub::Repo repo("owner/checkpoints");
    serveCheckpoint(hub, repo, {{"preprocessor_config.json", "{\"from\": \"the hub\"}"}});
    const fs::path mine = path("mine/openai_whisper-tiny.en");
    fs::create_directories(mine);
    for (const auto& entry : fs::directory_iterator(kCheckpoint))
        fs::copy_file(entry.path(), mine / entry.path().filename());
    fs::remove(mine / "preprocessor_config.json");
    rararozuvu::testing::writeBytes((mine / "preprocessor_config.json").string(),
                                    "{\"edited\": \"by me\"}");
    const auto minesBefore = fileHashes(mine);
    const std::string dead =
        "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort());
    const CliRun local =
        runCli(expand({"--model-path", "{model}", "--fallback-count", "0", "{speech.wav}"}));

    enum class Layout { linkedRepository, linkedModelFolder, copied };
    for (const Layout layout :
         {Layout::linkedRepository, Layout::linkedModelFolder, Layout::copied}) {
        for (const bool serving : {false, true}) {
            SCOPED_TRACE(fmt::format("layout {}, hub {}", static_cast<int>(layout),
                                     serving ? "serving" : "out of reach"));
            const fs::path base =
                path(fmt::format("users/{}-{}", static_cast<int>(layout), serving));
            const fs::path repository = base / "models/owner/checkpoints";
            fs::create_directories(repository.parent_path());
            fs::path placed = mine;
            switch (layout) {
                case Layout::linkedRepository:
                    fs::create_symlink(mine.parent_path(), repository);
                    break;
                case Layout::linkedModelFolder:
                    fs::create_directories(repository);
                    fs::create_symlink(mine, repository / mine.filename());
                    break;
                case Layout::copied:
                    placed = repository / mine.filename();
                    fs::create_directories(placed);
                    fs::copy(mine, placed);
                    break;
            }
            const auto placedBefore = fileHashes(placed);
            const CliRun run =
                runCli({"--model", "tiny.en", "--model-repo", "owner/checkpoints", "--endpoint",
                        serving ? hub.endpoint() : dead, "--download-base", base.string(),
                        "--fallback-count", "0", path("speech.wav")});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(transcript(run.out), transcript(local.out));
            EXPECT_EQ(fileHashes(mine), minesBefore);
            expectKept(placedBefore, fileHashes(placed));
        }
    }
}

// Downloaded weights go once their conversion has loaded, and only then; their download record
// stays, so the hub is still asked: a new commit brings a new model, a tokenizer mended on the
// hub mends the model, a damaged conversion is made again, all without the user's help.
TEST_F(CommandLine, ReleasedWeightsAreStillKeptUpToDate) {
    const hub::testing::ScopedEnvironment quiet("CI_DISABLE_NETWORK_MONITOR", "1");
    hub::testing::TestHub hub;
    const hub::Repo repo("owner/checkpoints");
    serveCheckpoint(hub, repo, {{"tokenizer.json", "{\"broken\": true}"}});
    const fs::path base = path("released");
    const fs::path weights =
        base / "models/owner/checkpoints/openai_whisper-tiny.en" / "model.safetensors";
    const fs::path conversion = base / "converted/models/owner/checkpoints/openai_whisper-tiny.en";
    const auto fromHub = [&](const std::string& endpoint) {
        return runCli({"--model", "tiny.en", "--model-repo", "owner/checkpoints", "--endpoint",
                       endpoint, "--download-base", base.string(), "--fallback-count", "0",
                       path("speech.wav")});
    };
    const auto localText = [&](const char* model) {
        return transcript(
            runCli(expand({"--model-path", model, "--fallback-count", "0", "{speech.wav}"})).out);
    };
    const std::string synth = localText("{model}");
    const std::string random = localText("{random-model}");
    ASSERT_NE(synth, random);

    // A conversion that cannot load keeps its weights.
    const CliRun broken = fromHub(hub.endpoint());
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(fs::is_regular_file(weights));

    hub.addFile(repo, "openai_whisper-tiny.en/tokenizer.json",
                fileText(kCheckpoint / "tokenizer.json"));
    const CliRun mended = fromHub(hub.endpoint());
    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(transcript(mended.out), synth);
    EXPECT_FALSE(fs::exists(weights));
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(base))
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    EXPECT_LE(static_cast<double>(bytes),
              1.1 * static_cast<double>(fs::file_size(kCheckpoint / "model.safetensors")));

    // Nothing changed on the hub: the weights are not fetched again.
    hub.clearRequests();
    const CliRun same = fromHub(hub.endpoint());
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(transcript(same.out), synth);
    for (const auto& request : hub.requests())
        EXPECT_FALSE(request.method == "GET" &&
                     request.target.find("model.safetensors") != std::string::npos)
            << request.target;

    // A damaged conversion is made again.
    fs::remove(conversion / "TextDecoder.mlmodelc/weights.safetensors");
    const CliRun damaged = fromHub(hub.endpoint());
    EXPECT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_EQ(transcript(damaged.out), synth);
    EXPECT_FALSE(fs::exists(weights));

    // A new commit with other weights and configuration is the model from then on, with the hub
    // and without it.
    hub.addFile(repo, "openai_whisper-tiny.en/model.safetensors",
                fileText(kRandom / "model.safetensors"), {.large = true});
    hub.addFile(repo, "openai_whisper-tiny.en/config.json", fileText(kRandom / "config.json"));
    const CliRun renewed = fromHub(hub.endpoint());
    EXPECT_EQ(renewed.status, 0) << renewed.err;
    EXPECT_EQ(transcript(renewed.out), random);
    EXPECT_FALSE(fs::exists(weights));
    const CliRun offline =
        fromHub("http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort()));
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(transcript(offline.out), random);
}

// What carries the name of a conversion's leftover beside a `convert` destination but cannot be
// shown to be one (a folder of the user's, forged records, a link to a model folder) stays byte
// for byte, and the conversion is made all the same.
TEST_F(CommandLine, ConvertLeavesEveryLeftoverItCannotShowItsOwn) {
    const fs::path parent = path("planted");
    const std::vector<vevidocore::testing::Planted> planted =
        vevidocore::testing::plantLeftovers(parent, "model", path("planted-mine"));
    const CliRun run = runCli({"convert", kCheckpoint.string(), (parent / "model").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("wrote " + (parent / "model").string()));
    EXPECT_TRUE(ml::isWholeConversion(parent / "model"));
    vevidocore::testing::expectUnchanged(planted);
    for (const vevidocore::testing::Planted& p : planted) {
        EXPECT_THAT(run.err, HasSubstr(p.leftover.string() + " is left as it is"));
    }
}

// When files reach an earlier model folder while it steps aside and it cannot be put back (its
// place was taken meanwhile), it stays where it is, whole, wherever the swap left it; the
// temporary folder's clean-up never takes what stands at its name by then.
TEST_F(CommandLine, AFailedRollBackLeavesTheUsersFolderWhole) {
    for (const bool steps : {false, true}) {
        SCOPED_TRACE(steps ? "two renames" : "one exchange");
        const fs::path folder = path(fmt::format("rollback/{}", steps));
        const fs::path destination = folder / "model";
        ASSERT_EQ(runCli({"convert", kRandom.string(), destination.string()}).status, 0);
        const fs::path pause = folder / "pause";
        std::vector<std::pair<std::string, std::string>> settings{
            {"QUILLORA_INTERNAL_ROLLBACK_PAUSE", pause.string()}};
        if (steps)
            settings.emplace_back("QUILLORA_INTERNAL_SWAP_STEPS", "1");
        const pid_t pid =
            startCli({"convert", kCheckpoint.string(), destination.string()}, settings);
        ASSERT_TRUE(quillora::testing::waitFor(
            [&] { return fileText(pause) == (steps ? "set aside" : "exchanged"); },
            std::chrono::minutes(2)));
        // Where the earlier folder is now: the one entry of a conversion under way that holds it.
        fs::path earlier;
        for (const std::string& name : conversionsUnderWay(folder)) {
            if (!steps || name.ends_with(".old"))
                earlier = folder / name;
        }
        ASSERT_FALSE(earlier.empty());
        rararozuvu::testing::writeBytes((earlier / "notes.txt").string(), "mine");
        std::map<std::string, std::string> placed;
        if (steps) {
            fs::create_directories(destination);
            rararozuvu::testing::writeBytes((destination / "mine.txt").string(), "mine");
            placed = fileHashes(destination);
        } else {
            fs::rename(destination, folder / "moved away");
        }
        const auto earlierBefore = fileHashes(earlier);
        fs::remove(pause);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(fileHashes(earlier), earlierBefore);
        if (steps) {
            EXPECT_EQ(fileHashes(destination), placed);
        }
    }
}

// A signal that comes as convert makes its temporary folder leaves nothing: what the clean-up
// removed is not made again by the conversion still running.
TEST_F(CommandLine, AnInterruptAsConvertBeginsLeavesNothing) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const fs::path folder = path(fmt::format("interrupt/{}", round));
        fs::create_directories(folder);
        const pid_t pid =
            startCli({"convert", kCheckpoint.string(), (folder / "model").string()}, {});
        ASSERT_TRUE(quillora::testing::waitFor([&] { return !conversionsUnderWay(folder).empty(); },
                                               std::chrono::minutes(1)));
        ::kill(pid, SIGINT);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_THAT(conversionsUnderWay(folder), ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(folder / "model"));
    }
}

// A write beyond the file size limit (ulimit -f) is an error naming the cause, not the end of the
// program by SIGXFSZ, and the temporary files go with the run.
TEST_F(CommandLine, AWriteBeyondTheFileSizeLimitIsANamedError) {
    const auto limited = [](rlim_t bytes) {
        return [bytes] {
            const rlimit limit{bytes, bytes};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        };
    };
    const fs::path converted = path("limited/convert");
    fs::create_directories(converted);
    const CliRun convert = runCli({"convert", kCheckpoint.string(), (converted / "model").string()},
                                  Stdout::pipe, std::nullopt, QUILLORA_CLI, limited(1 << 20));
    EXPECT_EQ(convert.status, 1) << convert.err;
    EXPECT_THAT(convert.err, HasSubstr("File too large"));
    EXPECT_TRUE(fs::is_empty(converted));

    const fs::path output = path("limited/output");
    fs::create_directories(output);
    const CliRun transcript = runCli(expand({"--model-path", "{model}", "--output-format", "json",
                                             "--output-dir", output.string(), "{speech.wav}"}),
                                     Stdout::pipe, std::nullopt, QUILLORA_CLI, limited(64));
    EXPECT_EQ(transcript.status, 1) << transcript.err;
    EXPECT_THAT(transcript.err, HasSubstr("File too large"));
    EXPECT_TRUE(fs::is_empty(output));
}

// convert loads the tokenizer it writes before it says "wrote": files that do not load end the
// run, naming the checkpoint's file, and leave no model folder behind.
TEST_F(CommandLine, ConvertRefusesATokenizerThatDoesNotLoad) {
    const fs::path checkpoint = path("broken-tokenizer");
    fs::create_directories(checkpoint);
    for (const auto& entry : fs::directory_iterator(kCheckpoint))
        fs::create_symlink(entry.path(), checkpoint / entry.path().filename());
    fs::remove(checkpoint / "tokenizer.json");
    rararozuvu::testing::writeBytes((checkpoint / "tokenizer.json").string(), "{\"model\": ");
    const fs::path destination = path("broken-tokenizer-model");
    const std::pair<const char*, std::vector<std::string>> commands[] = {
        {QUILLORA_CLI, {"convert", checkpoint.string(), destination.string()}},
        {QUILLORA_CONVERT, {checkpoint.string(), destination.string()}},
    };
    for (const auto& [program, args] : commands) {
        SCOPED_TRACE(program);
        const CliRun run = runCli(args, Stdout::pipe, std::nullopt, program);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr((checkpoint / "tokenizer.json").string()));
        EXPECT_THAT(run.err, Not(HasSubstr("wrote")));
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_THAT(conversionsUnderWay(destination.parent_path()), ::testing::IsEmpty());
    }
}

// The download folder moved elsewhere serves its released conversion without the hub; where the
// conversion cannot stand for the weights it released, the message says why.
TEST_F(CommandLine, AMovedDownloadFolderServesWithoutTheHub) {
    const hub::testing::ScopedEnvironment quiet("CI_DISABLE_NETWORK_MONITOR", "1");
    hub::testing::TestHub hub;
    const hub::Repo repo("owner/checkpoints");
    serveCheckpoint(hub, repo);
    const std::string dead =
        "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort());
    const auto run = [&](const std::string& endpoint, const fs::path& base) {
        return runCli({"--model", "tiny.en", "--model-repo", "owner/checkpoints", "--endpoint",
                       endpoint, "--download-base", base.string(), "--fallback-count", "0",
                       path("speech.wav")});
    };
    const std::string synth = transcript(
        runCli(expand({"--model-path", "{model}", "--fallback-count", "0", "{speech.wav}"})).out);
    const fs::path before = path("moving/before");
    const fs::path after = path("moving/after");
    ASSERT_EQ(run(hub.endpoint(), before).status, 0);
    ASSERT_FALSE(fs::exists(before / "models/owner/checkpoints/openai_whisper-tiny.en" /
                            "model.safetensors"));
    fs::rename(before, after);
    const CliRun moved = run(dead, after);
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(transcript(moved.out), synth);

    const fs::path config = after / "models/owner/checkpoints/openai_whisper-tiny.en/config.json";
    fs::last_write_time(config, fs::last_write_time(config) + std::chrono::seconds(5));
    const CliRun changed = run(dead, after);
    EXPECT_EQ(changed.status, 1);
    EXPECT_THAT(changed.err, HasSubstr("cannot stand for them now (config.json changed since the "
                                       "weights were released)"));
}

// A download base where the hub repository "owner/checkpoints" serves the tiny checkpoint, and
// what a base must serve afterwards.
class HubCheckpoints : public CommandLine {
protected:
    HubCheckpoints() { serve(kCheckpoint); }

    void serve(const fs::path& checkpoint) { serveCheckpoint(hub_, repo_, {}, checkpoint); }

    // A run of the model "tiny.en" from the hub at `endpoint` into `base`, with `settings` in its
    // environment.
    CliRun run(const fs::path& base, const std::string& endpoint,
               const std::vector<std::pair<std::string, std::string>>& settings = {}) const {
        return runCli(
            {"--model", "tiny.en", "--model-repo", "owner/checkpoints", "--endpoint", endpoint,
             "--download-base", base.string(), "--fallback-count", "0", path("speech.wav")},
            Stdout::pipe, std::nullopt, QUILLORA_CLI, [settings] {
                for (const auto& [name, value] : settings)
                    ::setenv(name.c_str(), value.c_str(), 1);
            });
    }
    CliRun run(const fs::path& base,
               const std::vector<std::pair<std::string, std::string>>& settings = {}) const {
        return run(base, hub_.endpoint(), settings);
    }

    static std::string textOf(const char* model) {
        return transcript(
            runCli(expand({"--model-path", model, "--fallback-count", "0", "{speech.wav}"})).out);
    }

    // Every file of `checkpoint` is the download's in `base` (the weights, once released, by
    // their download record), and the conversion is the one `model` (converted from it) is.
    static void expectServes(const fs::path& base, const fs::path& checkpoint,
                             const fs::path& model) {
        const fs::path download = base / "models/owner/checkpoints/openai_whisper-tiny.en";
        const fs::path records =
            base / "models/owner/checkpoints/.cache/modelhub/download/openai_whisper-tiny.en";
        for (const auto& entry : fs::directory_iterator(checkpoint)) {
            const std::string name = entry.path().filename().string();
            const std::string wanted = hub::HubApi::computeFileHash(entry.path());
            if (fs::exists(download / name)) {
                EXPECT_EQ(hub::HubApi::computeFileHash(download / name), wanted) << name;
            } else {
                EXPECT_EQ(name, "model.safetensors");
                EXPECT_THAT(fileText(records / (name + ".metadata")), HasSubstr(wanted));
            }
        }
        // The weights and the files copied from the checkpoint; a stage's description names
        // where it was made.
        const auto converted = [](const fs::path& folder) {
            auto hashes = fileHashes(folder);
            std::erase_if(hashes, [](const auto& entry) {
                return entry.first.front() == '.' || entry.first.ends_with("model.json");
            });
            return hashes;
        };
        EXPECT_EQ(converted(base / "converted/models/owner/checkpoints/openai_whisper-tiny.en"),
                  converted(model));
    }

    const hub::testing::ScopedEnvironment quiet_{"CI_DISABLE_NETWORK_MONITOR", "1"};
    hub::testing::TestHub hub_;
    const hub::Repo repo_{"owner/checkpoints"};
    const std::string dead_ =
        "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort());
};

// A base copied by cp -a, rsync -a or GNU tar (new inodes; tar keeps whole seconds only), or
// whose file system comes back under another device number, holds the program's own downloads
// still: it serves offline as it did, and a new checkpoint from the hub replaces every file of
// the download and of its conversion. A file of the user's in it stays as it is.
TEST_F(HubCheckpoints, ACopiedOrRemountedBaseTakesANewCheckpoint) {
    const std::string synth = textOf("{model}");
    const std::string random = textOf("{random-model}");
    ASSERT_NE(synth, random);
    const fs::path original = path("copies/original");
    ASSERT_EQ(run(original).status, 0);
    const fs::path notes = "models/owner/checkpoints/openai_whisper-tiny.en/notes.txt";
    rararozuvu::testing::writeBytes((original / notes).string(), "mine");

    struct Copy {
        const char* how;
        std::string command;  // {from} and {to} stand for the two folders
        std::vector<std::pair<std::string, std::string>> settings;
    };
    const std::vector<Copy> copies = {
        {"cp -a", "cp -a {from} {to}", {}},
        {"rsync -a", "rsync -a {from}/ {to}", {}},
        {"GNU tar", "mkdir {to} && tar -C {from} --format=gnu -cf - . | tar -C {to} -xf -", {}},
        // The original itself, its file system numbered anew.
        {"another device number", "", {{"QUILLORA_INTERNAL_DEVICE_SHIFT", "1000"}}},
    };
    std::vector<fs::path> bases;
    for (const Copy& copy : copies) {
        if (copy.command.empty()) {
            bases.push_back(original);
            continue;
        }
        const fs::path to = path(fmt::format("copies/{}", bases.size()));
        std::string command = copy.command;
        for (const auto& [mark, folder] : {std::pair{"{from}", original}, std::pair{"{to}", to}}) {
            for (std::size_t at; (at = command.find(mark)) != std::string::npos;)
                command.replace(at, std::string_view(mark).size(), folder.string());
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        bases.push_back(to);
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(copies[i].how);
        const CliRun offline = run(bases[i], dead_, copies[i].settings);
        EXPECT_EQ(offline.status, 0) << offline.err;
        EXPECT_EQ(transcript(offline.out), synth);
    }
    serve(kRandom);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(copies[i].how);
        const CliRun renewed = run(bases[i], copies[i].settings);
        EXPECT_EQ(renewed.status, 0) << renewed.err;
        EXPECT_EQ(transcript(renewed.out), random);
        expectServes(bases[i], kRandom, path("random-model"));
        EXPECT_THAT(conversionsUnderWay(bases[i] / "converted/models/owner/checkpoints"),
                    ::testing::IsEmpty());
        EXPECT_EQ(fileText(bases[i] / notes), "mine");
        const CliRun offline = run(bases[i], dead_, copies[i].settings);
        EXPECT_EQ(offline.status, 0) << offline.err;
        EXPECT_EQ(transcript(offline.out), random);
    }
}

// Where the file system cannot swap two names in one step (FUSE, NFS, eCryptfs), each new
// checkpoint still replaces the last, run after run.
TEST_F(HubCheckpoints, WithoutRenameExchangeEachNewCheckpointIsTaken) {
    const std::vector<std::pair<std::string, std::string>> noExchange = {
        {"QUILLORA_INTERNAL_SWAP_STEPS", "1"}};
    const fs::path base = path("no-exchange");
    ASSERT_EQ(run(base, noExchange).status, 0);
    const struct {
        fs::path checkpoint;
        std::string model;
        std::string text;
    } served[] = {{kRandom, path("random-model"), textOf("{random-model}")},
                  {kCheckpoint, path("model"), textOf("{model}")}};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const auto& now = served[round % 2];
        serve(now.checkpoint);
        const CliRun renewed = run(base, noExchange);
        EXPECT_EQ(renewed.status, 0) << renewed.err;
        EXPECT_EQ(transcript(renewed.out), now.text);
        expectServes(base, now.checkpoint, now.model);
    }
}

// A new commit that no longer has one of the checkpoint's files: a base that had the earlier
// commit takes it and transcribes as a fresh base does, with the hub and without it. The file it
// dropped stays in the download, part of neither the model nor its conversion, and a file of the
// user's stays as it is.
TEST_F(HubCheckpoints, ANewCommitWithoutOneOfTheFilesIsTaken) {
    const std::string synth = textOf("{model}");
    // Where a checkpoint has no tokenizer configuration, its size's tokenizer repository gives it.
    for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
        hub_.addFile(hub::Repo("openai/whisper-tiny.en"), name, fileText(kRandom / name));
    }
    for (const auto& [dropped, named] :
         {std::pair("generation_config.json", true), std::pair("tokenizer_config.json", true),
          std::pair("generation_config.json", false)}) {
        // A listing with or without the commit it is of: a file's commit comes with its metadata.
        SCOPED_TRACE(fmt::format("{}, listing {}", dropped, named ? "naming its commit" : "bare"));
        hub_.nameCommitInListing(named);
        serve(kCheckpoint);
        const fs::path had = path(fmt::format("dropped/had-{}-{}", dropped, named));
        ASSERT_EQ(run(had).status, 0);
        const fs::path download = had / "models/owner/checkpoints/openai_whisper-tiny.en";
        rararozuvu::testing::writeBytes((download / "notes.txt").string(), "mine");
        serve(kRandom);
        hub_.removeFile(repo_, std::string("openai_whisper-tiny.en/") + dropped);
        const CliRun fresh = run(path(fmt::format("dropped/fresh-{}-{}", dropped, named)));
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        ASSERT_NE(transcript(fresh.out), synth);
        for (const std::string& endpoint : {hub_.endpoint(), dead_}) {
            const CliRun taken = run(had, endpoint);
            EXPECT_EQ(taken.status, 0) << taken.err;
            EXPECT_EQ(transcript(taken.out), transcript(fresh.out)) << endpoint;
            EXPECT_THAT(taken.err, Not(HasSubstr("two commits"))) << endpoint;
        }
        EXPECT_TRUE(fs::exists(download / dropped));
        EXPECT_FALSE(fs::exists(had / "converted/models/owner/checkpoints/openai_whisper-tiny.en" /
                                dropped));
        EXPECT_EQ(fileText(download / "notes.txt"), "mine");
    }
}

// A listing without its commit answered from behind the commit that its files' metadata name,
// without a file that the commit adds; or a listing of the commit kept from such a listing by an
// earlier version of the program: once a run's listing and answers are all of the commit, the base
// serves the commit's every file, as a fresh base does. Where the hub cannot list the commit
// itself, no listing of it is kept, and the run goes on.
TEST_F(HubCheckpoints, AListingBehindTheCommitLeavesNoFileOfItOut) {
    const std::string added = "generation_config.json";
    std::string siblings;
    for (const auto& entry : fs::directory_iterator(kCheckpoint)) {
        if (entry.path().filename() != added) {
            siblings += fmt::format(R"({}{{"rfilename":"openai_whisper-tiny.en/{}"}})",
                                    siblings.empty() ? "" : ",", entry.path().filename().string());
        }
    }
    // Every listing of a run answered from behind the commit.
    const hub::testing::TestHub::Fault lagging = {.method = "GET",
                                                  .pathContains = "/revision/main",
                                                  .status = 200,
                                                  .body = R"({"siblings":[)" + siblings + "]}"};
    hub_.nameCommitInListing(false);
    const fs::path fresh = path("lagging/fresh");
    const CliRun first = run(fresh);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path listing = fs::path("models/owner/checkpoints/.cache/modelhub/download") /
                             "openai_whisper-tiny.en" / (".listing-" + hub_.commit(repo_));
    // The listing an earlier version kept where the lagging listing left the file out.
    std::istringstream lines(fileText(fresh / listing));
    std::string earlier;
    for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with(" " + added)) {
            earlier += line + "\n";
        }
    }
    const struct {
        const char* what;
        bool keptByEarlierVersion;
        bool named;  // whether the run after the lagging one gets a listing naming its commit
        bool relistingFails;
    } rows[] = {
        {"a bare listing behind the commit", false, false, false},
        {"a bare listing behind the commit, the commit's own listing failing", false, false, true},
        {"a listing kept from it by an earlier version, then a bare listing", true, false, false},
        {"a listing kept from it by an earlier version, then one naming its commit", true, true,
         false},
    };
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row].what);
        const fs::path base = path(fmt::format("lagging/{}", row));
        hub_.nameCommitInListing(false);
        hub_.addFault(lagging);
        ASSERT_EQ(run(base).status, 0);
        hub_.clearFaults();
        if (rows[row].keptByEarlierVersion) {
            rararozuvu::testing::writeBytes((base / listing).string(), earlier);
        }
        hub_.nameCommitInListing(rows[row].named);
        if (rows[row].relistingFails) {
            hub_.addFault({.method = "GET",
                           .pathContains = "/revision/" + hub_.commit(repo_),
                           .status = 500});
        }
        const CliRun current = run(base);
        hub_.clearFaults();
        EXPECT_EQ(current.status, 0) << current.err;
        EXPECT_EQ(fs::exists(base / listing), !rows[row].relistingFails);
        EXPECT_EQ(transcript(current.out), transcript(first.out));
        EXPECT_TRUE(
            fs::exists(base / "converted/models/owner/checkpoints/openai_whisper-tiny.en" / added));
        expectServes(base, kCheckpoint, path("model"));
        if (rows[row].named) {
            // The listing kept stands for the commit the listing names: the hub is asked for the
            // files' metadata only as they are fetched.
            hub_.clearRequests();
            ASSERT_EQ(run(base).status, 0);
            const std::vector<hub::testing::TestRequest> asked = hub_.requests();
            EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                                    [](const hub::testing::TestRequest& request) {
                                        return request.method == "HEAD" &&
                                               request.target.ends_with("tiny.en/config.json");
                                    }),
                      1);
        }
    }
}

// A new commit with a file where the commit before had a folder of that name, which holds a file
// of the user's beside the download: the run fails, naming the folder, which stays as it is; the
// model of the earlier commit is never served as the new one's.
TEST_F(HubCheckpoints, AFileWhereTheCommitBeforeHadAFolderIsNamed) {
    const std::string folder = "openai_whisper-tiny.en/generation_config.json";
    hub_.removeFile(repo_, folder);
    hub_.addFile(repo_, folder + "/extra.json", "{}");
    const fs::path base = path("folder-then-file");
    ASSERT_EQ(run(base).status, 0);
    const fs::path download = base / "models/owner/checkpoints" / folder;
    rararozuvu::testing::writeBytes((download / "mine.json").string(), "{}");
    const auto before = fileHashes(download);
    hub_.removeFile(repo_, folder + "/extra.json");
    serve(kCheckpoint);
    const CliRun renewed = run(base);
    EXPECT_EQ(renewed.status, 1);
    EXPECT_THAT(renewed.err, HasSubstr(download.string() + " is a folder, not a file the hub "
                                                           "client can use or replace"));
    EXPECT_EQ(fileHashes(download), before);
}

// A new commit with a folder where the commit before had a file, which the user has written over:
// the run fails, naming the file, which stays as it is.
TEST_F(HubCheckpoints, AFolderWhereTheCommitBeforeHadAFileOfTheUsersIsNamed) {
    const std::string name = "openai_whisper-tiny.en/generation_config.json";
    const fs::path base = path("file-then-folder");
    ASSERT_EQ(run(base).status, 0);
    const fs::path file = base / "models/owner/checkpoints" / name;
    rararozuvu::testing::writeBytes(file.string(), R"({"mine": true})");
    hub_.removeFile(repo_, name);
    hub_.addFile(repo_, name + "/extra.json", "{}");
    const CliRun renewed = run(base);
    EXPECT_EQ(renewed.status, 1);
    EXPECT_THAT(renewed.err, HasSubstr(file.string() + ": is a regular file, not a folder"));
    EXPECT_EQ(fileText(file), R"({"mine": true})");
}

// A file of a new commit where the commit before had a folder of that name holding only its
// download, and a folder where the commit before had a file: each commit is taken as a fresh base
// takes it, with the hub and without it.
TEST_F(HubCheckpoints, AFileAndAFolderOfOneNameTakeEachOthersPlace) {
    const std::string name = "openai_whisper-tiny.en/generation_config.json";
    const std::string content = fileText(kCheckpoint / "generation_config.json");
    const auto asFolder = [&](bool folder) {
        hub_.removeFile(repo_, folder ? name : name + "/extra.json");
        if (folder) {
            hub_.addFile(repo_, name + "/extra.json", content);
        } else {
            hub_.addFile(repo_, name, content);
        }
    };
    const fs::path base = path("file-and-folder/base");
    asFolder(true);
    ASSERT_EQ(run(base).status, 0);
    int fresh = 0;
    for (const bool folder : {false, true, false}) {
        SCOPED_TRACE(folder ? "a folder where a file was" : "a file where a folder was");
        asFolder(folder);
        const CliRun first = run(path(fmt::format("file-and-folder/fresh-{}", fresh++)));
        ASSERT_EQ(first.status, 0) << first.err;
        for (const std::string& endpoint : {hub_.endpoint(), dead_}) {
            const CliRun taken = run(base, endpoint);
            EXPECT_EQ(taken.status, 0) << taken.err;
            EXPECT_EQ(transcript(taken.out), transcript(first.out)) << endpoint;
        }
        const fs::path download = base / "models/owner/checkpoints" / name;
        EXPECT_EQ(fs::is_directory(download), folder);
        EXPECT_EQ(fileText(folder ? download / "extra.json" : download), content);
    }
}

// An update cut short on a base whose weights were released into their conversion, whatever cuts
// it while the new weights download (a signal, a dropped connection, weights whose hash is not
// the hub's) or before (a file the run refuses, a kill while a folder that takes the place of an
// earlier file downloads): the earlier model serves without the hub, the earlier file stays
// until what takes its place has arrived, and the next run with the hub takes the new commit
// whole.
TEST_F(HubCheckpoints, AnUpdateCutShortKeepsTheEarlierModelServing) {
    const std::string synth = textOf("{model}");
    const std::string random = textOf("{random-model}");
    ASSERT_NE(synth, random);
    enum class Cut { signal, dropped, wrongHash, refused, folderInstead };
    const struct {
        const char* what;
        Cut cut;
        int signal;
    } rows[] = {
        {"kill -9", Cut::signal, SIGKILL},
        {"Ctrl+C", Cut::signal, SIGINT},
        {"SIGTERM", Cut::signal, SIGTERM},
        {"a connection dropped mid-weights", Cut::dropped, 0},
        {"weights whose hash is not the hub's", Cut::wrongHash, 0},
        {"a file refused", Cut::refused, 0},
        {"kill -9 while a folder where a file was downloads", Cut::folderInstead, SIGKILL},
    };
    constexpr std::size_t kCutAt = 2 << 20;
    const std::string added = "openai_whisper-tiny.en/extra_config.json";
    const std::string generation = "openai_whisper-tiny.en/generation_config.json";
    std::size_t stalls = 0;
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row].what);
        serve(kCheckpoint);
        const fs::path base = path(fmt::format("cut-short/{}", row));
        const fs::path download = base / "models/owner/checkpoints/openai_whisper-tiny.en";
        ASSERT_EQ(run(base).status, 0);
        ASSERT_FALSE(fs::exists(download / "model.safetensors"));
        serve(kRandom);
        // Only the weights are large, fetched from the content store.
        const std::string weights = "resolve-cache";
        // The run stalls at the answer `fault` matches and is stopped there by the row's signal.
        const auto stopWhileStalled = [&](hub::testing::TestHub::Fault fault) {
            hub_.addFault(std::move(fault));
            const std::string pidFile = path(fmt::format("cut-short/{}.pid", row));
            std::future<CliRun> cut = std::async(std::launch::async, [&] {
                return runCli({"--model", "tiny.en", "--model-repo", "owner/checkpoints",
                               "--endpoint", hub_.endpoint(), "--download-base", base.string(),
                               "--fallback-count", "0", path("speech.wav")},
                              Stdout::pipe, std::nullopt, QUILLORA_CLI, [&pidFile] {
                                  const std::string pid = std::to_string(::getpid());
                                  const int fd =
                                      ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                                  (void)!::write(fd, pid.data(), pid.size());
                                  ::close(fd);
                              });
            });
            hub_.waitUntilStalled(++stalls);
            ::kill(std::stoi(fileText(pidFile)), rows[row].signal);
            EXPECT_NE(cut.get().status, 0);
            hub_.releaseStalls();
        };
        switch (rows[row].cut) {
            case Cut::signal:
                stopWhileStalled(
                    {.method = "GET", .pathContains = weights, .times = 1, .stallAfter = kCutAt});
                break;
            case Cut::folderInstead:
                // The new commit has a folder where the earlier one had a file, listed before the
                // weights: the run is killed before the folder's file has arrived.
                hub_.removeFile(repo_, generation);
                hub_.addFile(repo_, generation + "/extra.json", "{}");
                stopWhileStalled(
                    {.method = "GET", .pathContains = "extra.json", .times = 1, .stallAfter = 0});
                EXPECT_TRUE(fs::is_regular_file(download / "generation_config.json"));
                if (fs::is_regular_file(download / "generation_config.json")) {
                    EXPECT_EQ(fileText(download / "generation_config.json"),
                              fileText(kCheckpoint / "generation_config.json"));
                }
                break;
            case Cut::dropped:
                hub_.addFault(
                    {.method = "GET", .pathContains = weights, .times = 1, .cutAfter = kCutAt});
                hub_.addFault({.method = "GET", .pathContains = weights, .status = 503});
                EXPECT_EQ(run(base).status, 1);
                break;
            case Cut::wrongHash:
                // The earlier weights, of the same size.
                hub_.addFault({.method = "GET",
                               .pathContains = weights,
                               .status = 200,
                               .body = fileText(kCheckpoint / "model.safetensors")});
                EXPECT_EQ(run(base).status, 1);
                break;
            case Cut::refused:
                // Listed after config.json and before the weights; a folder of the user's is at
                // its name.
                hub_.addFile(repo_, added, "{}");
                fs::create_directories(download / "extra_config.json");
                rararozuvu::testing::writeBytes((download / "extra_config.json/mine").string(),
                                                "mine");
                EXPECT_EQ(run(base).status, 1);
                break;
        }
        hub_.clearFaults();
        const CliRun offline = run(base, dead_);
        EXPECT_EQ(offline.status, 0) << offline.err;
        EXPECT_EQ(transcript(offline.out), synth);
        if (rows[row].cut == Cut::refused) {
            // The user moves the folder away.
            fs::rename(download / "extra_config.json", base / "mine");
        }
        const CliRun renewed = run(base);
        EXPECT_EQ(renewed.status, 0) << renewed.err;
        EXPECT_EQ(transcript(renewed.out), random);
        if (rows[row].cut == Cut::folderInstead) {
            EXPECT_EQ(fileText(download / "generation_config.json/extra.json"), "{}");
        } else {
            expectServes(base, kRandom, path("random-model"));
        }
        const CliRun after = run(base, dead_);
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(transcript(after.out), random);
        if (rows[row].cut == Cut::refused) {
            hub_.removeFile(repo_, added);
        }
        if (rows[row].cut == Cut::folderInstead) {
            hub_.removeFile(repo_, generation + "/extra.json");
        }
    }
}

// Runs at once on one base, all answered with one commit or some with another: each ends with
// exit status 0 and a text of one of the two models, or says why it did not; a fresh base is
// made once, and the base then serves the last commit whole.
TEST_F(HubCheckpoints, RunsAtOnceServeOneCommitWhole) {
    const std::string synth = textOf("{model}");
    const std::string random = textOf("{random-model}");
    // QUILLORA_RACE_ROUNDS rounds where it is set (20 show the races of old); a few otherwise,
    // and one under the sanitizers, where each run takes many times as long.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int rounds = 1;
#else
    constexpr int rounds = 2;
#endif
    const char* asked = std::getenv("QUILLORA_RACE_ROUNDS");
    const int count = asked != nullptr ? std::atoi(asked) : rounds;
    int made = 0;
    for (int round = 0; round < count; ++round) {
        for (const int runs : {2, 4, 8}) {
            for (const bool twoCommits : {false, true}) {
                SCOPED_TRACE(fmt::format("round {}, {} runs, {} commit(s)", round, runs,
                                         twoCommits ? 2 : 1));
                const fs::path base = path(fmt::format("at-once/{}", made++));
                if (twoCommits) {
                    serve(kCheckpoint);
                    ASSERT_EQ(run(base).status, 0);
                }
                hub_.clearRequests();
                std::vector<std::future<CliRun>> started;
                for (int i = 0; i < runs; ++i) {
                    started.push_back(std::async(std::launch::async, [&] { return run(base); }));
                    // The hub's next commit arrives while the runs ask it.
                    if (twoCommits && i == runs / 2 - 1)
                        serve(kRandom);
                }
                for (std::future<CliRun>& each : started) {
                    const CliRun ended = each.get();
                    if (ended.status == 0) {
                        EXPECT_THAT(std::vector<std::string>({synth, random}),
                                    ::testing::Contains(transcript(ended.out)))
                            << ended.err;
                    } else {
                        EXPECT_EQ(ended.status, 1);
                        EXPECT_NE(ended.err, "");
                    }
                    if (!twoCommits) {
                        EXPECT_EQ(ended.status, 0) << ended.err;
                    }
                }
                if (!twoCommits) {
                    // The runs that waited for the one that fetched the weights took its
                    // download. One more fetch is a run's that looked for them only after the
                    // first had loaded and released them into its conversion.
                    const std::vector<hub::testing::TestRequest> asked = hub_.requests();
                    EXPECT_LE(std::count_if(asked.begin(), asked.end(),
                                            [](const hub::testing::TestRequest& request) {
                                                return request.method == "GET" &&
                                                       request.target.find("model.safetensors") !=
                                                           std::string::npos &&
                                                       request.listener == "cdn";
                                            }),
                              2);
                }
                const fs::path checkpoint = twoCommits ? kRandom : kCheckpoint;
                const CliRun last = run(base);
                EXPECT_EQ(last.status, 0) << last.err;
                EXPECT_EQ(transcript(last.out), twoCommits ? random : synth);
                expectServes(base, checkpoint, path(twoCommits ? "random-model" : "model"));
                serve(kCheckpoint);
                // Many rounds would fill the disk with bases done with.
                fs::remove_all(base);
            }
        }
    }
}

// A download folder nobody may write to loads its model, with the hub and without it.
TEST_F(CommandLine, AReadOnlyDownloadFolderLoads) {
    const hub::testing::ScopedEnvironment quiet("CI_DISABLE_NETWORK_MONITOR", "1");
    hub::testing::TestHub hub;
    const hub::Repo repo("owner/checkpoints");
    serveCheckpoint(hub, repo);
    const fs::path base = path("readonly/base");
    const auto run = [&](const std::string& endpoint, bool asNobody) {
        return runCli(
            {"--model", "tiny.en", "--model-repo", "owner/checkpoints", "--endpoint", endpoint,
             "--download-base", base.string(), "--fallback-count", "0", path("speech.wav")},
            Stdout::pipe, std::nullopt, QUILLORA_CLI, [asNobody] {
                // Root writes anywhere: the program runs as nobody then.
                if (asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                    ::_exit(126);
            });
    };
    const CliRun first = run(hub.endpoint(), false);
    ASSERT_EQ(first.status, 0) << first.err;
    // Open to every user to read, closed to every user to write.
    const auto allowWriting = [&](bool allowed) {
        const fs::perms write =
            allowed ? fs::perms::owner_write
                    : fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        const fs::perm_options how = allowed ? fs::perm_options::add : fs::perm_options::remove;
        for (const auto& entry : fs::recursive_directory_iterator(base))
            if (!entry.is_symlink())
                fs::permissions(entry.path(), write, how);
        fs::permissions(base, write, how);
    };
    for (const fs::path& folder : {fs::path(path("")), base.parent_path()})
        fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec,
                        fs::perm_options::add);
    allowWriting(false);
    const auto before = fileHashes(base);
    for (const std::string& endpoint :
         {hub.endpoint(),
          "http://127.0.0.1:" + std::to_string(hub::testing::unusedLoopbackPort())}) {
        SCOPED_TRACE(endpoint);
        const CliRun again = run(endpoint, true);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(transcript(again.out), transcript(first.out));
    }
    EXPECT_EQ(fileHashes(base), before);
    allowWriting(true);
}
}  // namespace
