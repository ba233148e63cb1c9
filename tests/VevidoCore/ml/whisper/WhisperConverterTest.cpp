/*
 * Converts a tiny checkpoint into runtime bundles and checks both the result and the refusals.
 * ConvertedCheckpoint converts once per suite into a static temporary folder that its tests only
 * read. The other tests make their own folders, often through copyCheckpoint, which copies the
 * small files and links the weights. The bundles are checked through the runtime's own loaders:
 * safetensors files, bundle descriptions and models run with predict. The refusal tests also check
 * that nothing is left at the destination and that the checkpoint is unchanged.
 */
#include "ml/whisper/WhisperConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../HostileFiles.h"
#include "../../TempFolder.h"
#include "BFloat16Gemm.h"
#include "ml/Model.h"
#include "ml/ModelBundle.h"
#include "ml/Safetensors.h"

namespace {

namespace fs = std::filesystem;
using ml::MultiArray;
using ml::MultiArrayDataType;

// The shared data folder comes from a build-time macro; the checkpoint and the reference sample
// below are read from it, never written.
const fs::path kShared = QUILLORA_SHARED_DIR;
const fs::path kCheckpoint = kShared / "models/tiny-en-random";
const fs::path kReference = kShared / "data/reference/tiny-en-random_sample_000.safetensors";

using vevidocore::testing::TempFolder;

// Copies a reference tensor's raw bytes into a float32 array of the given shape, e.g. {80, 3000}
// needs 960000 bytes. A size mismatch is a non-fatal failure, and only the smaller of the two
// sizes is copied, so neither buffer is overrun.
MultiArray referenceArray(const ml::SafetensorsFile& file, const char* name,
                          std::vector<std::int64_t> shape) {
    const ml::SafetensorsTensor& t = file.tensor(name);
    MultiArray a(std::move(shape), MultiArrayDataType::float32);
    EXPECT_EQ(t.data.size(), a.byteCount()) << name;
    std::memcpy(a.dataPointer(), t.data.data(), std::min(t.data.size(), a.byteCount()));
    return a;
}

// The tiny checkpoint converted once for the suite.
class ConvertedCheckpoint : public ::testing::Test {
protected:
    // Runs before the suite's first test, so every fixture test sees the same converted folder and
    // none may change it.
    static void SetUpTestSuite() {
        out_ = std::make_unique<TempFolder>();
        ml::WhisperConverter::convert(kCheckpoint, out_->path());
    }
    // Dropping the owner at suite end ends the folder's lifetime along with the suite.
    static void TearDownTestSuite() { out_.reset(); }

    static std::unique_ptr<TempFolder> out_;
};
// The static owner is defined here; it is null outside the suite's lifetime.
std::unique_ptr<TempFolder> ConvertedCheckpoint::out_;

TEST_F(ConvertedCheckpoint, HoldsBundlesTheRuntimeLoads) {
    const TempFolder& out = *out_;
    for (const char* file :
         {"tokenizer.json", "tokenizer_config.json", "config.json", "generation_config.json"}) {
        // Only sizes are compared: the four small files are expected to be carried over unchanged
        // in length.
        EXPECT_EQ(fs::file_size(out.path() / file), fs::file_size(kCheckpoint / file)) << file;
    }
    // A default conversion writes no context-prefill bundle; that program is exercised directly in
    // the prefill test below.
    EXPECT_FALSE(fs::exists(out.path() / "TextDecoderContextPrefill.mlmodelc"));

    // Every weight is stored in half precision, and each stage carries only its own.
    const ml::SafetensorsFile encoder(out.path() / "AudioEncoder.mlmodelc/weights.safetensors");
    const ml::SafetensorsFile decoder(out.path() / "TextDecoder.mlmodelc/weights.safetensors");
    const ml::SafetensorsFile checkpoint(kCheckpoint / "model.safetensors");
    // The counts adding up, together with every stored name having a same-shaped tensor in the
    // checkpoint, means each checkpoint tensor lands in exactly one stage only if no name repeats
    // across the two files.
    EXPECT_EQ(encoder.tensors().size() + decoder.tensors().size(), checkpoint.tensors().size());
    for (const auto* file : {&encoder, &decoder}) {
        for (const auto& t : file->tensors()) {
            EXPECT_EQ(t.dtype, ml::SafetensorsDType::F16) << t.name;
            EXPECT_EQ(t.shape, checkpoint.tensor(t.name).shape) << t.name;
        }
    }
    EXPECT_NE(encoder.find("model.encoder.conv1.weight"), nullptr);
    EXPECT_NE(decoder.find("model.decoder.embed_tokens.weight"), nullptr);

    const auto bundle = ml::ModelBundle::read(out.path() / "TextDecoder.mlmodelc");
    // 224 is the cache length a conversion with default options gives; ReplacesAnEarlierConversion
    // relies on it to tell the second conversion from the first.
    EXPECT_EQ(bundle.hyperParameters.integer("kv_cache_length"), 224);
    EXPECT_EQ(bundle.hyperParameters.integerRows("alignment_heads"),
              (ml::HyperParameters::IntegerRows{{2, 2}, {3, 0}, {3, 4}}));
    // The logits width here is also the first token id the decoder test below expects to be
    // refused.
    EXPECT_EQ(bundle.description.output("logits")->multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1, 1, 51864}));
    EXPECT_NE(bundle.description.output("alignment_heads_weights"), nullptr);

    // The mel front end needs no weights; its numbers match the reference.
    const auto mel = ml::Model::load(out.path() / "MelSpectrogram.mlmodelc");
    const ml::SafetensorsFile reference(kReference);
    ml::DictionaryFeatureProvider in;
    in.set("audio", referenceArray(reference, "audio", {480000}));
    const MultiArray features =
        *mel->predict(in)->featureValue("melspectrogram_features")->multiArrayValue();
    const MultiArray expected = referenceArray(reference, "melspectrogram_features", {80, 3000});
    // The worst absolute difference over all 80 × 3000 features must stay under 1e-4.
    double worst = 0;
    for (std::int64_t i = 0; i < expected.count(); ++i) {
        worst = std::max<double>(worst,
                                 std::abs(features.data<float>()[i] - expected.data<float>()[i]));
    }
    EXPECT_LT(worst, 1e-4);
}

