#include "ml/whisper/DecoderKernel.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../VectorMath.h"
#include "HalfVector.h"
#include "ParallelGemm.h"
#include "ParallelRows.h"
#include "WeightLoader.h"
#include "WorkingBlocks.h"

namespace ml::whisper {

namespace {

// Encoder outputs whose cross-attention keys and values stay cached: enough for the windows a
// batch transcribes in parallel.
constexpr std::size_t kCrossCacheEntries = 4;
// Padding-mask values at or below this hide a slot completely: e^-1000 is zero in float.
constexpr float kHiddenSlot = -1000.0f;

// The matrices stay in half precision where the weights file holds them; norms and biases are
// widened (a few kilobytes).
struct DecoderLayer {
    Norm ln1;
    Weights selfQkv;  // [3d × d]: q, k, v
    std::vector<float> selfQkvBias;
    Weights selfOut;
    std::vector<float> selfOutBias;
    Norm ln2;
    Weights crossQ;
    std::vector<float> crossQBias;
    Weights crossK, crossV;  // exact source values: widened once per encoder output
    std::vector<float> crossVBias;
    Weights crossOut;
    std::vector<float> crossOutBias;
    Norm ln3;
    FeedForward ffn;
};

bool sameBytes(std::span<const Float16> a, std::span<const Float16> b) {
    if (a.size() != b.size())
        return false;
    constexpr std::size_t kChunk = 1 << 15;
    const std::size_t chunks = (a.size() + kChunk - 1) / kChunk;
    std::atomic<bool> same{true};
    WorkerPool::shared().run(chunks, [&](std::size_t i) {
        if (!same.load(std::memory_order_relaxed))
            return;
        const std::size_t begin = i * kChunk, n = std::min(kChunk, a.size() - begin);
        if (std::memcmp(a.data() + begin, b.data() + begin, n * sizeof(Float16)) != 0) {
            same.store(false, std::memory_order_relaxed);
        }
    });
    return same.load();
}

// How much one task of a stage reads. A task has a fixed cost (claiming it, counting it done, and
// above all starting a fresh stream of memory on its core), and a stage ends with its last task,
// half a task later than an even share on average: the sizes that balance the two grow with the
// square root of each thread's share of the stage. kTaskCost is the fixed cost as bytes a thread
// would read meanwhile (measured: tasks about this size read 10–25 % faster than tasks of 32 KB
// from memory at 4 and 8 threads, as fast from the last-level cache). Every value is computed the
// same way however a stage is cut, so the cut may follow the number of threads.
constexpr double kTaskCost = 28e3;
constexpr std::size_t kMinTaskBytes = std::size_t{32} << 10, kMaxTaskBytes = std::size_t{256} << 10;
std::size_t taskBytes(std::size_t stageBytes, std::size_t threads) {
    const double share = static_cast<double>(stageBytes) / static_cast<double>(threads);
    return std::clamp(static_cast<std::size_t>(std::sqrt(kTaskCost * share)), kMinTaskBytes,
                      kMaxTaskBytes);
}
// Rows of one task of a matrix-vector product over a stage of `stageRows` rows of `cols` halves,
// a multiple of 8 (the rows a product takes together), at most kMaxBlockRows.
constexpr std::size_t kMaxBlockRows = 256;
std::size_t blockRows(std::size_t cols, std::size_t stageRows, std::size_t threads) {
    const std::size_t bytes = taskBytes(stageRows * cols * sizeof(Float16), threads);
    return std::clamp<std::size_t>(bytes / (cols * sizeof(Float16)) / 8 * 8, 8, kMaxBlockRows);
}

// Frames of one piece of a head's cross-attention: the pieces of all heads spread the keys and
// values over every thread, however few heads there are.
constexpr std::size_t kCrossPiece = 256;
// Frames of the piece that starts at frame `first` of `frames`.
std::size_t pieceFrames(std::size_t frames, std::size_t first) {
    return std::min(frames, first + kCrossPiece) - first;
}
// Where channel `channel` of layer l's cross-attention keys (or values) starts in the piece that
// starts at frame `first`: [layer][piece][channel][frame within the piece], d channels, t frames.
std::size_t crossOffset(std::size_t d, std::size_t t, std::size_t l, std::size_t channel,
                        std::size_t first) {
    return l * d * t + first * d + channel * pieceFrames(t, first);
}

// One task of a step. Rows [begin, end) of the stage's matrix; for cross-attention pieces, frames
// [begin, end) of heads [head, head + headCount).
struct StepTask {
    enum class Kind : std::uint8_t {
        selfQkv,     // rows of q, k and v of one head; the head's last one attends for it
        selfOut,     // rows of the self-attention output projection, added to x
        crossQ,      // rows of the cross-attention query of one head
        crossPiece,  // a few heads' attention over the same piece of the frames
        crossOut,    // rows of the cross-attention output projection, added to x
        fc1,         // rows of the feed-forward hidden layer
        fc2,         // rows of the feed-forward output, added to x
        logits,      // rows of the logits
    };
    Kind kind;
    std::uint16_t headCount;
    std::uint32_t layer, head, begin, end;
};

// A step as one job on the pool: the tasks in an order in which every task depends only on tasks
// before it. A task waits for just what it reads, where a loop per product would make every
// thread wait for every other at the end of each product; the thread that finishes the last task
// of a stage does the small serial work behind it (a layer norm, a head's attention) and opens
// the next stage. The plan is cut for the number of threads the process may run on, but every
// value is computed in one way wherever the cuts fall (a row's sum, a piece of frames of a head):
// results depend neither on the threads nor on the cut. No task may throw (none allocates): the
// tasks waiting on one that did would wait for ever.
//
// Counters (per step, counting down) and gates (open at non-zero), by layer:
struct StepPlan {
    std::size_t heads = 0, layers = 0, pieces = 0;
    std::vector<StepTask> tasks;
    std::vector<std::uint32_t> initialCounts;

