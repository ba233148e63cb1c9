/*
 * Reads and writes the safetensors container, which is an 8-byte little-endian header length, a
 * JSON header, then a data area. SafetensorsFile maps the whole file read-only. It checks every
 * header entry against the dtype table and the data area, then hands out tensors as spans into
 * that mapping, so the spans stay usable only while some SafetensorsFile still owns the mapping.
 * SafetensorsWriter collects entries, either as borrowed spans or as owned byte vectors, and
 * checks each entry by the same rules the reader applies. write then assigns consecutive offsets
 * in insertion order, pads the header, streams everything into a fresh file in the target folder
 * and renames that file into place.
 */
#include "ml/Safetensors.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "vevidocore/JSONReading.h"
#include "vevidocore/OwnedFiles.h"
#include "vevidocore/UniqueFd.h"

namespace ml {

namespace {

// One row of the dtype table, tying an enum value to its header spelling and its element width in
// bytes.
struct DTypeInfo {
    SafetensorsDType dtype;
    std::string_view name;
    std::size_t size;
};

// Holds all dtype names and sizes. info() searches it by enum value and the constructor searches
// it by header text, both linearly, so an enum value missing here makes info() throw.
constexpr std::array<DTypeInfo, 15> kDTypes{{
    {SafetensorsDType::Bool, "BOOL", 1},
    {SafetensorsDType::U8, "U8", 1},
    {SafetensorsDType::I8, "I8", 1},
    {SafetensorsDType::F8_E4M3, "F8_E4M3", 1},
    {SafetensorsDType::F8_E5M2, "F8_E5M2", 1},
    {SafetensorsDType::I16, "I16", 2},
    {SafetensorsDType::U16, "U16", 2},
    {SafetensorsDType::F16, "F16", 2},
    {SafetensorsDType::BF16, "BF16", 2},
    {SafetensorsDType::I32, "I32", 4},
    {SafetensorsDType::U32, "U32", 4},
    {SafetensorsDType::F32, "F32", 4},
    {SafetensorsDType::I64, "I64", 8},
    {SafetensorsDType::U64, "U64", 8},
    {SafetensorsDType::F64, "F64", 8},
}};

// A linear scan over the 15 rows. A value outside the table, such as an integer cast to the enum,
// ends in the throw below.
const DTypeInfo& info(SafetensorsDType dtype) {
    for (const auto& d : kDTypes) {
        if (d.dtype == dtype)
            return d;
    }
    throw SafetensorsError("unknown tensor dtype");
}

// The container's own guidance caps headers at 100 MB; anything larger is corruption, and the
// cap keeps a hostile length from making us parse gigabytes.
constexpr std::uint64_t kMaxHeaderBytes = 100u * 1024u * 1024u;

// Element count of a shape, or nullopt on overflow of the byte count.
bool byteCount(const std::vector<std::int64_t>& shape, std::size_t elementBytes,
               std::uint64_t& bytes) {
    // Starts from the element width, so the product is a byte count: shape {3, 4} of F32 gives
    // 4*3*4 = 48. An empty shape (a scalar) yields the element width itself.
    std::uint64_t n = elementBytes;
    for (std::int64_t d : shape) {
        // A negative dimension can only come from a caller's shape, because the reader rejects
        // such entries before this point.
        if (d < 0)
            return false;
        const auto u = static_cast<std::uint64_t>(d);
        // Checks before multiplying: n*u overflows exactly when n > max/u. A zero dimension skips
        // the test and drops the product to 0, so the tensor needs no bytes.
        if (u != 0 && n > std::numeric_limits<std::uint64_t>::max() / u)
            return false;
        n *= u;
    }
    bytes = n;
    return true;
}

}  // namespace

std::size_t elementSize(SafetensorsDType dtype) {
    return info(dtype).size;
}

std::string_view dtypeName(SafetensorsDType dtype) {
    return info(dtype).name;
}

// A product of the dimensions with no overflow check; an empty shape gives 1. Shapes built by the
// reader have already passed byteCount.
std::size_t SafetensorsTensor::elementCount() const {
    std::size_t n = 1;
    for (std::int64_t d : shape)
        n *= static_cast<std::size_t>(d);
    return n;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : path_(path) {
    const std::string where = path.string();
    // Non-blocking: a FIFO in the file's place would otherwise wait for a writer before the
    // check below could refuse it.
    const vevidocore::UniqueFd fd(::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        throw SafetensorsError(
            fmt::format("cannot open safetensors file {}: {}", where, std::strerror(errno)));
    }
    // fstat on the open descriptor tests the same file that will be mapped, not whatever the path
    // names later.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw SafetensorsError(
            fmt::format("cannot read safetensors file {}: {}", where, std::strerror(errno)));
    }
    // Directories, devices and FIFOs are refused before mmap is tried on them.
    if (!S_ISREG(st.st_mode)) {
        throw SafetensorsError(fmt::format("safetensors file {} is not a regular file", where));
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    // Fewer than 8 bytes cannot hold the length prefix. This check also keeps the mmap length
    // above zero, which mmap requires.
    if (fileSize < 8) {
        throw SafetensorsError(fmt::format(
            "safetensors file {} is truncated: {} bytes, shorter than the 8-byte header length",
            where, fileSize));
    }
    // Under POSIX a mapping stays valid after its descriptor closes, so the UniqueFd may close the
    // file when the constructor returns.
    void* map =
        ::mmap(nullptr, static_cast<std::size_t>(fileSize), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) {
        throw SafetensorsError(
            fmt::format("cannot map safetensors file {}: {}", where, std::strerror(errno)));
    }
    // Stored before the try so the catch below can release the mapping on any later failure.
    mapping_ = map;
    mappedSize_ = static_cast<std::size_t>(fileSize);

    try {
        const auto* bytes = static_cast<const std::byte*>(mapping_);
        std::uint64_t headerLength = 0;
        // Little-endian decode, with bytes[7] as the most significant byte: bytes 10 02 00 00 00
        // 00 00 00 give 0x0210 = 528.
        for (int i = 7; i >= 0; --i) {
            headerLength = (headerLength << 8) | std::to_integer<std::uint64_t>(bytes[i]);
        }
        // Compares against fileSize - 8, which cannot underflow after the check above. Adding 8 to
        // the length instead could wrap for a hostile value.
        if (headerLength > fileSize - 8) {
            throw SafetensorsError(fmt::format(
                "safetensors file {} is truncated: header of {} bytes but only {} bytes follow",
                where, headerLength, fileSize - 8));
        }
        if (headerLength > kMaxHeaderBytes) {
            throw SafetensorsError(
                fmt::format("safetensors file {} has an implausible header length of {} bytes",
                            where, headerLength));
        }
        // Every tensor's data_offsets are relative to this point, not to the start of the file.
        const std::size_t dataStart = 8 + static_cast<std::size_t>(headerLength);
        const std::uint64_t dataSize = fileSize - dataStart;

        vevidocore::json::Document doc;
        // NaN and Infinity literals are accepted, UTF-8 encoding is validated, and iterative
        // parsing keeps deeply nested input from recursing on the stack.
        constexpr unsigned kFlags = rapidjson::kParseNanAndInfFlag |
                                    rapidjson::kParseValidateEncodingFlag |
                                    rapidjson::kParseIterativeFlag;
        // A tensor listed twice is a damaged header, refused below by name.
        const vevidocore::json::ParseResult parsed = vevidocore::json::parse<kFlags>(
            doc,
            std::string_view(reinterpret_cast<const char*>(bytes + 8),
                             static_cast<std::size_t>(headerLength)),
            vevidocore::json::RepeatedNames::keepAll);
        if (parsed.IsError()) {
            throw SafetensorsError(
                fmt::format("safetensors file {} has a malformed header: {} at offset {}", where,
                            parsed.message(), parsed.Offset()));
        }
        if (!doc.IsObject()) {
            throw SafetensorsError(
                fmt::format("safetensors file {} has a header that is not a JSON object", where));
        }

        // Each accepted tensor's [begin, end) is kept so overlaps can be checked once all entries
        // are read.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        const vevidocore::json::Document& header =
            doc;  // const iteration: no ambiguous comparisons
        for (const auto& member : header.GetObject()) {
            std::string name(member.name.GetString(), member.name.GetStringLength());
            const auto bad = [&](std::string_view what) {
                return SafetensorsError(
                    fmt::format("safetensors file {}: tensor \"{}\" {}", where, name, what));
            };
            // The metadata entry is not a tensor. All of its values must be strings, and a
            // repeated key keeps the later value.
            if (name == "__metadata__") {
                if (!member.value.IsObject()) {
                    throw SafetensorsError(fmt::format(
                        "safetensors file {}: \"__metadata__\" is not an object", where));
                }
                for (const auto& m : member.value.GetObject()) {
                    if (!m.value.IsString()) {
                        throw SafetensorsError(
                            fmt::format("safetensors file {}: metadata \"{}\" is not a string",
                                        where, m.name.GetString()));
                    }
                    metadata_[std::string(m.name.GetString(), m.name.GetStringLength())] =
                        std::string(m.value.GetString(), m.value.GetStringLength());
                }
                continue;
            }
            if (!member.value.IsObject())
                throw bad("is not described by an object");
            const auto& v = member.value;

            const auto dtypeIt = v.FindMember("dtype");
            if (dtypeIt == v.MemberEnd() || !dtypeIt->value.IsString()) {
                throw bad("has no \"dtype\" string");
            }
            const std::string_view dtypeText(dtypeIt->value.GetString(),
                                             dtypeIt->value.GetStringLength());
            const auto known =
                std::find_if(kDTypes.begin(), kDTypes.end(),
                             [&](const DTypeInfo& d) { return d.name == dtypeText; });
            if (known == kDTypes.end()) {
                throw bad(fmt::format("has the unknown dtype \"{}\"", dtypeText));
            }

            const auto shapeIt = v.FindMember("shape");
            if (shapeIt == v.MemberEnd() || !shapeIt->value.IsArray()) {
                throw bad("has no \"shape\" array");
            }
            std::vector<std::int64_t> shape;
            for (const auto& d : shapeIt->value.GetArray()) {
                // The 2^62 cap keeps each dimension representable as int64_t. Products of
                // dimensions are checked separately by byteCount.
                if (!d.IsUint64() || d.GetUint64() > std::uint64_t{1} << 62) {
                    throw bad("has a shape entry that is not a non-negative integer");
                }
                shape.push_back(static_cast<std::int64_t>(d.GetUint64()));
            }

            const auto offsetsIt = v.FindMember("data_offsets");
            if (offsetsIt == v.MemberEnd() || !offsetsIt->value.IsArray() ||
                offsetsIt->value.Size() != 2 || !offsetsIt->value[0].IsUint64() ||
                !offsetsIt->value[1].IsUint64()) {
                throw bad("has no \"data_offsets\" pair of non-negative integers");
            }
            const std::uint64_t begin = offsetsIt->value[0].GetUint64();
            const std::uint64_t end = offsetsIt->value[1].GetUint64();
            // begin == end is allowed, so an empty tensor may sit anywhere in the data area,
            // including at its very end.
            if (begin > end || end > dataSize) {
                throw bad(fmt::format("has data offsets [{}, {}] outside the data area of {} bytes",
                                      begin, end, dataSize));
            }
            std::uint64_t expected = 0;
            // The slice must hold exactly the shape's bytes: F16 with shape [2, 3] needs 2*2*3 =
            // 12, so offsets [0, 12] pass and [0, 16] throw.
            if (!byteCount(shape, known->size, expected) || expected != end - begin) {
                throw bad(
                    fmt::format("has {} bytes of data, which does not match its dtype {} and shape",
                                end - begin, dtypeText));
            }
            // Duplicates are refused only after the entry itself is valid. index_ maps each name
            // to its position in tensors_.
            if (index_.count(name) != 0)
                throw bad("is listed twice");

            // Recorded before push_back, so tensors_.size() is the position the new tensor is
            // about to take.
            index_.emplace(name, tensors_.size());
            ranges.emplace_back(begin, end);
            tensors_.push_back(SafetensorsTensor{
                std::move(name), known->dtype, std::move(shape),
                std::span<const std::byte>(bytes + dataStart + begin,
                                           static_cast<std::size_t>(end - begin))});
        }

        // After sorting by begin, comparing neighbours is enough. Touching ranges such as [0,12]
        // and [12,20] pass, and gaps between tensors are allowed.
        std::sort(ranges.begin(), ranges.end());
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i].first < ranges[i - 1].second) {
                throw SafetensorsError(
                    fmt::format("safetensors file {} has overlapping tensors at data offset {}",
                                where, ranges[i].first));
            }
        }
    } catch (...) {
        // A constructor that throws runs no destructor, so the mapping must be released here
        // before the exception goes on.
        unmap();
        throw;
    }
}

