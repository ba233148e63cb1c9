// Speed of the Whisper kernels: the mel front end, the encoder (tiny checkpoint and the base and
// small shapes with random weights) against plain SGEMM in the same run, and one decoder step
// against the time to read its weights once from memory; then what the worker pool's jobs lose
// when other programs keep half the processors busy.
//
// The SGEMM labels name the kernels OpenBLAS picked: its own choice for the CPU, or the one
// OPENBLAS_CORETYPE in the environment forces (Haswell: the AVX2 kernels, about half the speed of
// the AVX-512 ones on a CPU that has both).

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/BusyProcessors.h"
#include "../support/SharedData.h"
#include "BFloat16Gemm.h"
#include "WorkerPool.h"
#include "ml/Float16.h"
#include "ml/Safetensors.h"
#include "ml/whisper/DecoderKernel.h"
#include "ml/whisper/EncoderKernel.h"
#include "ml/whisper/MelKernel.h"
#include "ml/whisper/WhisperHyperParameters.h"

namespace {

namespace fs = std::filesystem;
using ml::whisper::WhisperHyperParameters;

const fs::path kCheckpoint = bench::sharedFolder() / "models/tiny-en-random";

// Half-precision weights of the standard tensor names, random but of sensible scale.
class RandomCheckpoint {
public:
    explicit RandomCheckpoint(const WhisperHyperParameters& p) {
        const std::size_t d = p.dModel;
        add("model.encoder.conv1.weight", {d, p.numMelBins, 3});
        add("model.encoder.conv1.bias", {d});
        add("model.encoder.conv2.weight", {d, d, 3});
        add("model.encoder.conv2.bias", {d});
        add("model.encoder.embed_positions.weight", {p.maxSourcePositions, d});
        addNorm("model.encoder.layer_norm", d);
        for (std::size_t l = 0; l < p.encoderLayers; ++l) {
            addBlock("model.encoder.layers." + std::to_string(l) + ".", d, p.encoderFfnDim, false);
        }
        add("model.decoder.embed_tokens.weight", {p.vocabSize, d});
        add("model.decoder.embed_positions.weight", {p.maxTargetPositions, d});
        addNorm("model.decoder.layer_norm", d);
        for (std::size_t l = 0; l < p.decoderLayers; ++l) {
            addBlock("model.decoder.layers." + std::to_string(l) + ".", d, p.decoderFfnDim, true);
        }
    }
    const std::vector<ml::SafetensorsTensor>& tensors() const { return tensors_; }

private:
    void add(const std::string& name, std::vector<std::size_t> shape, float fill = NAN) {
        std::size_t n = 1;
        for (auto s : shape)
            n *= s;
        auto& data = storage_.emplace_back(n);
        std::normal_distribution<float> normal(0.0f, 0.02f);
        for (auto& v : data)
            v = std::isnan(fill) ? normal(rng_) : fill;
        tensors_.push_back({name, ml::SafetensorsDType::F16,
                            std::vector<std::int64_t>(shape.begin(), shape.end()),
                            std::as_bytes(std::span<const ml::Float16>(data))});
    }
    void addNorm(const std::string& prefix, std::size_t d) {
        add(prefix + ".weight", {d}, 1.0f);
        add(prefix + ".bias", {d}, 0.0f);
    }
    void addAttention(const std::string& prefix, std::size_t d) {
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            add(prefix + proj + ".weight", {d, d});
            if (std::string(proj) != "k_proj")
                add(prefix + proj + ".bias", {d});
        }
    }
    void addBlock(const std::string& prefix, std::size_t d, std::size_t ffn, bool decoder) {
        addNorm(prefix + "self_attn_layer_norm", d);
        addAttention(prefix + "self_attn.", d);
        if (decoder) {
            addNorm(prefix + "encoder_attn_layer_norm", d);
            addAttention(prefix + "encoder_attn.", d);
        }
        addNorm(prefix + "final_layer_norm", d);
        add(prefix + "fc1.weight", {ffn, d});
        add(prefix + "fc1.bias", {ffn});
        add(prefix + "fc2.weight", {d, ffn});
        add(prefix + "fc2.bias", {d});
    }

    std::mt19937 rng_{1234};
    std::vector<std::vector<ml::Float16>> storage_;
    std::vector<ml::SafetensorsTensor> tensors_;
};

WhisperHyperParameters shape(std::size_t d, std::size_t layers, std::size_t heads) {
    WhisperHyperParameters p;
    p.dModel = d;
    p.encoderLayers = p.decoderLayers = layers;
    p.encoderAttentionHeads = p.decoderAttentionHeads = heads;
    p.encoderFfnDim = p.decoderFfnDim = 4 * d;
    p.alignmentHeads = {{layers / 2, 0}, {layers - 1, heads - 1}};
    return p;
}