    // Counters of layer l.
    std::size_t selfHeadBlocks(std::size_t l, std::size_t h) const { return base(l) + h; }
    std::size_t selfHeadsLeft(std::size_t l) const { return base(l) + heads; }
    std::size_t selfOutLeft(std::size_t l) const { return base(l) + heads + 1; }
    std::size_t crossQBlocks(std::size_t l, std::size_t h) const { return base(l) + heads + 2 + h; }
    std::size_t crossPiecesLeft(std::size_t l, std::size_t h) const {
        return base(l) + 2 * heads + 2 + h;
    }
    std::size_t crossHeadsLeft(std::size_t l) const { return base(l) + 3 * heads + 2; }
    std::size_t crossOutLeft(std::size_t l) const { return base(l) + 3 * heads + 3; }
    std::size_t fc1Left(std::size_t l) const { return base(l) + 3 * heads + 4; }
    std::size_t fc2Left(std::size_t l) const { return base(l) + 3 * heads + 5; }
    std::size_t counterCount() const { return base(layers); }

    // Gates of layer l: 0 q/k/v (its input normed), 1 self-attention output, 2 cross query, 3
    // cross output, 4 fc1, 5 fc2; then, per head, its cross query done; the last gate opens the
    // logits.
    static constexpr std::size_t kStages = 6;
    std::size_t gate(std::size_t l, std::size_t stage) const { return l * kStages + stage; }
    std::size_t crossQDone(std::size_t l, std::size_t h) const {
        return layers * kStages + l * heads + h;
    }
    std::size_t logitsGate() const { return layers * (kStages + heads); }
    std::size_t gateCount() const { return logitsGate() + 1; }

private:
    std::size_t base(std::size_t l) const { return l * (3 * heads + 6); }
};

StepPlan makeStepPlan(std::size_t d, std::size_t heads, std::size_t layers, std::size_t ffn,
                      std::size_t vocab, std::size_t frames, std::size_t threads) {
    using Kind = StepTask::Kind;
    StepPlan plan;
    plan.heads = heads;
    plan.layers = layers;
    plan.pieces = (frames + kCrossPiece - 1) / kCrossPiece;
    plan.initialCounts.assign(plan.counterCount(), 0);
    auto& tasks = plan.tasks;
    auto& counts = plan.initialCounts;
    const auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
    // Rows [first, first + rows) of a stage of `stageRows` rows in blocks; returns how many.
    const auto blocks = [&](Kind kind, std::size_t l, std::size_t head, std::size_t first,
                            std::size_t rows, std::size_t cols, std::size_t stageRows) {
        const std::size_t per = blockRows(cols, stageRows, threads), n = (rows + per - 1) / per;
        for (std::size_t b = 0; b < n; ++b) {
            tasks.push_back({kind, 1, u32(l), u32(head), u32(first + rows * b / n),
                             u32(first + rows * (b + 1) / n)});
        }
        return u32(n);
    };
    const std::size_t dh = d / heads;
    for (std::size_t l = 0; l < layers; ++l) {
        // A head's q, k and v rows together, head by head, so that the first heads' attention
        // runs while later heads' rows are still being read.
        for (std::size_t h = 0; h < heads; ++h) {
            for (std::size_t part = 0; part < 3; ++part) {
                counts[plan.selfHeadBlocks(l, h)] +=
                    blocks(Kind::selfQkv, l, h, part * d + h * dh, dh, d, 3 * d);
            }
        }
        counts[plan.selfHeadsLeft(l)] = u32(heads);
        counts[plan.selfOutLeft(l)] = blocks(Kind::selfOut, l, 0, 0, d, d, d);
        for (std::size_t h = 0; h < heads; ++h)
            counts[plan.crossQBlocks(l, h)] = blocks(Kind::crossQ, l, h, h * dh, dh, d, d);
        // Piece by piece, every head's part of one piece before the next piece: one run of
        // memory after the other, of which a task takes the parts of a few heads.
        const std::size_t keysAndValues = 2 * d * frames * sizeof(Float16);
        const std::size_t headPiece = 2 * dh * kCrossPiece * sizeof(Float16);
        const std::size_t group =
            std::clamp<std::size_t>(taskBytes(keysAndValues, threads) / headPiece, 1, heads);
        for (std::size_t f = 0; f < frames; f += kCrossPiece) {
            for (std::size_t h = 0; h < heads; h += group) {
                tasks.push_back({Kind::crossPiece,
                                 static_cast<std::uint16_t>(std::min(group, heads - h)), u32(l),
                                 u32(h), u32(f), u32(f + pieceFrames(frames, f))});
            }
        }
        for (std::size_t h = 0; h < heads; ++h)
            counts[plan.crossPiecesLeft(l, h)] = u32(plan.pieces);
        counts[plan.crossHeadsLeft(l)] = u32(heads);
        counts[plan.crossOutLeft(l)] = blocks(Kind::crossOut, l, 0, 0, d, d, d);
        counts[plan.fc1Left(l)] = blocks(Kind::fc1, l, 0, 0, ffn, d, ffn);
        counts[plan.fc2Left(l)] = blocks(Kind::fc2, l, 0, 0, d, ffn, d);
    }
    for (std::size_t r = 0; r < vocab; r += kMaxBlockRows) {
        tasks.push_back({Kind::logits, 1, 0, 0, u32(r), u32(std::min(vocab, r + kMaxBlockRows))});
    }
    return plan;
}

}  // namespace

// Cross-attention keys and values of one encoder output, by pieces of frames: [layer][piece]
// [channel][frame within the piece], so that what one task of a step reads, a head's channels
// over a piece, is one run of memory. They live in a working block, which goes back for the next
// window's encoder (or cross-attention) when this is released: fresh pages cost a fault each.
struct CrossAttention {
    const void* kernel = nullptr;  // the kernel's Impl that computed it
    std::vector<Float16> encoder;
    WorkingBlock block;
    const Float16* keys = nullptr;
    const Float16* values = nullptr;