// "CPU only" and "CPU and GPU" encode in single precision; the neural-engine choices take the
// bfloat16 products where the processor has them (and are single precision elsewhere).
TEST_F(ConvertedCheckpoint, TheEncodersComputeUnitsChooseItsArithmetic) {
    const ml::SafetensorsFile reference(kReference);
    ml::DictionaryFeatureProvider in;
    in.set("melspectrogram_features",
           referenceArray(reference, "melspectrogram_features", {1, 80, 1, 3000}));
    // Loads a fresh encoder for each choice of units and returns the raw half-precision bits, so
    // the comparisons below are exact, not approximate.
    const auto encode = [&](ml::ComputeUnits units) {
        const auto encoder = ml::Model::load(out_->path() / "AudioEncoder.mlmodelc", {units});
        const MultiArray out =
            *encoder->predict(in)->featureValue("encoder_output_embeds")->multiArrayValue();
        std::vector<std::uint16_t> bits;
        for (const ml::Float16 h : out.span<ml::Float16>())
            bits.push_back(h.bits);
        return bits;
    };
    const auto single = encode(ml::ComputeUnits::cpuOnly);
    const auto reduced = encode(ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(encode(ml::ComputeUnits::cpuAndGPU), single);
    EXPECT_EQ(encode(ml::ComputeUnits::all), reduced);
    // The reduced encoding differs from the single-precision one exactly when the processor has
    // the bfloat16 dot products; without them both choices must give identical bits.
    EXPECT_EQ(reduced != single, ml::whisper::hasBFloat16DotProducts());
}

TEST(WhisperConverter, ReplacesAnEarlierConversion) {
    TempFolder out;
    // The first conversion uses a cache length of 8, the second the default; reading back 224
    // shows the second replaced the first rather than leaving it.
    ml::WhisperConverter::convert(kCheckpoint, out.path(), {.kvCacheLength = 8});
    ml::WhisperConverter::convert(kCheckpoint, out.path());
    const auto bundle = ml::ModelBundle::read(out.path() / "TextDecoder.mlmodelc");
    EXPECT_EQ(bundle.hyperParameters.integer("kv_cache_length"), 224);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Exactly seven entries: no hidden partial folders or other leftovers from either run.
    EXPECT_EQ(names, (std::vector<std::string>{"AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc",
                                               "TextDecoder.mlmodelc", "config.json",
                                               "generation_config.json", "tokenizer.json",
                                               "tokenizer_config.json"}));
}

// A checkpoint folder of its own: the small files copied, the weights linked.
fs::path copyCheckpoint(const fs::path& folder, const std::string& config = {}) {
    // copy_file with default options fails if the target exists, so callers remove the folder
    // between uses.
    fs::create_directories(folder);
    for (const char* name :
         {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json"}) {
        fs::copy_file(kCheckpoint / name, folder / name);
    }
    // The weights are linked rather than copied, which keeps each copy small; the link resolves to
    // the shared checkpoint file.
    fs::create_symlink(kCheckpoint / "model.safetensors", folder / "model.safetensors");
    if (!config.empty()) {
        // The copied config is removed first, then rewritten whole with the given text.
        fs::remove(folder / "config.json");
        std::ofstream(folder / "config.json") << config;
    }
    return folder;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WhisperConverter, RefusesADestinationOverlappingTheCheckpoint) {
    TempFolder root;
    const fs::path checkpoint = copyCheckpoint(root.path() / "ckpt");
    const std::string tokenizer = fileText(checkpoint / "tokenizer.json");
    // The folder itself, the same folder spelled with "." and "..", paths beneath it, and its
    // parent, which contains it: all overlap and must be refused.
    const fs::path cases[] = {
        checkpoint,
        checkpoint / ".",
        root.path() / "ckpt/../ckpt",
        checkpoint / "model",
        checkpoint / "deeper/model",
        root.path(),
    };
    for (const fs::path& output : cases) {
        SCOPED_TRACE(output);
        try {
            ml::WhisperConverter::convert(checkpoint, output);
            ADD_FAILURE() << "converted";
        } catch (const ml::ModelError& e) {
            EXPECT_NE(e.message().find("must lie apart from the checkpoint folder"),
                      std::string::npos)
                << e.message();
        }
        // After each refusal the checkpoint's tokenizer file must be byte-for-byte what it was.
        EXPECT_EQ(fileText(checkpoint / "tokenizer.json"), tokenizer);
    }
    // Through a symbolic link to the checkpoint as well.
    fs::create_directory_symlink(checkpoint, root.path() / "alias");
    // The alias resolves to the checkpoint, so it must be refused like the direct path; the
    // listing below then shows the checkpoint still holds only its five original entries.
    EXPECT_THROW(ml::WhisperConverter::convert(checkpoint, root.path() / "alias"), ml::ModelError);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(checkpoint)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "generation_config.json",
                                               "model.safetensors", "tokenizer.json",
                                               "tokenizer_config.json"}));
    // A sibling whose name starts like the checkpoint's is apart from it.
    EXPECT_NO_THROW(ml::WhisperConverter::convert(checkpoint, root.path() / "ckpt-model"));
}