// Exchanging the source's mapping with null keeps its destructor from unmapping. The spans in
// tensors_ still point into the same mapping, which now belongs to this object.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
    : path_(std::move(other.path_)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappedSize_(std::exchange(other.mappedSize_, 0)),
      tensors_(std::move(other.tensors_)),
      index_(std::move(other.index_)),
      metadata_(std::move(other.metadata_)) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
    // Without the self-check, unmap() would release the mapping and the exchange would then take
    // back a null pointer.
    if (this != &other) {
        unmap();
        path_ = std::move(other.path_);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mappedSize_ = std::exchange(other.mappedSize_, 0);
        tensors_ = std::move(other.tensors_);
        index_ = std::move(other.index_);
        metadata_ = std::move(other.metadata_);
    }
    return *this;
}

SafetensorsFile::~SafetensorsFile() {
    unmap();
}

// Safe to call more than once: the null check and the reset make any later call a no-op.
void SafetensorsFile::unmap() noexcept {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, mappedSize_);
        mapping_ = nullptr;
        mappedSize_ = 0;
    }
}

// Returns a pointer into tensors_, or nullptr when the name is absent.
const SafetensorsTensor* SafetensorsFile::find(std::string_view name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &tensors_[it->second];
}

// Same lookup as find, but a missing name throws with the file's path instead of returning null.
const SafetensorsTensor& SafetensorsFile::tensor(std::string_view name) const {
    if (const auto* t = find(name))
        return *t;
    throw SafetensorsError(
        fmt::format("safetensors file {} has no tensor \"{}\"", path_.string(), name));
}