    CrossAttention() = default;
    CrossAttention(const CrossAttention&) = delete;
    CrossAttention& operator=(const CrossAttention&) = delete;
    ~CrossAttention() { giveWorkingBlock(std::move(block)); }
};

struct DecoderKernel::Impl {
    WhisperHyperParameters params;
    std::size_t vocab, width, layerCount, heads, headWidth, frames, ffn, maxPositions;
    float scale;
    std::shared_ptr<const void> weightsOwner;  // keeps in-place weights mapped
    Weights embedTokens;
    Weights positions;  // exact source values, widened one row per step
    std::vector<DecoderLayer> layers;
    Norm ln;
    StepPlan plan;

    mutable std::mutex crossMutex;
    mutable std::list<std::shared_ptr<const CrossAttention>> crossEntries;  // most recent first

    // `keep`: whether later steps given only the encoder output should find the result (the
    // caller does not keep it itself).
    std::shared_ptr<const CrossAttention> crossFor(std::span<const Float16> encoder,
                                                   bool keep) const;
    void run(const DecoderStepInputs& in, const DecoderStepOutputs& out, std::size_t slots) const;
    struct Step;
};

DecoderKernel::DecoderKernel(const WhisperHyperParameters& params,
                             std::span<const SafetensorsTensor> weights,
                             std::shared_ptr<const void> weightsOwner)
    : impl_(std::make_unique<Impl>()) {
    params.validate();
    Impl& m = *impl_;
    m.params = params;
    m.vocab = params.vocabSize;
    m.width = params.dModel;
    m.layerCount = params.decoderLayers;
    m.heads = params.decoderAttentionHeads;
    m.headWidth = m.width / m.heads;
    m.frames = params.maxSourcePositions;
    m.ffn = params.decoderFfnDim;
    m.maxPositions = params.maxTargetPositions;
    m.scale = 1.0f / std::sqrt(static_cast<float>(m.headWidth));
    const std::size_t d = m.width;

    m.weightsOwner = std::move(weightsOwner);
    const WeightLoader w(weights, m.weightsOwner != nullptr);
    const std::string p = "model.decoder.";
    m.embedTokens = w.halfWeights(p + "embed_tokens.weight", {m.vocab, d});
    m.positions = w.exactWeights(p + "embed_positions.weight", {m.maxPositions, d});
    m.ln = w.norm(p + "layer_norm.", d);

    for (std::size_t l = 0; l < m.layerCount; ++l) {
        const std::string q = p + "layers." + std::to_string(l) + ".";
        DecoderLayer layer;
        layer.ln1 = w.norm(q + "self_attn_layer_norm.", d);
        layer.selfQkv =
            w.stackedHalfWeights({q + "self_attn.q_proj.weight", q + "self_attn.k_proj.weight",
                                  q + "self_attn.v_proj.weight"},
                                 {d, d});
        layer.selfQkvBias = w.qkvBias(q + "self_attn.", d, 1.0f);
        layer.selfOut = w.halfWeights(q + "self_attn.out_proj.weight", {d, d});
        layer.selfOutBias = w.floats(q + "self_attn.out_proj.bias", {d});
        layer.ln2 = w.norm(q + "encoder_attn_layer_norm.", d);
        layer.crossQ = w.halfWeights(q + "encoder_attn.q_proj.weight", {d, d});
        layer.crossQBias = w.floats(q + "encoder_attn.q_proj.bias", {d});
        layer.crossK = w.exactWeights(q + "encoder_attn.k_proj.weight", {d, d});
        layer.crossV = w.exactWeights(q + "encoder_attn.v_proj.weight", {d, d});
        layer.crossVBias = w.floats(q + "encoder_attn.v_proj.bias", {d});
        layer.crossOut = w.halfWeights(q + "encoder_attn.out_proj.weight", {d, d});
        layer.crossOutBias = w.floats(q + "encoder_attn.out_proj.bias", {d});
        layer.ln3 = w.norm(q + "final_layer_norm.", d);
        layer.ffn = w.feedForward(q, d, m.ffn, true);
        m.layers.push_back(std::move(layer));
    }
    m.plan = makeStepPlan(d, m.heads, m.layerCount, m.ffn, m.vocab, m.frames,
                          WorkerPool::allowedProcessors());
}

DecoderKernel::DecoderKernel(DecoderKernel&&) noexcept = default;
DecoderKernel& DecoderKernel::operator=(DecoderKernel&&) noexcept = default;
DecoderKernel::~DecoderKernel() = default;

const WhisperHyperParameters& DecoderKernel::hyperParameters() const {
    return impl_->params;
}
std::size_t DecoderKernel::vocabularySize() const {
    return impl_->vocab;
}
std::size_t DecoderKernel::kvCacheEmbedDim() const {
    return impl_->layerCount * impl_->width;
}
std::size_t DecoderKernel::encoderFrames() const {
    return impl_->frames;
}

std::size_t DecoderKernel::stepWeightBytes() const {
    const Impl& m = *impl_;
    const std::size_t d = m.width;
    // Per layer: q, k, v, out of self-attention, q and out of cross-attention, two feed-forward
    // matrices, all in half precision; then the tied output projection.
    const std::size_t perLayer = (6 * d * d + 2 * d * m.ffn) * sizeof(Float16);
    return m.layerCount * perLayer + m.vocab * d * sizeof(Float16);
}

std::shared_ptr<const CrossAttention> DecoderKernel::Impl::crossFor(
    std::span<const Float16> encoder, bool keep) const {
    {
        std::lock_guard<std::mutex> lock(crossMutex);
        for (auto it = crossEntries.begin(); it != crossEntries.end(); ++it) {
            if (sameBytes((*it)->encoder, encoder)) {
                crossEntries.splice(crossEntries.begin(), crossEntries, it);
                return crossEntries.front();
            }
        }
    }
    // Computed outside the lock: another thread may do the same work for the same encoder
    // output at the same time, which costs time but never correctness.
    const std::size_t d = width, t = frames;
    auto entry = std::make_shared<CrossAttention>();
    entry->kernel = this;
    if (keep)
        entry->encoder.assign(encoder.begin(), encoder.end());
    // Keys and values, then the widened encoder output of one column tile at a time (needed only
    // while that tile's products are taken). Every element is written below before it is read.
    const TileGrid grid(d, t);
    std::size_t widestTile = 0;
    for (std::size_t j = 0; j < grid.columnTiles; ++j)
        widestTile = std::max(widestTile, grid.columnBegin(j + 1) - grid.columnBegin(j));
    const std::size_t arrayBytes = layerCount * d * t * sizeof(Float16);
    entry->block = takeWorkingBlock(2 * arrayBytes + d * widestTile * sizeof(float));
    Float16* const keys = entry->block.as<Float16>();
    Float16* const values = entry->block.as<Float16>(arrayBytes);
    float* const wide = entry->block.as<float>(2 * arrayBytes);
    entry->keys = keys;
    entry->values = values;
    singleThreadedBlas();
    // Per layer, [d × d] · [d × t]: channel-major in, channel-major out, stored in half precision.
    // The tiles are those of one product over whole arrays, so every element comes out as such a
    // product gives it; they are only taken a column tile at a time. Each tile widens its own rows
    // of the projection and takes its product in the worker's scratch.
    for (std::size_t j = 0; j < grid.columnTiles; ++j) {
        const std::size_t c0 = grid.columnBegin(j), c1 = grid.columnBegin(j + 1);
        const std::size_t columns = c1 - c0;
        if (columns == 0)
            continue;
        parallelRows(d, [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c)
                convertToFloat(encoder.data() + c * t + c0, wide + c * columns, columns);
        });
        WorkerPool::shared().run(layerCount * 2 * grid.rowTiles, [&](std::size_t task) {
            const std::size_t l = task / (2 * grid.rowTiles);
            const bool isValue = (task / grid.rowTiles) % 2 == 1;
            const std::size_t r0 = grid.rowBegin(task % grid.rowTiles);
            const std::size_t rows = grid.rowBegin(task % grid.rowTiles + 1) - r0;
            if (rows == 0)
                return;
            const DecoderLayer& layer = layers[l];
            Float16* const target = isValue ? values : keys;
            float* const rowsOfA = threadScratch(rows * d + rows * columns);
            float* const tile = rowsOfA + rows * d;
            (isValue ? layer.crossV : layer.crossK).widen(r0 * d, rows * d, rowsOfA);
            blas().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(rows),
                         static_cast<blasint>(columns), static_cast<blasint>(d), 1.0f, rowsOfA,
                         static_cast<blasint>(d), wide, static_cast<blasint>(columns), 0.0f, tile,
                         static_cast<blasint>(columns));
            for (std::size_t r = 0; r < rows; ++r) {
                float* row = tile + r * columns;
                if (isValue) {
                    for (std::size_t f = 0; f < columns; ++f)
                        row[f] += layer.crossVBias[r0 + r];
                }
                // Into the pieces the row's frames fall in.
                for (std::size_t f = c0; f < c1;) {
                    const std::size_t first = f / kCrossPiece * kCrossPiece;
                    const std::size_t n = pieceFrames(t, first), end = std::min(c1, first + n);
                    convertToFloat16(row + (f - c0),
                                     target + crossOffset(d, t, l, r0 + r, first) + (f - first),
                                     end - f);
                    f = end;
                }
            }
        });
    }
    if (!keep)
        return entry;
    std::lock_guard<std::mutex> lock(crossMutex);
    crossEntries.push_front(entry);
    if (crossEntries.size() > kCrossCacheEntries)
        crossEntries.pop_back();
    return entry;
}