TEST(WhisperConverter, RefusesWeightsThatDisagreeWithTheConfiguration) {
    TempFolder root;
    struct Case {
        // Written as "key": value, with the key in quotes.
        std::string setting;  // replaces its key's line in config.json
        // The placeholders {config} and {weights} stand for the full paths of those files and are
        // replaced before matching.
        std::string message;  // after the file names
    };
    // Layer counts up to the top of the accepted range are held against the weights before a
    // tensor is looked for, however many layers config.json claims.
    const Case cases[] = {
        {"\"decoder_ffn_dim\": 1024",
         "tensor \"model.decoder.layers.0.fc1.weight\" has shape [1536, 384], but {config} makes "
         "it "
         "[1024, 384]"},
        {"\"encoder_layers\": 16777216",
         "{config} gives encoder_layers = 16777216, but {weights} holds 4 encoder layers"},
        {"\"decoder_layers\": 5", "{config} gives decoder_layers = 5, but {weights} holds 4"},
    };
    // Each case starts from the unmodified config, so only one setting differs at a time.
    const std::string original = fileText(kCheckpoint / "config.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string config = original;
        // The key is everything before the colon, quotes included, e.g. "decoder_layers" in its
        // quotes.
        const std::string key = c.setting.substr(0, c.setting.find(':'));
        const std::size_t at = config.find(key);
        ASSERT_NE(at, std::string::npos);
        // Replaces from the key up to the next comma, newline or closing brace, so the key and
        // whatever value it held become the case's setting.
        config.replace(at, config.find_first_of(",\n}", at) - at, c.setting);
        const fs::path checkpoint = copyCheckpoint(root.path() / "ckpt", config);
        std::string expected = c.message;
        for (const auto& [name, file] :
             {std::pair{"{config}", checkpoint / "config.json"},
              std::pair{"{weights}", checkpoint / "model.safetensors"}}) {
            // Only placeholders present in the message are replaced; the decoder_ffn_dim message
            // names neither file and is left as written.
            if (const std::size_t p = expected.find(name); p != std::string::npos)
                expected.replace(p, std::strlen(name), file.string());
        }
        try {
            ml::WhisperConverter::convert(checkpoint, root.path() / "model");
            ADD_FAILURE() << "converted";
        } catch (const ml::ModelError& e) {
            EXPECT_NE(e.message().find(expected), std::string::npos) << e.message();
        }
        // A refused conversion leaves no destination folder behind.
        EXPECT_FALSE(fs::exists(root.path() / "model"));
        // Removed so that the next case's copyCheckpoint can copy into the same path again.
        fs::remove_all(checkpoint);
    }
}