// Model 0 is the tiny checkpoint (real file); 1 and 2 are the base and small shapes.
struct Model {
    std::string name;
    WhisperHyperParameters params;
    std::unique_ptr<ml::SafetensorsFile> file;
    std::unique_ptr<RandomCheckpoint> random;
    std::span<const ml::SafetensorsTensor> tensors() const {
        return file ? std::span<const ml::SafetensorsTensor>(file->tensors())
                    : std::span<const ml::SafetensorsTensor>(random->tensors());
    }
};

const Model& model(std::int64_t index) {
    static std::map<std::int64_t, Model> models;
    auto it = models.find(index);
    if (it != models.end())
        return it->second;
    Model m;
    if (index == 0) {
        m.name = "tiny";
        m.params = WhisperHyperParameters::fromCheckpoint(kCheckpoint);
        m.file = std::make_unique<ml::SafetensorsFile>(kCheckpoint / "model.safetensors");
    } else {
        m.name = index == 1 ? "base" : "small";
        m.params = index == 1 ? shape(512, 6, 8) : shape(768, 12, 12);
        m.random = std::make_unique<RandomCheckpoint>(m.params);
    }
    return models.emplace(index, std::move(m)).first->second;
}

std::vector<float> testTone() {
    std::vector<float> audio(ml::whisper::MelKernel::kWindowSamples);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] =
            0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * float(i) / 16000.0f) +
            noise(rng);
    }
    return audio;
}