std::shared_ptr<const CrossAttention> DecoderKernel::crossAttention(
    std::span<const Float16> encoder) const {
    const Impl& m = *impl_;
    if (encoder.size() != m.width * m.frames) {
        throw WhisperKernelError(fmt::format("encoder output has {} elements, expected {}",
                                             encoder.size(), m.width * m.frames));
    }
    return m.crossFor(encoder, false);
}

void DecoderKernel::step(const DecoderStepInputs& in, const DecoderStepOutputs& out) const {
    const Impl& m = *impl_;
    const std::size_t e = m.layerCount * m.width;
    if (in.keyCache.empty() || in.keyCache.size() % e != 0) {
        throw WhisperKernelError(fmt::format(
            "key cache has {} elements, not a positive multiple of {}", in.keyCache.size(), e));
    }
    const std::size_t slots = in.keyCache.size() / e;
    const auto expect = [&](const char* what, std::size_t got, std::size_t want) {
        if (got != want) {
            throw WhisperKernelError(
                fmt::format("{} has {} elements, expected {}", what, got, want));
        }
    };
    expect("value cache", in.valueCache.size(), in.keyCache.size());
    expect("cache update mask", in.kvCacheUpdateMask.size(), slots);
    expect("key padding mask", in.decoderKeyPaddingMask.size(), slots);
    expect("encoder output", in.encoderOutputEmbeds.size(), m.width * m.frames);
    expect("logits", out.logits.size(), m.vocab);
    expect("key cache updates", out.keyCacheUpdates.size(), e);
    expect("value cache updates", out.valueCacheUpdates.size(), e);
    if (!out.alignmentHeadsWeights.empty()) {
        expect("alignment weights", out.alignmentHeadsWeights.size(), m.frames);
    }
    if (in.inputId < 0 || static_cast<std::size_t>(in.inputId) >= m.vocab) {
        throw WhisperKernelError(
            fmt::format("token id {} is outside the vocabulary of {}", in.inputId, m.vocab));
    }
    if (in.cacheLength < 0 || static_cast<std::size_t>(in.cacheLength) >= m.maxPositions) {
        throw WhisperKernelError(fmt::format("position {} is outside the {} learned positions",
                                             in.cacheLength, m.maxPositions));
    }
    if (in.crossAttention != nullptr && in.crossAttention->kernel != impl_.get()) {
        throw WhisperKernelError("the cross-attention was computed by another decoder kernel");
    }
    m.run(in, out, slots);
}

