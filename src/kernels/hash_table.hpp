// The open-addressing hash table behind factorisation (and the glue's keyed objects), and
// 64-bit keys to dense codes in order of first appearance.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orbx {
namespace kernels {

// splitmix64's finaliser: spreads keys whose low bits repeat (codes, small integers).
inline uint64_t mix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Open addressing with linear probing, at most half full. `Entry` is any copyable record
// whose default value is an empty slot (`empty()` true); `Hash` gives an entry's hash, used
// again when the table grows. The caller decides what a match is, so the same table holds
// integer keys here and keyed objects in the glue.
template <typename Entry, typename Hash>
class OpenTable {
public:
    explicit OpenTable(int64_t expected = 512, Hash hash = Hash()) : hash_(std::move(hash)) {
        uint64_t cap = 1024;
        const uint64_t want = expected > 0 ? static_cast<uint64_t>(expected) : 0;
        while (cap / 2 < want && cap < (uint64_t(1) << 62)) cap <<= 1;
        slots_.assign(cap, Entry());
        mask_ = cap - 1;
    }

    // The slot of the entry that `match(entry)` accepts among those hashed to `h`, or else
    // the empty slot where such an entry goes.
    template <typename Match>
    int64_t probe(uint64_t h, Match match) const {
        uint64_t i = h & mask_;
        while (!slots_[i].empty() && !match(slots_[i])) i = (i + 1) & mask_;
        return static_cast<int64_t>(i);
    }
    Entry &at(int64_t slot) { return slots_[static_cast<size_t>(slot)]; }
    const Entry &at(int64_t slot) const { return slots_[static_cast<size_t>(slot)]; }

    // Fills the empty slot that probe() gave; slots found before are stale afterwards.
    void put(int64_t slot, const Entry &e) {
        slots_[static_cast<size_t>(slot)] = e;
        if (static_cast<uint64_t>(++used_) * 2 > mask_) grow();
    }
    int64_t size() const { return used_; }

    template <typename F>
    void for_each(F f) {
        for (Entry &e : slots_)
            if (!e.empty()) f(e);
    }
    // Empties every slot (the capacity stays).
    void clear() {
        std::fill(slots_.begin(), slots_.end(), Entry());
        used_ = 0;
    }

private:
    void grow() {
        std::vector<Entry> old(2 * (mask_ + 1), Entry());
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Entry &e : old) {
            if (e.empty()) continue;
            uint64_t i = hash_(e) & mask_;
            while (!slots_[i].empty()) i = (i + 1) & mask_;
            slots_[i] = e;
        }
    }

    Hash hash_;
    std::vector<Entry> slots_;
    uint64_t mask_ = 0;
    int64_t used_ = 0;
};

// 64-bit keys to dense codes in order of first appearance.
class CodeTable {
public:
    explicit CodeTable(int64_t expected = 512) : table_(expected) {}
    // Code of `key`; a new key gets the next code (== size() before the call).
    int64_t code(uint64_t key) {
        const int64_t s = table_.probe(mix64(key), [key](const Slot &e) { return e.key == key; });
        Slot &e = table_.at(s);
        if (!e.empty()) return e.code;
        const int64_t c = table_.size();
        table_.put(s, Slot{key, c});
        return c;
    }
    int64_t size() const { return table_.size(); }

private:
    struct Slot {
        uint64_t key = 0;
        int64_t code = -1;
        bool empty() const { return code < 0; }
    };
    struct SlotHash {
        uint64_t operator()(const Slot &e) const { return mix64(e.key); }
    };
    OpenTable<Slot, SlotHash> table_;
};

}  // namespace kernels
}  // namespace orbx