// Applies the reader's rules (unique names, no "__metadata__" tensor, bytes matching dtype and
// shape) so the written file reads back. Each duplicate check is linear in the number of entries.
void SafetensorsWriter::addEntry(Entry entry) {
    for (const auto& e : entries_) {
        if (e.name == entry.name) {
            throw SafetensorsError(fmt::format("tensor \"{}\" is added twice", entry.name));
        }
    }
    if (entry.name == "__metadata__") {
        throw SafetensorsError("a tensor cannot be named \"__metadata__\"");
    }
    std::uint64_t expected = 0;
    if (!byteCount(entry.shape, elementSize(entry.dtype), expected)) {
        throw SafetensorsError(fmt::format("tensor \"{}\" has an invalid shape", entry.name));
    }
    if (expected != entry.bytes.size()) {
        throw SafetensorsError(
            fmt::format("tensor \"{}\" has {} bytes, but its dtype {} and shape need {}",
                        entry.name, entry.bytes.size(), dtypeName(entry.dtype), expected));
    }
    entries_.push_back(std::move(entry));
}

// The span is only borrowed: the caller must keep those bytes alive until write has finished.
void SafetensorsWriter::add(std::string name, SafetensorsDType dtype,
                            std::vector<std::int64_t> shape, std::span<const std::byte> bytes) {
    addEntry(Entry{std::move(name), dtype, std::move(shape), bytes});
}