// One step's state: its inputs and outputs, the activations its tasks share, and the counters
// and gates of the plan. Tasks of one stage write disjoint parts of the activations; a stage
// reads what earlier stages wrote only after its gate opened.
struct DecoderKernel::Impl::Step {
    const Impl& m;
    const StepPlan& plan;
    const DecoderStepInputs& in;
    const DecoderStepOutputs& out;
    const CrossAttention& cross;
    std::size_t slots, lo, span;
    std::vector<float> slotBias;  // the attended slots' padding, −∞ where hidden
    std::vector<char> isUpdate;   // the attended slots this token's key and value take
    std::vector<float> x, h, qkv, scaledQuery, attended, hidden, selfScores, crossScores, alignment;
    // Per head and piece of frames: the scores' maximum, the sum of their exponentials and the
    // exponentials' products with the values.
    std::vector<float> pieceMax, pieceSum, pieceWeight, piecePartial;
    std::vector<char> alignmentHead;  // [layer × heads]
    std::vector<std::atomic<std::uint32_t>> counters, gates;

    void runTask(const StepTask& task);
    // Counts a task of `counter` done; true for the last one, which then sees every write of the
    // others.
    bool finished(std::size_t counter) {
        return counters[counter].fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    void open(std::size_t gate) {
        gates[gate].store(1, std::memory_order_release);
        gates[gate].notify_all();
    }
    void waitFor(std::size_t gate) const { WorkerPool::awaitNonZero(gates[gate]); }
    // The same, for a task that then reads the n halves at p once: while the gate is shut, those
    // lines are fetched into this core's cache, so that a thread that would only wait for the
    // stage before reads its share of memory meanwhile (the gates are where the threads idle).
    void waitReading(std::size_t gate, const Float16* p, std::size_t n) const {
        prefetchWhileShut(gate, p, n);
        waitFor(gate);
    }
    void waitReading(std::size_t gate, const Float16* p, std::size_t n, const Float16* q,
                     std::size_t k) const {
        prefetchWhileShut(gate, p, n);
        prefetchWhileShut(gate, q, k);
        waitFor(gate);
    }
    void prefetchWhileShut(std::size_t gate, const Float16* p, std::size_t n) const {
        constexpr std::uintptr_t kLine = 64, kBurst = 16 * kLine;
        const auto& g = gates[gate];
        auto line = reinterpret_cast<std::uintptr_t>(p) & ~(kLine - 1);
        const auto end = reinterpret_cast<std::uintptr_t>(p + n);
        // A burst of lines between looks at the gate: the prefetches of a burst queue behind one
        // another, and a stage that opens meanwhile should not wait for many of them.
        while (line < end && g.load(std::memory_order_relaxed) == 0) {
            const std::uintptr_t stop = std::min(end, line + kBurst);
            for (; line < stop; line += kLine)
                __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 2);
        }
    }
    // y[0, e − b) = rows [b, e) of w times v, plus the bias; fetching runs on into the next rows,
    // the next task's.
    void rows(const Weights& w, std::size_t cols, const float* v, const std::vector<float>& bias,
              std::size_t b, std::size_t e, float* y) const {
        gemvHalf(w.data() + b * cols, cols, cols, v, e - b, y, w.data() + w.size());
        vec::add(bias.data() + b, y, e - b);
    }
    // x[b, e) += rows [b, e) of w times v, plus the bias.
    void addRows(const Weights& w, std::size_t cols, const float* v, const std::vector<float>& bias,
                 std::size_t b, std::size_t e) {
        float y[kMaxBlockRows];
        rows(w, cols, v, bias, b, e, y);
        vec::add(y, x.data() + b, e - b);
    }
    void selfAttention(std::size_t l, std::size_t head);
    // `keysEnd` and `valuesEnd`: where the task's keys and values end (the piece's later heads).
    void crossPiece(std::size_t l, std::size_t head, std::size_t f0, std::size_t f1,
                    const Float16* keysEnd, const Float16* valuesEnd);
    // Where one head's keys (and values) over the piece that starts at frame f0 start.
    std::size_t headOffset(std::size_t l, std::size_t head, std::size_t f0) const {
        return crossOffset(m.width, m.frames, l, head * m.headWidth, f0);
    }
    void mergeCrossPieces(std::size_t l, std::size_t head);
    // h = the norm of x, for the stage behind the gate; then the gate opens.
    void normAndOpen(const Norm& norm, std::size_t gate) {
        vec::layerNorm(x.data(), norm.gamma.data(), norm.beta.data(), h.data(), m.width);
        open(gate);
    }
    // The same once the last task of `counter` is done, by that task.
    void thenNorm(std::size_t counter, const Norm& norm, std::size_t gate) {
        if (finished(counter))
            normAndOpen(norm, gate);
    }
};

