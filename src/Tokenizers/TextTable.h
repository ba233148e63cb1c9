#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ml/PageBuffer.h"
#include "vevidocore/KeyedHash.h"

namespace tokenizers {

// An open-addressing map from exact text to an int, with every key stored once in one arena.
// Vocabularies have tens of thousands of short keys that are read far more often than written:
// one probe sequence over a flat array and no allocation per key keep both loading and lookups
// cheap. Keys, and the slots that hold them, are valid until the next insertion. The table is
// kept at most three quarters full: with the upper half of each key's hash in its slot, a probe
// seldom reads a key that is not the one looked for.
class TextTable {
public:
    // Room for `count` keys of about eight bytes.
    void reserve(std::size_t count) {
        reserveSlots(count);
        arena_.reserve(count * 8);
        ml::makeResident(arena_.data(), arena_.capacity());
    }
    // Room for `count` keys, the arena as it is.
    void reserveSlots(std::size_t count) {
        const std::size_t capacity = capacityFor(count);
        if (capacity > slots_.size())
            rehash(capacity);
    }

    // Makes `arena` the table's own, to hold the keys written into it before (insertStored) as
    // well as those inserted later: the keys of a vocabulary read from a file are then stored
    // once, where the reading put them. Only for a table that holds nothing yet.
    void adoptArena(std::string arena) { arena_ = std::move(arena); }
    // The arena, for a table that is done with: the keys stored before its adoption are where
    // they were.
    std::string releaseArena() { return std::move(arena_); }
    std::string_view arena() const { return arena_; }
    // The text at [offset, offset + length) of the arena.
    std::string_view stored(std::uint32_t offset, std::uint32_t length) const {
        return std::string_view(arena_).substr(offset, length);
    }

    // Inserts `key` with `value`, or replaces the value of an existing key when `replace`.
    // Returns the index of the key's slot.
    std::size_t insert(std::string_view key, int value, bool replace = true) {
        return place(key, std::nullopt, value, replace);
    }
    // Inserts the key that lies at [offset, offset + length) of the arena, as insert() does.
    std::size_t insertStored(std::uint32_t offset, std::uint32_t length, int value) {
        return place(stored(offset, length), offset, value, true);
    }

    const int* find(std::string_view key) const {
        if (slots_.empty())
            return nullptr;
        const std::uint64_t h = hash(key);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = home(h);; i = next(i)) {
            const Slot& s = slots_[i];
            if (s.length == empty)
                return nullptr;
            if (s.tag == tag && keyOf(s) == key)
                return &s.value;
        }
    }

    std::size_t size() const { return size_; }

    // Calls f(key, value) for every entry.
    template <class F>
    void forEach(F&& f) const {
        forEachSlot([&](std::size_t, std::string_view key, int value) { f(key, value); });
    }
    // Calls f(slot, key, value) for every entry.
    template <class F>
    void forEachSlot(F&& f) const {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].length != empty)
                f(i, keyOf(slots_[i]), slots_[i].value);
        }
    }
    // The key of a slot that holds one.
    std::string_view keyAt(std::size_t slot) const { return keyOf(slots_[slot]); }

    // Keyed: the keys come from a file, and a fixed hash would let it choose keys that all
    // probe the same run of slots.
    static std::uint64_t hash(std::string_view key) { return vevidocore::keyedHash(key); }

private:
    static constexpr std::uint32_t empty = 0xFFFFFFFF;
    // 16 bytes: the upper half of the hash tells most keys apart without reading the arena, the
    // lower half picks the slot (and is recomputed when the table grows).
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = empty;
        int value = 0;
    };

    std::size_t place(std::string_view key, std::optional<std::uint32_t> stored, int value,
                      bool replace) {
        if ((size_ + 1) * 4 > slots_.size() * 3)
            rehash(capacityFor(std::max<std::size_t>(size_ + 1, slots_.size())));
        const std::uint64_t h = hash(key);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = home(h);; i = next(i)) {
            Slot& s = slots_[i];
            if (s.length == empty) {
                const auto length = static_cast<std::uint32_t>(key.size());
                if (stored) {
                    s = Slot{tag, *stored, length, value};
                } else {
                    s = Slot{tag, static_cast<std::uint32_t>(arena_.size()), length, value};
                    arena_.append(key);
                }
                ++size_;
                return i;
            }
            if (s.tag == tag && keyOf(s) == key) {
                if (replace)
                    s.value = value;
                return i;
            }
        }
    }

    std::string_view keyOf(const Slot& s) const {
        return std::string_view(arena_.data() + s.offset, s.length);
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        // A vocabulary's table spans hundreds of pages: made resident at once, they do not
        // fault in one by one as the slots are filled.
        slots_ = std::vector<Slot>();
        slots_.reserve(capacity);
        ml::makeResident(slots_.data(), capacity * sizeof(Slot));
        slots_.assign(capacity, Slot{});
        for (const Slot& s : old) {
            if (s.length == empty)
                continue;
            std::size_t i = home(hash(keyOf(s)));
            while (slots_[i].length != empty)
                i = next(i);
            slots_[i] = s;
        }
    }

    // Slots for `count` keys, the table three quarters full: the next power of two could be
    // nearly three times the keys, and at a few times the keys' own size that was most of what a
    // vocabulary read from a file takes.
    static std::size_t capacityFor(std::size_t count) {
        return std::max<std::size_t>(16, count + count / 3 + 1);
    }

    // The lower half of the hash scaled to the table's size, which need not be a power of two.
    std::size_t home(std::uint64_t h) const {
        return static_cast<std::size_t>(((h & 0xFFFFFFFFu) * slots_.size()) >> 32);
    }
    std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::string arena_;
};

// The key of each id of a TextTable, the one that sorts first where several keys share an id:
// each id's slot when the ids are dense (as in every real vocabulary), else a map. Valid as long
// as the table is not changed.
class KeysById {
public:
    void build(const TextTable& table) {
        long long lowest = 0, highest = -1;
        table.forEach([&](std::string_view, int id) {
            lowest = std::min<long long>(lowest, id);
            highest = std::max<long long>(highest, id);
        });
        slots_.clear();
        sparse_.clear();
        dense_ = lowest >= 0 && highest < static_cast<long long>(table.size()) * 2 + 1024;
        if (!dense_) {
            table.forEach([&](std::string_view text, int id) {
                std::string_view& kept = sparse_[id];
                if (kept.data() == nullptr || text < kept)
                    kept = text;
            });
            return;
        }
        slots_.assign(static_cast<std::size_t>(highest + 1), noSlot);
        table.forEachSlot([&](std::size_t slot, std::string_view text, int id) {
            std::uint32_t& kept = slots_[static_cast<std::size_t>(id)];
            if (kept == noSlot || text < table.keyAt(kept))
                kept = static_cast<std::uint32_t>(slot);
        });
    }

    std::optional<std::string_view> find(const TextTable& table, int id) const {
        if (!dense_) {
            const auto it = sparse_.find(id);
            return it == sparse_.end() ? std::nullopt : std::optional(it->second);
        }
        if (id < 0 || static_cast<std::size_t>(id) >= slots_.size() ||
            slots_[static_cast<std::size_t>(id)] == noSlot) {
            return std::nullopt;
        }
        return table.keyAt(slots_[static_cast<std::size_t>(id)]);
    }

private:
    static constexpr std::uint32_t noSlot = 0xFFFFFFFF;
    bool dense_ = false;
    std::vector<std::uint32_t> slots_;
    std::unordered_map<int, std::string_view, vevidocore::KeyedIntegerHash> sparse_;
};

}  // namespace tokenizers