void SafetensorsWriter::add(std::string name, SafetensorsDType dtype,
                            std::vector<std::int64_t> shape, std::vector<std::byte> bytes) {
    // The view is taken before the vector is moved into owned_. Moving a std::vector hands over
    // its buffer, so the view still points at the stored bytes.
    const std::span<const std::byte> view(bytes.data(), bytes.size());
    Entry entry{std::move(name), dtype, std::move(shape), view};
    owned_.push_back(std::move(bytes));
    try {
        addEntry(std::move(entry));
    } catch (...) {
        // Undoes the push so a rejected tensor leaves no bytes held.
        owned_.pop_back();
        throw;
    }
}

// Setting the same key again replaces its value.
void SafetensorsWriter::setMetadata(std::string key, std::string value) {
    metadata_[std::move(key)] = std::move(value);
}

void SafetensorsWriter::write(const std::filesystem::path& path) const {
    try {
        // A bare filename resolves against the current directory. Folder errors are rethrown as
        // SafetensorsError that names the full path.
        write(vevidocore::Folder::open(path.has_parent_path() ? path.parent_path()
                                                              : std::filesystem::path(".")),
              path.filename().string());
    } catch (const vevidocore::FolderError& e) {
        throw SafetensorsError(
            fmt::format("cannot write safetensors file {}: {}", path.string(), e.what()));
    }
}