// Masked self-attention of one head over the cache, with this token's key and value in the slots
// the update mask marks.
void DecoderKernel::Impl::Step::selfAttention(std::size_t l, std::size_t head) {
    const std::size_t d = m.width, dh = m.headWidth, c0 = head * dh, row0 = l * d;
    const float* q = qkv.data();
    const float* k = qkv.data() + d;
    const float* v = qkv.data() + 2 * d;
    convertToFloat16(k + c0, out.keyCacheUpdates.data() + row0 + c0, dh);
    convertToFloat16(v + c0, out.valueCacheUpdates.data() + row0 + c0, dh);
    float* scores = selfScores.data() + head * span;
    float* scaled = scaledQuery.data() + c0;
    for (std::size_t c = 0; c < dh; ++c)
        scaled[c] = q[c0 + c] * m.scale;
    std::fill_n(scores, span, 0.0f);
    gemvTransposedHalf(in.keyCache.data() + (row0 + c0) * slots + lo, slots, dh, span, scaled,
                       scores);
    const float own = vec::dot(q + c0, k + c0, dh) * m.scale;
    for (std::size_t s = 0; s < span; ++s) {
        if (isUpdate[s])
            scores[s] = own;
        scores[s] += slotBias[s];
    }
    vec::softmax(scores, span);
    float ownWeight = 0;
    for (std::size_t s = 0; s < span; ++s) {
        if (isUpdate[s]) {
            ownWeight += scores[s];
            scores[s] = 0;
        }
    }
    gemvHalf(in.valueCache.data() + (row0 + c0) * slots + lo, slots, span, scores, dh,
             attended.data() + c0);
    for (std::size_t c = 0; c < dh; ++c)
        attended[c0 + c] += ownWeight * v[c0 + c];
}