void BM_Mel(benchmark::State& state) {
    const ml::whisper::MelKernel mel(80);
    const auto audio = testTone();
    std::vector<float> out(80 * 3000);
    for (auto _ : state) {
        mel.compute(audio, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Mel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain SGEMM at the encoder's feed-forward shape of each model, 1500 × 4d × d, on BLAS's own
// threads, one per hardware thread: the machine's figure for the kernels' BLAS.
void BM_Sgemm(benchmark::State& state) {
    const Model& m = model(state.range(0));
    const auto M = static_cast<blasint>(m.params.maxSourcePositions);
    const auto N = static_cast<blasint>(m.params.encoderFfnDim);
    const auto K = static_cast<blasint>(m.params.dModel);
    std::vector<float> a(std::size_t(M) * K, 0.5f), b(std::size_t(N) * K, 0.25f),
        c(std::size_t(M) * N);
    // The kernels keep BLAS single-threaded; this measures it with all of its threads.
    openblas_set_num_threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, a.data(), K, b.data(),
                    K, 0.0f, c.data(), N);
        benchmark::DoNotOptimize(c.data());
    }
    state.SetLabel(m.name + " " + openblas_get_corename());
    state.counters["GFLOP/s"] = benchmark::Counter(
        2.0 * M * N * K * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sgemm)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tile of the encoder's products on one thread, as the worker pool runs them (96 rows of
// activations times 384 weight rows, inner size range(0)), timed by the thread's CPU time: a
// per-core figure that other load on the machine hardly changes.
void BM_SgemmTile(benchmark::State& state) {
    const blasint M = 96, N = 384, K = static_cast<blasint>(state.range(0));
    std::vector<float> a(std::size_t(M) * K, 0.5f), b(std::size_t(N) * K, 0.25f),
        c(std::size_t(M) * N);
    openblas_set_num_threads(1);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, a.data(), K, b.data(),
                    K, 0.0f, c.data(), N);
        benchmark::DoNotOptimize(c.data());
    }
    state.SetLabel(openblas_get_corename());
    state.counters["GFLOP/s"] = benchmark::Counter(
        2.0 * M * N * K * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SgemmTile)->Arg(384)->Arg(1536)->Unit(benchmark::kMicrosecond);

// The same tile in bfloat16, as the encoder takes it when its compute units allow reduced
// precision: the per-core figure to read beside BM_SgemmTile. range(1) 0: on the fastest units
// (the matrix tiles where the processor has them), 1: on the vector dot products alone.
void BM_BFloat16Tile(benchmark::State& state) {
    if (!ml::whisper::hasBFloat16DotProducts()) {
        state.SkipWithError("no bfloat16 dot products on this processor");
        return;
    }
    using Units = ml::whisper::BFloat16Units;
    const Units units = state.range(1) == 0 ? Units::fastest : Units::vectors;
    const bool tiles = units == Units::fastest && ml::whisper::hasBFloat16Tiles();
    const std::size_t M = 96, N = 384, K = static_cast<std::size_t>(state.range(0));
    std::vector<float> a(M * K, 0.5f);
    ml::whisper::toBFloat16Rows(a.data(), K, 0, M, K);
    std::vector<std::uint32_t> packed(ml::whisper::bfloat16PackedWords(N, K));
    std::vector<float> scratch(K), c(M * N);
    ml::whisper::packTransposed(
        N, K, [&](std::size_t, float* row) { std::fill_n(row, K, 0.25f); }, 0,
        ml::whisper::bfloat16Panels(N), scratch.data(), packed.data());
    for (auto _ : state) {
        ml::whisper::bfloat16Tile(reinterpret_cast<const std::uint32_t*>(a.data()), K,
                                  packed.data(), K, 0, M, 0, N, c.data(), N, false, units);
        benchmark::DoNotOptimize(c.data());
    }
    state.SetLabel(tiles ? "matrix tiles" : "dot products");
    state.counters["GFLOP/s"] = benchmark::Counter(
        2.0 * double(M * N * K) * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BFloat16Tile)->ArgsProduct({{384, 1536}, {0, 1}})->Unit(benchmark::kMicrosecond);

// One encoder window; range(1) 1: in reduced precision (bfloat16 products where the processor
// has them, as the default compute units ask), 0: single precision ("CPU only").
void BM_Encoder(benchmark::State& state) {
    const Model& m = model(state.range(0));
    using Precision = ml::whisper::EncoderKernel::Precision;
    const ml::whisper::EncoderKernel encoder(
        m.params, m.tensors(), nullptr, state.range(1) ? Precision::reduced : Precision::single);
    const ml::whisper::MelKernel melKernel(m.params.numMelBins);
    std::vector<float> mel(m.params.numMelBins * 3000);
    melKernel.compute(testTone(), mel);
    std::vector<ml::Float16> out(m.params.dModel * 1500);
    for (auto _ : state) {
        encoder.encode(mel, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(m.name + (encoder.usesBFloat16() ? " bfloat16" : " single"));
    state.counters["GFLOP/s"] = benchmark::Counter(
        encoder.flopsPerWindow() * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encoder)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The threads the kernels run on: the process's processors (run under taskset for fewer).
std::string threadsLabel() {
    const std::size_t n = ml::whisper::WorkerPool::shared().participants();
    return std::to_string(n) + (n == 1 ? " thread" : " threads");
}

// One decoder step at position range(1) of a window, its earlier slots filled, with the
// cross-attention handed over as the model program hands it. "GB/s": the step's weights over its
// time, the figure to read beside BM_ReadDecoderWeights on as many threads. "cache MB": what the
// step reads besides its weights, the cross-attention keys and values of every frame and the
// self-attention cache up to its position.
void BM_DecoderStep(benchmark::State& state) {
    const Model& m = model(state.range(0));
    const ml::whisper::DecoderKernel decoder(m.params, m.tensors());
    const std::size_t slots = 224, e = decoder.kvCacheEmbedDim();
    const auto position = static_cast<std::size_t>(state.range(1));
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<ml::Float16> keys(e * slots), values(e * slots), encoder(m.params.dModel * 1500);
    for (auto* v : {&keys, &values, &encoder}) {
        for (auto& x : *v)
            x = normal(rng);
    }
    std::vector<std::int32_t> update(slots, 0);
    update[position] = 1;
    std::vector<ml::Float16> padding(slots, ml::Float16(-10000.0f));
    std::fill_n(padding.begin(), position + 1, ml::Float16(0.0f));
    std::vector<ml::Float16> logits(decoder.vocabularySize()), keyOut(e), valueOut(e),
        alignment(1500);
    const auto cross = decoder.crossAttention(encoder);
    const ml::whisper::DecoderStepInputs in{
        50257,      static_cast<std::int32_t>(position), keys, values, update, encoder, padding,
        cross.get()};
    const ml::whisper::DecoderStepOutputs out{logits, keyOut, valueOut, alignment};
    for (auto _ : state) {
        decoder.step(in, out);
        benchmark::DoNotOptimize(logits.data());
    }
    state.SetLabel(m.name + " " + threadsLabel());
    state.counters["weight MB"] = double(decoder.stepWeightBytes()) / 1e6;
    const std::size_t keysAndValues = 2 * e * sizeof(ml::Float16);
    state.counters["cache MB"] =
        double(keysAndValues * (decoder.encoderFrames() + position + 1)) / 1e6;
    state.counters["GB/s"] =
        benchmark::Counter(double(decoder.stepWeightBytes()) * 1e-9 * double(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecoderStep)
    ->ArgsProduct({{0, 1, 2}, {1, 200}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Reading a buffer of the decoder step's weight size once, in one part per thread of the
// kernels' pool: what memory gives that many threads, the floor of one step. Each part is read
// as fast as a core reads, wide loads running ahead of the sums.
void BM_ReadDecoderWeights(benchmark::State& state) {
    const Model& m = model(state.range(0));
    const std::size_t bytes = ml::whisper::DecoderKernel(m.params, m.tensors()).stepWeightBytes();
    typedef float Lanes __attribute__((vector_size(64)));
    constexpr std::size_t kLine = sizeof(Lanes) / sizeof(float);
    std::vector<Lanes> buffer(bytes / sizeof(Lanes));
    for (auto& line : buffer)
        line = Lanes{} + 1.0f;
    ml::whisper::WorkerPool& pool = ml::whisper::WorkerPool::shared();
    const std::size_t threads = pool.participants();
    std::vector<Lanes> sums(threads);
    for (auto _ : state) {
        pool.run(threads, [&](std::size_t t) {
            const std::size_t b = buffer.size() * t / threads;
            const std::size_t e = buffer.size() * (t + 1) / threads;
            Lanes a0{}, a1{}, a2{}, a3{};
            std::size_t i = b;
            for (; i + 4 <= e; i += 4) {
                // 2 KB ahead, enough for a plain read (the kernels, which also widen and
                // multiply, fetch further); through an integer, since the address may lie past
                // the buffer.
                const auto ahead = reinterpret_cast<std::uintptr_t>(buffer.data() + i) + 2048;
                for (std::uintptr_t line = 0; line < 4 * sizeof(Lanes); line += sizeof(Lanes))
                    __builtin_prefetch(reinterpret_cast<const void*>(ahead + line));
                a0 += buffer[i];
                a1 += buffer[i + 1];
                a2 += buffer[i + 2];
                a3 += buffer[i + 3];
            }
            for (; i < e; ++i)
                a0 += buffer[i];
            sums[t] = a0 + a1 + a2 + a3;
        });
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetLabel(m.name + " " + threadsLabel());
    state.SetBytesProcessed(std::int64_t(buffer.size() * kLine * sizeof(float)) *
                            std::int64_t(state.iterations()));
}
BENCHMARK(BM_ReadDecoderWeights)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// n multiply-adds, each waiting on the one before.
void multiplyAdds(std::size_t n) {
    double x = 1.0;
    for (std::size_t i = 0; i < n; ++i)
        x = x * 1.0000001 + 1e-9;
    benchmark::DoNotOptimize(x);
}

// The pool alone on a busy desktop: a fixed amount of arithmetic (8,000 tasks of about 100 us)
// run as jobs of a given number of tasks, with one or two participants per processor, first on
// an idle machine and then with half the processors kept busy by other processes. The pool's
// own cost, apart from any kernel's: every job ends when its last task does, so a thread the
// scheduler stops in a task for another program's time slice holds the whole job up, and jobs of
// a millisecond or so lose far more than the processor time the other programs take. Counters:
// idle_ms, busy_ms and busy_ratio (the second over the first).
void BM_PoolSharing(benchmark::State& state) {
    constexpr std::size_t kTasks = 8000;
    const auto tasksPerJob = static_cast<std::size_t>(state.range(0));
    const std::size_t participants =
        static_cast<std::size_t>(state.range(1)) * ml::whisper::WorkerPool::allowedProcessors();
    // A task: as many dependent multiply-adds as take about 100 us on this processor, the same
    // work whatever the scheduler does.
    static const std::size_t steps = [] {
        constexpr std::size_t kTrial = 20'000'000;
        const auto start = std::chrono::steady_clock::now();
        multiplyAdds(kTrial);
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        return static_cast<std::size_t>(static_cast<double>(kTrial) * 100.0 / us);
    }();
    ml::whisper::WorkerPool pool(participants);
    const auto runAll = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t done = 0; done < kTasks; done += tasksPerJob) {
            pool.run(std::min(tasksPerJob, kTasks - done),
                     [&](std::size_t) { multiplyAdds(steps); });
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    std::vector<double> idle, busy;
    for (auto _ : state) {
        idle.push_back(runAll());
        const bench::BusyProcessors others(bench::halfTheProcessors());
        busy.push_back(runAll());
        state.SetIterationTime(idle.back() / 1000.0);
    }
    std::sort(idle.begin(), idle.end());
    std::sort(busy.begin(), busy.end());
    state.counters["idle_ms"] = idle[idle.size() / 2];
    state.counters["busy_ms"] = busy[busy.size() / 2];
    state.counters["busy_ratio"] = busy[busy.size() / 2] / idle[idle.size() / 2];
    state.SetLabel(std::to_string(tasksPerJob) + " tasks per job, " + std::to_string(participants) +
                   " threads");
}
// Jobs of about 100 us, 1 ms and 10 ms on 8 processors (longer on fewer), and one job of all the
// tasks.
BENCHMARK(BM_PoolSharing)
    ->ArgsProduct({{8, 80, 800, 8000}, {1, 2}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