void SafetensorsWriter::write(const vevidocore::Folder& folder, std::string_view name) const {
    const std::filesystem::path path = folder.path() / name;
    vevidocore::json::StringBuffer buffer;
    vevidocore::json::Writer<> json(buffer);
    const auto key = [&](std::string_view s) {
        json.Key(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    };
    json.StartObject();
    // The metadata object is left out entirely when there is no metadata.
    if (!metadata_.empty()) {
        key("__metadata__");
        json.StartObject();
        for (const auto& [k, v] : metadata_) {
            key(k);
            json.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
        }
        json.EndObject();
    }
    // Offsets are consecutive with no gaps, in insertion order: entries of 12 and 8 bytes get
    // [0,12] and [12,20].
    std::uint64_t offset = 0;
    for (const auto& e : entries_) {
        key(e.name);
        json.StartObject();
        key("dtype");
        const std::string_view dt = dtypeName(e.dtype);
        json.String(dt.data(), static_cast<rapidjson::SizeType>(dt.size()));
        key("shape");
        json.StartArray();
        for (std::int64_t d : e.shape)
            json.Int64(d);
        json.EndArray();
        key("data_offsets");
        json.StartArray();
        json.Uint64(offset);
        json.Uint64(offset + e.bytes.size());
        json.EndArray();
        json.EndObject();
        offset += e.bytes.size();
    }
    json.EndObject();

    std::string header(buffer.GetString(), buffer.GetSize());
    // Space-pads the header to a multiple of 8 so the data area starts 8-aligned: a 61-byte header
    // gains 3 spaces and becomes 64. Spaces are JSON whitespace, so the reader still parses it.
    header.append((8 - header.size() % 8) % 8, ' ');
    std::array<char, 8> length{};
    // Little-endian, the mirror of the reader's decode.
    for (int i = 0; i < 8; ++i) {
        length[static_cast<std::size_t>(i)] =
            static_cast<char>((static_cast<std::uint64_t>(header.size()) >> (8 * i)) & 0xffu);
    }

    const auto fail = [&](std::string_view what, int error) {
        return SafetensorsError(fmt::format("cannot write safetensors file {}: {}: {}",
                                            path.string(), what, std::strerror(error)));
    };
    const std::string target(name);
    // Written under a fresh name beside its place and renamed in: a failed write never leaves a
    // truncated file under the name, and nothing at a name known in advance is written through.
    std::optional<std::pair<std::string, vevidocore::UniqueFd>> made;
    try {
        made = folder.createFresh(".quillora-");
    } catch (const vevidocore::FolderError& e) {
        // The folder error's code becomes the errno text in the message.
        throw fail("open", e.code().value());
    }
    // Named references, not a structured binding: the lambdas below capture them.
    const std::string& temporary = made->first;
    vevidocore::UniqueFd& out = made->second;
    // discard identifies the file to remove by this stat. A nonzero st_ino means the stat was
    // already taken after writing, before close made the descriptor unusable.
    struct stat written {};
    const auto discard = [&] {
        if (written.st_ino != 0 || ::fstat(out.get(), &written) == 0) {
            folder.remove(temporary, vevidocore::FileIdentity::of(written));
        }
    };
    try {
        // The file goes out in writes of 2 MiB at 2 MiB offsets: the page cache then holds it in
        // folios of that size, which a mapping of the file maps whole, instead of a first-touch
        // fault (and, on a virtual machine, a hypervisor exit) for every 4 KiB the model reads.
        constexpr std::size_t kChunk = std::size_t{2} << 20;
        // Whole 2 MiB chunks are flushed as they fill, so each write starts at a multiple of
        // kChunk. Only the final flush may be shorter.
        std::vector<char> chunk;
        chunk.reserve(kChunk);
        const auto flush = [&] {
            vevidocore::writeAll(out.get(), std::string_view(chunk.data(), chunk.size()), path);
            chunk.clear();
        };
        // Copies into the chunk and flushes each time it fills, so a 5 MiB tensor after a full
        // chunk splits 2 MiB + 2 MiB + 1 MiB.
        const auto put = [&](const char* bytes, std::size_t n) {
            while (n != 0) {
                const std::size_t take = std::min(n, kChunk - chunk.size());
                chunk.insert(chunk.end(), bytes, bytes + take);
                bytes += take;
                n -= take;
                if (chunk.size() == kChunk) {
                    flush();
                }
            }
        };
        put(length.data(), length.size());
        put(header.data(), header.size());
        for (const auto& e : entries_)
            put(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
        flush();
        // Captured while the descriptor is still open, so discard can identify the file after
        // close.
        if (::fstat(out.get(), &written) != 0) {
            throw fail("write", errno);
        }
        // release() hands the descriptor to close so UniqueFd does not close it a second time. A
        // failing close counts as a failed write.
        if (::close(out.release()) != 0) {
            throw fail("close", errno);
        }
        // The rename replaces any existing file at the target name within the same folder.
        if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), target.c_str()) != 0) {
            throw SafetensorsError(fmt::format("cannot write safetensors file {}: {}",
                                               path.string(), std::strerror(errno)));
        }
    } catch (const vevidocore::FolderError& e) {
        // Every failure path removes the temporary file before reporting or rethrowing the error.
        discard();
        throw fail("write", e.code().value());
    } catch (...) {
        discard();
        throw;
    }
}

}  // namespace ml