// One head's cross-attention over frames [f0, f1): the scores' exponentials relative to the
// piece's own maximum, their sum, and their products with the values. The head's last piece
// combines them (mergeCrossPieces).
void DecoderKernel::Impl::Step::crossPiece(std::size_t l, std::size_t head, std::size_t f0,
                                           std::size_t f1, const Float16* keysEnd,
                                           const Float16* valuesEnd) {
    const std::size_t t = m.frames, dh = m.headWidth, c0 = head * dh;
    const std::size_t n = f1 - f0, piece = head * plan.pieces + f0 / kCrossPiece;
    const std::size_t offset = headOffset(l, head, f0);
    const Float16* keys = cross.keys + offset;
    float* scores = crossScores.data() + head * t + f0;
    std::fill_n(scores, n, 0.0f);
    gemvTransposedHalf(keys, n, dh, n, qkv.data() + c0, scores, keysEnd);
    const float most = vec::maximum(scores, n);
    pieceMax[piece] = most;
    pieceSum[piece] = vec::expSum(scores, n, most);
    gemvHalf(cross.values + offset, n, n, scores, dh, piecePartial.data() + piece * dh, valuesEnd);
}

// The softmax over all frames from the pieces': each piece's exponentials scaled by e^(its
// maximum − the overall maximum).
void DecoderKernel::Impl::Step::mergeCrossPieces(std::size_t l, std::size_t head) {
    const std::size_t t = m.frames, dh = m.headWidth, c0 = head * dh, first = head * plan.pieces;
    float most = -INFINITY;
    for (std::size_t p = 0; p < plan.pieces; ++p)
        most = std::max(most, pieceMax[first + p]);
    float* weights = pieceWeight.data() + first;
    float total = 0;
    for (std::size_t p = 0; p < plan.pieces; ++p) {
        weights[p] = std::exp(pieceMax[first + p] - most);
        total += weights[p] * pieceSum[first + p];
    }
    for (std::size_t p = 0; p < plan.pieces; ++p)
        weights[p] /= total;
    float* a = attended.data() + c0;
    std::fill_n(a, dh, 0.0f);
    for (std::size_t p = 0; p < plan.pieces; ++p)
        vec::axpy(weights[p], piecePartial.data() + (first + p) * dh, a, dh);
    if (!alignment.empty() && alignmentHead[l * plan.heads + head]) {
        float* scores = crossScores.data() + head * t;
        for (std::size_t p = 0; p < plan.pieces; ++p) {
            const std::size_t f0 = p * kCrossPiece;
            for (std::size_t f = f0; f < f0 + pieceFrames(t, f0); ++f)
                scores[f] *= weights[p];
        }
    }
}

void DecoderKernel::Impl::Step::runTask(const StepTask& task) {
    using Kind = StepTask::Kind;
    const std::size_t l = task.layer, b = task.begin, e = task.end;
    const std::size_t d = m.width;
    switch (task.kind) {
        case Kind::selfQkv: {
            const DecoderLayer& layer = m.layers[l];
            waitReading(plan.gate(l, 0), layer.selfQkv.data() + b * d, (e - b) * d);
            rows(layer.selfQkv, d, h.data(), layer.selfQkvBias, b, e, qkv.data() + b);
            if (finished(plan.selfHeadBlocks(l, task.head))) {
                selfAttention(l, task.head);
                if (finished(plan.selfHeadsLeft(l)))
                    open(plan.gate(l, 1));
            }
            break;
        }
        case Kind::selfOut:
        case Kind::crossOut: {
            // An attention's output projection, added to x.
            const DecoderLayer& layer = m.layers[l];
            const bool self = task.kind == Kind::selfOut;
            const Weights& w = self ? layer.selfOut : layer.crossOut;
            waitReading(plan.gate(l, self ? 1 : 3), w.data() + b * d, (e - b) * d);
            addRows(w, d, attended.data(), self ? layer.selfOutBias : layer.crossOutBias, b, e);
            thenNorm(self ? plan.selfOutLeft(l) : plan.crossOutLeft(l),
                     self ? layer.ln2 : layer.ln3, plan.gate(l, self ? 2 : 4));
            break;
        }
        case Kind::crossQ: {
            const DecoderLayer& layer = m.layers[l];
            waitReading(plan.gate(l, 2), layer.crossQ.data() + b * d, (e - b) * d);
            rows(layer.crossQ, d, h.data(), layer.crossQBias, b, e, qkv.data() + b);
            for (std::size_t r = b; r < e; ++r)
                qkv[r] *= m.scale;  // the pieces take the scaled query
            if (finished(plan.crossQBlocks(l, task.head)))
                open(plan.crossQDone(l, task.head));
            break;
        }
        case Kind::crossPiece: {
            const std::size_t first = task.head, last = first + task.headCount;
            const std::size_t n = (e - b) * m.headWidth * task.headCount;
            const std::size_t at = headOffset(l, first, b);
            waitReading(plan.crossQDone(l, first), cross.keys + at, n, cross.values + at, n);
            for (std::size_t head = first; head < last; ++head) {
                waitFor(plan.crossQDone(l, head));
                crossPiece(l, head, b, e, cross.keys + at + n, cross.values + at + n);
                if (!finished(plan.crossPiecesLeft(l, head)))
                    continue;
                mergeCrossPieces(l, head);
                if (finished(plan.crossHeadsLeft(l))) {
                    if (!alignment.empty()) {
                        for (const auto& [layerIndex, aligned] : m.params.alignmentHeads) {
                            if (layerIndex == l) {
                                vec::add(crossScores.data() + aligned * m.frames, alignment.data(),
                                         m.frames);
                            }
                        }
                    }
                    open(plan.gate(l, 3));
                }
            }
            break;
        }
        case Kind::fc1: {
            const FeedForward& ffn = m.layers[l].ffn;
            waitReading(plan.gate(l, 4), ffn.fc1.data() + b * d, (e - b) * d);
            rows(ffn.fc1, d, h.data(), ffn.fc1Bias, b, e, hidden.data() + b);
            vec::gelu(hidden.data() + b, e - b);
            if (finished(plan.fc1Left(l)))
                open(plan.gate(l, 5));
            break;
        }
        case Kind::fc2: {
            const FeedForward& ffn = m.layers[l].ffn;
            waitReading(plan.gate(l, 5), ffn.fc2.data() + b * m.ffn, (e - b) * m.ffn);
            addRows(ffn.fc2, m.ffn, hidden.data(), ffn.fc2Bias, b, e);
            if (l + 1 < plan.layers) {
                thenNorm(plan.fc2Left(l), m.layers[l + 1].ln1, plan.gate(l + 1, 0));
            } else {
                thenNorm(plan.fc2Left(l), m.ln, plan.logitsGate());
            }
            break;
        }
        case Kind::logits: {
            waitReading(plan.logitsGate(), m.embedTokens.data() + b * d, (e - b) * d);
            float y[kMaxBlockRows];
            gemvHalf(m.embedTokens.data() + b * d, d, d, h.data(), e - b, y,
                     m.embedTokens.data() + m.embedTokens.size());
            convertToFloat16(y, out.logits.data() + b, e - b);
            break;
        }
    }
}