// A checkpoint file the converted model's loader would refuse ends the conversion by name before
// anything is written.
TEST(WhisperConverter, RefusesCheckpointFilesTheModelCouldNotLoad) {
    TempFolder root;
    for (const char* name :
         {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json"}) {
        // Each hostile kind spoils the named file in its own way; the error must give the file's
        // full path followed immediately by that kind's own wording.
        for (const auto& kind : vevidocore::testing::hostileFiles) {
            SCOPED_TRACE(std::string(name) + ": " + kind.what);
            const fs::path checkpoint = copyCheckpoint(root.path() / "ckpt");
            kind.make(checkpoint / name);
            try {
                ml::WhisperConverter::convert(checkpoint, root.path() / "model");
                ADD_FAILURE() << "converted";
            } catch (const ml::ModelError& e) {
                EXPECT_NE(e.message().find((checkpoint / name).string() + kind.said),
                          std::string::npos)
                    << e.message();
            }
            EXPECT_FALSE(fs::exists(root.path() / "model"));
            fs::remove_all(checkpoint);
        }
    }
}

TEST(WhisperConverter, RemovesBundlesHalfBuiltByAConversionThatDied) {
    TempFolder out;
    // A process that has ended, and one that is still running (this test's parent).
    const pid_t dead = ::fork();
    if (dead == 0) {
        ::_exit(0);
    }
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    // Partial bundles are named with a leading dot, the bundle name and the id of the process
    // building it; the nested folder checks that removal reaches inside.
    const fs::path stale = out.path() / fmt::format(".AudioEncoder.mlmodelc.partial-{}", dead);
    // The test process's parent is still alive, so its partial folder must be kept.
    const fs::path running =
        out.path() / fmt::format(".TextDecoder.mlmodelc.partial-{}", ::getppid());
    fs::create_directories(stale / "inner");
    fs::create_directories(running);
    ml::WhisperConverter::convert(kCheckpoint, out.path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));
}

TEST_F(ConvertedCheckpoint, DecoderRefusesTokensOutsideItsVocabulary) {
    const auto decoder = ml::Model::load(out_->path() / "TextDecoder.mlmodelc");
    ml::DictionaryFeatureProvider in;
    // 51864 equals the logits width, one past the highest token id the decoder accepts.
    in.set("input_ids", MultiArray::from({51864}, 1));
    in.set("cache_length", MultiArray::from({0}, 1));
    in.set("key_cache", MultiArray({1, 1536, 1, 224}, MultiArrayDataType::float16));
    in.set("value_cache", MultiArray({1, 1536, 1, 224}, MultiArrayDataType::float16));
    // Only slot 0 is opened for the new token's key and value.
    MultiArray updateMask({1, 224}, MultiArrayDataType::int32);
    updateMask.setValue(0, 1);
    in.set("kv_cache_update_mask", updateMask);
    in.set("encoder_output_embeds", MultiArray({1, 384, 1, 1500}, MultiArrayDataType::float16));
    in.set("decoder_key_padding_mask", MultiArray({1, 224}, MultiArrayDataType::float16));
    try {
        decoder->predict(in);
        FAIL();
    } catch (const ml::ModelError& e) {
        EXPECT_EQ(e.errorCase(), ml::ModelError::Case::parameters);
        // The refusal is a parameter error whose message names the offending token.
        EXPECT_NE(e.message().find("51864"), std::string::npos) << e.message();
    }
    // With an id inside the vocabulary the same inputs step normally.
    in.set("input_ids", MultiArray::from({50257}, 1));
    const auto step = decoder->predict(in);
    EXPECT_EQ(step->multiArray("logits")->shape(), (std::vector<std::int64_t>{1, 1, 51864}));
}

