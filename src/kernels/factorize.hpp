// Factorisation: keys to dense codes in order of first appearance (what pd.factorize and
// groupby(sort=False) number), the rows of each code as contiguous segments, and the one
// rule that decides when a directly indexed table is used instead of a hash table.
//
// Conventions: a code is -1 for a missing key, otherwise 0..k-1.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace orbx {
namespace kernels {

// ---- the density rule -------------------------------------------------------------------

// A table indexed directly by value (or by a product of codes) is worth it while it holds at
// most this many slots for a column of `rows` rows; beyond, a hash table serves. The same
// rule bounds the per-group ring buffers of the windowed kernels, so no user-given window or
// key range can make a kernel allocate more than the data warrants.
inline uint64_t dense_limit(int64_t rows) {
    const uint64_t r = rows > 0 ? static_cast<uint64_t>(rows) : 0;
    return 4 * r + 65536;
}
// A value range whose largest minus smallest value is `span` (span + 1 slots).
inline bool dense_span(uint64_t span, int64_t rows) { return span < dense_limit(rows); }
// `a * b` slots, computed without overflow.
inline bool dense_product(int64_t a, int64_t b, int64_t rows) {
    if (a < 0 || b < 0) return false;
    return a == 0 || static_cast<uint64_t>(b) <= dense_limit(rows) / static_cast<uint64_t>(a);
}

// ---- the hash table ---------------------------------------------------------------------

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

// ---- codes ------------------------------------------------------------------------------

// Codes of int64 keys (none missing) and of float64 keys (NaN missing; -0.0 and 0.0 are one
// key, as pandas' hash table compares them equal). Return the number of codes.
int64_t factorize_i64(const int64_t *keys, int64_t n, int64_t *codes);
int64_t factorize_f64(const double *keys, int64_t n, int64_t *codes);
// Codes of the combination of two code arrays (missing when either is missing); `kb` bounds
// the codes of b. `first` receives the first row of every combination.
int64_t factorize_pairs(const int64_t *a, const int64_t *b, int64_t kb, int64_t n, int64_t *codes,
                        std::vector<int64_t> &first);
// First row of every code 0..k-1 (codes from elsewhere, e.g. pandas' own grouping).
void first_rows(const int64_t *codes, int64_t n, int64_t k, std::vector<int64_t> &first);
// First row with a missing key, or -1.
int64_t first_missing(const int64_t *codes, int64_t n);

// Order of the keys by value (groupby(sort=True)): perm[r] = the code of the r-th smallest key.
std::vector<int64_t> sort_keys_f64(const double *x, const std::vector<int64_t> &first);
std::vector<int64_t> sort_keys_i64(const int64_t *x, const std::vector<int64_t> &first);
// Order of per-code values: perm[r] = the code holding the r-th smallest value.
std::vector<int64_t> argsort_i64(const int64_t *v, int64_t k);

// ---- segments ---------------------------------------------------------------------------

// Rows of every code, contiguous per code and in table order within it (a counting sort).
struct Segments {
    std::vector<int64_t> rows;     // row positions, code after code
    std::vector<int64_t> offsets;  // code g holds rows[offsets[g] .. offsets[g+1])
    int64_t count() const { return static_cast<int64_t>(offsets.size()) - 1; }
    int64_t length(int64_t g) const { return offsets[g + 1] - offsets[g]; }
};

// The counting sort behind every per-code layout: value(i) of each row i that has a code
// (>= 0) and for which keep(i) holds, into `out` code after code, in table order within a
// code. Returns the offsets: code g holds out[offsets[g] .. offsets[g+1]).
template <typename T, typename Keep, typename Value>
std::vector<int64_t> counting_sort(const int64_t *codes, int64_t n, int64_t k, Keep keep, Value value,
                                   std::vector<T> &out) {
    std::vector<int64_t> offsets(static_cast<size_t>(k) + 1, 0);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && keep(i)) ++offsets[codes[i] + 1];
    for (int64_t g = 0; g < k; ++g) offsets[g + 1] += offsets[g];
    out.resize(static_cast<size_t>(offsets[k]));
    std::vector<int64_t> fill(offsets.begin(), offsets.end() - 1);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && keep(i)) out[fill[codes[i]]++] = value(i);
    return offsets;
}

// The rows of every code (-1 rows left out).
Segments segments(const int64_t *codes, int64_t n, int64_t k);
// The most rows any code holds.
int64_t longest(const Segments &seg);

}  // namespace kernels
}  // namespace orbx