void DecoderKernel::Impl::run(const DecoderStepInputs& in, const DecoderStepOutputs& out,
                              std::size_t slots) const {
    const std::size_t d = width, t = frames;
    std::shared_ptr<const CrossAttention> found;
    if (in.crossAttention == nullptr)
        found = crossFor(in.encoderOutputEmbeds, true);
    const CrossAttention* cross = found ? found.get() : in.crossAttention;

    // The attended slots: those the padding mask leaves open, or all when it hides every one.
    std::vector<float> bias(slots);
    convertToFloat(in.decoderKeyPaddingMask.data(), bias.data(), slots);
    std::size_t lo = slots, hi = 0;
    for (std::size_t s = 0; s < slots; ++s) {
        if (bias[s] > kHiddenSlot) {
            lo = std::min(lo, s);
            hi = s + 1;
        }
    }
    const bool allHidden = lo == slots;
    if (allHidden) {
        lo = 0;
        hi = slots;
    }
    const std::size_t span = hi - lo;
    Step step{*this, plan, in, out, *cross, slots, lo, span};
    step.slotBias.assign(bias.begin() + static_cast<long>(lo),
                         bias.begin() + static_cast<long>(hi));
    step.isUpdate.assign(span, 0);
    if (!allHidden) {
        for (float& b : step.slotBias)
            b = b > kHiddenSlot ? b : -INFINITY;
    }
    for (std::size_t s = lo; s < hi; ++s)
        step.isUpdate[s - lo] = in.kvCacheUpdateMask[s] != 0;

    step.x.resize(d);
    step.h.resize(d);
    step.qkv.resize(3 * d);
    step.scaledQuery.resize(d);
    step.attended.resize(d);
    step.hidden.resize(ffn);
    step.selfScores.resize(heads * span);
    step.crossScores.resize(heads * t);
    step.alignment.assign(out.alignmentHeadsWeights.empty() ? 0 : t, 0.0f);
    step.pieceMax.resize(heads * plan.pieces);
    step.pieceSum.resize(heads * plan.pieces);
    step.pieceWeight.resize(heads * plan.pieces);
    step.piecePartial.resize(heads * plan.pieces * headWidth);
    step.alignmentHead.assign(layerCount * heads, 0);
    for (const auto& [layerIndex, head] : params.alignmentHeads)
        step.alignmentHead[layerIndex * heads + head] = 1;
    step.counters = std::vector<std::atomic<std::uint32_t>>(plan.counterCount());
    for (std::size_t i = 0; i < plan.counterCount(); ++i)
        step.counters[i].store(plan.initialCounts[i], std::memory_order_relaxed);
    step.gates = std::vector<std::atomic<std::uint32_t>>(plan.gateCount());

    convertToFloat(embedTokens.data() + static_cast<std::size_t>(in.inputId) * d, step.x.data(), d);
    positions.widen(static_cast<std::size_t>(in.cacheLength) * d, d, step.h.data());
    vec::add(step.h.data(), step.x.data(), d);
    step.normAndOpen(layers[0].ln1, plan.gate(0, 0));

    WorkerPool::shared().runDependent(plan.tasks.size(),
                                      [&](std::size_t i) { step.runTask(plan.tasks[i]); });

    if (!step.alignment.empty()) {
        const float share = params.alignmentHeads.empty()
                                ? 0.0f
                                : 1.0f / static_cast<float>(params.alignmentHeads.size());
        for (float& a : step.alignment)
            a *= share;
        convertToFloat16(step.alignment.data(), out.alignmentHeadsWeights.data(), t);
    }
}

}  // namespace ml::whisper