TEST(WhisperPrograms, PrefillLooksUpTheCacheRowsOfTaskAndLanguage) {
    TempFolder folder;
    constexpr std::int64_t kWidth = 2 * 8;  // decoder layers × d_model
    constexpr std::int64_t kPrefill = 3;
    constexpr std::int64_t kLanguages = 4;
    ml::ModelBundle bundle;
    bundle.program = "TextDecoderContextPrefill";
    for (const auto& [name, value] : {std::pair{"num_mel_bins", 80},
                                      {"d_model", 8},
                                      {"encoder_layers", 1},
                                      {"encoder_attention_heads", 2},
                                      {"encoder_ffn_dim", 32},
                                      {"decoder_layers", 2},
                                      {"decoder_attention_heads", 2},
                                      {"decoder_ffn_dim", 32},
                                      {"vocab_size", 60},
                                      {"max_source_positions", 10},
                                      {"max_target_positions", 16},
                                      {"prefill_length", kPrefill},
                                      {"first_language_token", 50},
                                      {"language_count", kLanguages}}) {
        bundle.hyperParameters.set(name, std::int64_t{value});
    }
    const auto f16 = MultiArrayDataType::float16;
    bundle.description.inputs = {ml::multiArrayFeature("task", MultiArrayDataType::int32, {1}),
                                 ml::multiArrayFeature("language", MultiArrayDataType::int32, {1})};
    bundle.description.outputs = {
        ml::multiArrayFeature("key_cache_prefill", f16, {1, kWidth, 1, kPrefill}),
        ml::multiArrayFeature("value_cache_prefill", f16, {1, kWidth, 1, kPrefill})};
    bundle.weights = "weights.safetensors";
    bundle.write(folder.path());
    // Entry i of the key table holds i, of the value table -i.
    const std::int64_t n = 2 * kLanguages * kWidth * kPrefill;
    std::vector<ml::Float16> keys;
    std::vector<ml::Float16> values;
    for (std::int64_t i = 0; i < n; ++i) {
        keys.emplace_back(static_cast<float>(i));
        values.emplace_back(static_cast<float>(-i));
    }
    ml::SafetensorsWriter writer;
    // Laid out as [task, language, width, prefill], so a task and language select one contiguous
    // block of width × prefill entries.
    const std::vector<std::int64_t> shape{2, kLanguages, kWidth, kPrefill};
    writer.add("key_cache_prefill", ml::SafetensorsDType::F16, shape,
               std::as_bytes(std::span(keys)));
    writer.add("value_cache_prefill", ml::SafetensorsDType::F16, shape,
               std::as_bytes(std::span(values)));
    writer.write(folder.path() / "weights.safetensors");

    const auto prefill = ml::Model::load(folder.path());
    ml::DictionaryFeatureProvider in;
    in.set("task", MultiArray::from({1}, 1));
    // Language token 52 is offset 2 from first_language_token 50; with task 1 the block starts at
    // (1 × 4 + 2) × 16 × 3 = 288.
    in.set("language", MultiArray::from({52}, 1));
    const auto out = prefill->predict(in);
    const MultiArray k = *out->multiArray("key_cache_prefill");
    const MultiArray v = *out->multiArray("value_cache_prefill");
    const std::int64_t first = (1 * kLanguages + 2) * kWidth * kPrefill;
    for (std::int64_t i = 0; i < kWidth * kPrefill; ++i) {
        ASSERT_EQ(k[i], first + i);
        ASSERT_EQ(v[i], -(first + i));
    }
    // 49 lies below the first language token and 54 past the last one, 53; both must be refused.
    for (std::int64_t language : {49, 54}) {
        in.set("language", MultiArray::from({language}, 1));
        EXPECT_THROW(prefill->predict(in), ml::ModelError) << language;
    }
}

TEST(WhisperConverter, IncompleteCheckpointsAreRefused) {
    TempFolder checkpoint;
    TempFolder out;
    // Only the config is present at first; the cases below add or spoil the weights.
    fs::copy_file(kCheckpoint / "config.json", checkpoint.path() / "config.json");
    struct Case {
        const char* what;
        const char* file;
        std::string message;
    };
    // The first case has no weights file, the second one that is not a safetensors container; both
    // must be reported as input errors naming model.safetensors.
    const Case cases[] = {
        {"no weights", nullptr, "model.safetensors"},
        {"weights not a container", "model.safetensors", "model.safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case writes nothing; the second writes the text that replaces the container.
        if (c.file)
            std::ofstream(checkpoint.path() / c.file) << "not safetensors";
        try {
            ml::WhisperConverter::convert(checkpoint.path(), out.path());
            ADD_FAILURE() << "converted";
        } catch (const ml::ModelError& e) {
            EXPECT_EQ(e.errorCase(), ml::ModelError::Case::io);
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        }
    }
    fs::remove(checkpoint.path() / "config.json");
    // With the config removed as well, the conversion must still be refused, and across every
    // refusal the destination stays empty.
    EXPECT_THROW(ml::WhisperConverter::convert(checkpoint.path(), out.path()), ml::ModelError);
    EXPECT_TRUE(fs::is_empty(out.path()));
}

}  // namespace
