// Reading the JSON files a model folder provides when they are as large as a model file may be
// (128 MiB) and shaped to cost the most: many small objects followed by one large one, nesting of
// arrays and of objects far past any real file, and a tokenizer description and a chat template
// just under the bound. Each row reads one file in a child process of its own, so that the peak
// resident memory it reports (peak_MB, beside the file's size file_MB and their ratio) is that
// reading's alone; the label says whether the file was read or refused, and why.
//
// The files are written into a temporary folder on first use and removed at the end.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../support/ReadingInChild.h"
#include "hub/HubApi.h"
#include "hub/LanguageModelConfigurationFromHub.h"
#include "ml/ModelBundle.h"
#include "ml/whisper/WhisperHyperParameters.h"
#include "rararozuvu/models/ModelSupportConfig.h"
#include "templates/Template.h"
#include "tokenizers/AutoTokenizer.h"
#include "tokenizers/PreTrainedTokenizer.h"
#include "vevidocore/FileReading.h"

namespace fs = std::filesystem;

namespace {

// Just under the bound, so that every file is read rather than refused for its size.
constexpr std::size_t fileBytes = vevidocore::maximumModelFileBytes - 4096;

bench::ScratchFolder& scratch() {
    static bench::ScratchFolder folder("quillora-hostile-json");
    return folder;
}

void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// ---- Shapes: each fills `room` bytes with one JSON value ----

// {"a":0,"b":0} many times over the first half, then one object of as many keys as fill the
// rest, each entry followed by `blanks` blanks: the shape that made a reader clearing one key
// map per object pay for the largest object every time. Without blanks the values take more
// memory than a file of this size may; with three hundred, less, and every reader reads them.
std::string smallObjectsThenLarge(std::size_t room, std::size_t blanks) {
    const std::string padding(blanks, ' ');
    std::string out = "[";
    while (out.size() < room / 2) {
        out += "{\"a\":0,\"b\":0}," + padding;
    }
    out += "{";
    char key[32];
    for (unsigned k = 0; out.size() + 24 + blanks < room; ++k) {
        out.append(key, static_cast<std::size_t>(std::snprintf(key, sizeof key, "\"k%u\":0,", k)));
        out += padding;
    }
    out += R"("k0":1})";
    return out + "]";
}

std::string deepArrays(std::size_t room) {
    const std::size_t levels = room / 2;
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string deepObjects(std::size_t room) {
    const std::size_t levels = (room - 2) / 7;
    std::string out;
    out.reserve(levels * 7 + 2);
    for (std::size_t i = 0; i < levels; ++i) {
        out += "{\"a\":";
    }
    out += "{}";
    out.append(levels, '}');
    return out;
}

using Shape = std::string (*)(std::size_t);

// A file that the reader accepts, with the hostile value under a key nothing reads.
std::string document(std::string_view head, Shape shape) {
    std::string out(head);
    out += ",\"x\":";
    out += shape(fileBytes - out.size() - 1);
    out += "}";
    return out;
}

constexpr std::string_view checkpointConfig =
    R"({"num_mel_bins":80,"d_model":384,"encoder_layers":4,"encoder_attention_heads":6,)"
    R"("decoder_layers":4,"decoder_attention_heads":6,"vocab_size":51864,)"
    R"("max_source_positions":1500,"max_target_positions":448)";

constexpr std::string_view bundleDescription =
    R"({"format":"quillora-model","formatVersion":1,"program":"MelSpectrogram",)"
    R"("inputs":[{"name":"audio","type":"multiArray","dataType":"float32","shape":[480000]}],)"
    R"("outputs":[{"name":"melspectrogram_features","type":"multiArray",)"
    R"("dataType":"float32","shape":[1,80,1,3000]}])";

constexpr std::string_view modelSupport =
    R"({"name":"owner/models","version":"1","device_support":[{"identifiers":["x86_64"],)"
    R"("models":{"default":"tiny","supported":["tiny"]}}])";

constexpr std::string_view tokenizerConfig = R"({"tokenizer_class":"WhisperTokenizer")";

// ---- A tokenizer description of the usual BPE shape, scaled up ----

// Texts of letters in order of length: closed under prefixes, so that each token of two letters
// or more is the merge of its prefix and its last letter.
class Letters {
public:
    const std::string& next() {
        if (made_.size() < 26) {
            made_.emplace_back(1, static_cast<char>('a' + made_.size()));
        } else {
            made_.push_back(made_[extended_] + static_cast<char>('a' + letter_));
            if (++letter_ == 26) {
                letter_ = 0;
                ++extended_;
            }
        }
        return made_.back();
    }

private:
    std::vector<std::string> made_;
    std::size_t extended_ = 0;
    int letter_ = 0;
};

// A description of the usual BPE shape (a vocabulary object and a list of merges), tables of
// about `bytes` bytes, its tokens made of `stem` and then letters; `extra` goes under a key
// nothing reads. Merges are "a b" strings (Whisper's form), or lists of two texts.
enum class Merges { strings, lists };
std::string bpeTokenizer(std::size_t bytes, std::string_view stem = "",
                         const std::string& extra = "null", Merges form = Merges::strings) {
    std::string vocab = "{";
    std::string merges = "[";
    Letters letters;
    for (std::size_t id = 0; vocab.size() + merges.size() + 1024 < bytes; ++id) {
        const std::string token = std::string(stem) + letters.next();
        vocab += "\"" + token + "\":" + std::to_string(id) + ",";
        if (token.size() > stem.size() + 1) {
            const std::string prefix = token.substr(0, token.size() - 1);
            merges += form == Merges::strings ? "\"" + prefix + " " + token.back() + "\","
                                              : "[\"" + prefix + "\",\"" + token.back() + "\"],";
        }
    }
    vocab.back() = '}';
    merges.back() = ']';
    return R"({"version":"1.0","truncation":null,"padding":null,"x":)" + extra +
           R"(,"added_tokens":[)"
           R"({"id":0,"content":"<|endoftext|>","single_word":false,"lstrip":false,)"
           R"("rstrip":false,"normalized":false,"special":true}],"normalizer":null,)"
           R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,)"
           R"("use_regex":true},"post_processor":null,"decoder":{"type":"ByteLevel"},)"
           R"("model":{"type":"BPE","dropout":null,"unk_token":null,)"
           R"("continuing_subword_prefix":"","end_of_word_suffix":"","fuse_unk":false,)"
           R"("vocab":)" +
           vocab + R"(,"merges":)" + merges + "}}";
}

// A Unigram description ([text, score] pairs) of pieces of one to five letters.
std::string unigramTokenizer(std::size_t bytes) {
    std::string vocab = "[[\"<unk>\",0.0],";
    Letters letters;
    for (std::size_t id = 0; vocab.size() + 1024 < bytes; ++id) {
        vocab += "[\"" + letters.next() + "\",-" + std::to_string(id % 97) + ".25],";
    }
    vocab.back() = ']';
    return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],)"
           R"("normalizer":null,"pre_tokenizer":{"type":"Metaspace","replacement":"\u2581",)"
           R"("add_prefix_space":true},"post_processor":null,"decoder":null,)"
           R"("model":{"type":"Unigram","unk_id":0,"vocab":)" +
           vocab + "}}";
}

// Text with a tag now and then, as a long template has.
std::string chatTemplate(std::size_t bytes) {
    const std::string piece =
        "{% for message in messages %}{{ message['role'] }}: {{ message['content'] }}\n"
        "{% endfor %}" +
        std::string(900, 'x') + "\n";
    std::string out;
    out.reserve(bytes);
    while (out.size() + piece.size() <= bytes) {
        out += piece;
    }
    return out;
}

void report(benchmark::State& state, const fs::path& file, const std::function<void()>& read) {
    bench::ChildReading outcome;
    for (auto _ : state) {
        outcome = bench::readInChild(read);
        state.SetIterationTime(outcome.wallSeconds);
    }
    const double fileMB = static_cast<double>(fs::file_size(file)) / 1e6;
    state.counters["file_MB"] = fileMB;
    state.counters["peak_MB"] = outcome.peakMB;
    state.counters["peak_per_file"] = outcome.peakMB / fileMB;
    state.SetLabel(outcome.said);
}

// Writes the file on first use, in a child: the memory its making takes never shows in the peak
// of the readings, whose children start from this process.
fs::path made(const std::string& name, const std::function<std::string()>& content) {
    const fs::path file = scratch().root() / name;
    if (!fs::exists(file)) {
        const pid_t child = ::fork();
        if (child == 0) {
            writeFile(file, content());
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return file;
}

struct ShapeRow {
    const char* name;
    Shape shape;
};
constexpr ShapeRow shapes[] = {
    {"SmallObjectsThenLarge", [](std::size_t room) { return smallObjectsThenLarge(room, 0); }},
    {"SpacedSmallObjectsThenLarge",
     [](std::size_t room) { return smallObjectsThenLarge(room, 300); }},
    {"DeepArrays", deepArrays},
    {"DeepObjects", deepObjects},
};

struct ReaderRow {
    const char* name;
    std::string_view head;
    const char* fileName;
    void (*read)(const fs::path& file);
};
const ReaderRow readers[] = {
    {"CheckpointConfig", checkpointConfig, "config.json",
     [](const fs::path& file) {
         (void)ml::whisper::WhisperHyperParameters::fromCheckpoint(file.parent_path());
     }},
    {"BundleDescription", bundleDescription, "model.json",
     [](const fs::path& file) { (void)ml::ModelBundle::read(file.parent_path()); }},
    {"HubModelSupport", modelSupport, "config.json",
     [](const fs::path& file) {
         (void)rararozuvu::ModelSupportConfig::fromJson(vevidocore::readBoundedFile(file));
     }},
    {"HubConfiguration", tokenizerConfig, "tokenizer_config.json",
     [](const fs::path& file) { (void)hub::HubApi::localConfiguration(file); }},
};

void registerRows() {
    for (const ReaderRow& reader : readers) {
        for (const ShapeRow& shape : shapes) {
            const std::string name = std::string(reader.name) + "/" + shape.name;
            benchmark::RegisterBenchmark(
                ("BM_Hostile/" + name).c_str(),
                [reader, shape, name](benchmark::State& state) {
                    const fs::path file = made(name + "/" + reader.fileName,
                                               [&] { return document(reader.head, shape.shape); });
                    report(state, file, [&] { reader.read(file); });
                })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// The Whisper tokenizer's way: the tables straight from the text of the description, which the
// caller keeps.
void readBPE(benchmark::State& state, const std::string& folder,
             const std::function<std::string()>& content) {
    const fs::path file = made(folder + "/tokenizer.json", content);
    made(folder + "/tokenizer_config.json", [] { return std::string(tokenizerConfig) + "}"; });
    report(state, file, [&] {
        const hub::Config config =
            hub::HubApi::localConfiguration(file.parent_path() / "tokenizer_config.json");
        const std::string text = vevidocore::readBoundedFile(file);
        if (!tokenizers::PreTrainedTokenizer::fromDataText(config, text, true)) {
            throw std::runtime_error("not read from the text");
        }
    });
}

// A model folder's way: the tables straight from the text, which is given up before the model is
// built (and read the ordinary way when the tables have another shape).
void readFolder(benchmark::State& state, const std::string& folder, const char* tokenizerClass,
                const std::function<std::string()>& content) {
    const fs::path file = made(folder + "/tokenizer.json", content);
    made(folder + "/tokenizer_config.json",
         [&] { return std::string(R"({"tokenizer_class":")") + tokenizerClass + "\"}"; });
    report(state, file, [&] { (void)tokenizers::AutoTokenizer::from(file.parent_path(), true); });
}

// Five million tokens of one to five letters: the most entries a file can hold.
void BM_TokenizerBPE(benchmark::State& state) {
    readBPE(state, "bpe", [] { return bpeTokenizer(fileBytes); });
}
BENCHMARK(BM_TokenizerBPE)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Tokens of a dozen bytes, as in real vocabularies.
void BM_TokenizerBPELongerTokens(benchmark::State& state) {
    readBPE(state, "bpe-longer", [] { return bpeTokenizer(fileBytes, "\u0120informat"); });
}
BENCHMARK(BM_TokenizerBPELongerTokens)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same two with their merges as lists.
void BM_TokenizerBPEMergeLists(benchmark::State& state) {
    readBPE(state, "bpe-lists", [] { return bpeTokenizer(fileBytes, "", "null", Merges::lists); });
}
BENCHMARK(BM_TokenizerBPEMergeLists)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TokenizerBPELongerTokensMergeLists(benchmark::State& state) {
    readBPE(state, "bpe-longer-lists",
            [] { return bpeTokenizer(fileBytes, "\u0120informat", "null", Merges::lists); });
}
BENCHMARK(BM_TokenizerBPELongerTokensMergeLists)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A real-sized vocabulary beside one long text that fills the rest of the file.
void BM_TokenizerBPEAndALongText(benchmark::State& state) {
    readBPE(state, "bpe-text", [] {
        const std::size_t tables = std::size_t{2} << 20;
        return bpeTokenizer(tables, "", "\"" + std::string(fileBytes - tables - 64, 'x') + "\"");
    });
}
BENCHMARK(BM_TokenizerBPEAndALongText)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TokenizerBPEFromFolder(benchmark::State& state) {
    readFolder(state, "bpe", "WhisperTokenizer", [] { return bpeTokenizer(fileBytes); });
}
BENCHMARK(BM_TokenizerBPEFromFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same description as configuration values alone.
void BM_TokenizerBPEAsConfiguration(benchmark::State& state) {
    const fs::path file = made("bpe/tokenizer.json", [] { return bpeTokenizer(fileBytes); });
    report(state, file, [&] { (void)hub::HubApi::localConfiguration(file); });
}
BENCHMARK(BM_TokenizerBPEAsConfiguration)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TokenizerUnigram(benchmark::State& state) {
    readFolder(state, "unigram", "T5Tokenizer", [] { return unigramTokenizer(fileBytes); });
}
BENCHMARK(BM_TokenizerUnigram)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TokenizerUnigramAsConfiguration(benchmark::State& state) {
    const fs::path file =
        made("unigram/tokenizer.json", [] { return unigramTokenizer(fileBytes); });
    report(state, file, [&] { (void)hub::HubApi::localConfiguration(file); });
}
BENCHMARK(BM_TokenizerUnigramAsConfiguration)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A WordPiece description ({text: id}) of tokens of one to five letters.
std::string wordPieceTokenizer(std::size_t bytes) {
    std::string vocab = R"({"[UNK]":0)";
    Letters letters;
    for (std::size_t id = 1; vocab.size() + 1024 < bytes; ++id) {
        vocab += ",\"" + letters.next() + "\":" + std::to_string(id);
    }
    return R"({"version":"1.0","added_tokens":[],"normalizer":{"type":"BertNormalizer"},)"
           R"("pre_tokenizer":{"type":"BertPreTokenizer"},"model":{"type":"WordPiece",)"
           R"("unk_token":"[UNK]","vocab":)" +
           vocab + "}}}";
}

void BM_TokenizerWordPiece(benchmark::State& state) {
    readFolder(state, "wordpiece", "BertTokenizer", [] { return wordPieceTokenizer(fileBytes); });
}
BENCHMARK(BM_TokenizerWordPiece)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A chat template beside the tokenizer files, up to the text the tokenizer compiles.
fs::path templateFolder() {
    made("template/chat_template.jinja", [] { return chatTemplate(fileBytes); });
    made("template/tokenizer_config.json", [] { return std::string(tokenizerConfig) + "}"; });
    return made("template/tokenizer.json", [] { return bpeTokenizer(4096); }).parent_path();
}

std::string templateText(const fs::path& folder) {
    const hub::LanguageModelConfigurationFromHub configuration(
        folder,
        hub::HubApi(
            {.downloadBase = scratch().root() / "cache", .hubToken = "", .useOfflineMode = true}));
    const std::optional<hub::Config> config = configuration.tokenizerConfig();
    std::optional<std::string> text = config ? (*config)["chat_template"].string() : std::nullopt;
    if (!text) {
        throw std::runtime_error("no chat template");
    }
    return std::move(*text);
}

void BM_ChatTemplateAsConfiguration(benchmark::State& state) {
    const fs::path folder = templateFolder();
    report(state, folder / "chat_template.jinja", [&] { (void)templateText(folder); });
}
BENCHMARK(BM_ChatTemplateAsConfiguration)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same, then compiled by the template engine.
void BM_ChatTemplateCompiled(benchmark::State& state) {
    const fs::path folder = templateFolder();
    report(state, folder / "chat_template.jinja", [&] {
        const templates::Template compiled(templateText(folder), templates::Template::Options{});
        benchmark::DoNotOptimize(compiled.nodes().size());
    });
}
BENCHMARK(BM_ChatTemplateCompiled)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What a child that reads nothing holds: the floor under every peak above.
void BM_Baseline(benchmark::State& state) {
    bench::ChildReading outcome;
    for (auto _ : state) {
        outcome = bench::readInChild([] {});
        state.SetIterationTime(outcome.wallSeconds);
    }
    state.counters["peak_MB"] = outcome.peakMB;
}
BENCHMARK(BM_Baseline)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    registerRows();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
