// Open-addressing table from 64-bit keys to dense codes in order of first appearance:
// the one factorisation primitive behind group codes, pair codes and window groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbx {
namespace kernels {

inline uint64_t mix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

class CodeTable {
public:
    explicit CodeTable(int64_t expected = 512) {
        size_t cap = 1024;
        while (cap < static_cast<size_t>(expected) * 2) cap <<= 1;
        keys_.assign(cap, 0);
        codes_.assign(cap, -1);
        mask_ = cap - 1;
    }
    // Code of `key`; a new key gets the next code (== size() before the call).
    int64_t code(uint64_t key) {
        size_t i = mix64(key) & mask_;
        while (codes_[i] >= 0) {
            if (keys_[i] == key) return codes_[i];
            i = (i + 1) & mask_;
        }
        keys_[i] = key;
        codes_[i] = count_++;
        if (static_cast<size_t>(count_) * 2 > mask_) grow();
        return count_ - 1;
    }
    int64_t size() const { return count_; }

private:
    void grow() {
        std::vector<uint64_t> old_keys(std::move(keys_));
        std::vector<int64_t> old_codes(std::move(codes_));
        mask_ = mask_ * 2 + 1;
        keys_.assign(mask_ + 1, 0);
        codes_.assign(mask_ + 1, -1);
        for (size_t j = 0; j < old_codes.size(); ++j) {
            if (old_codes[j] < 0) continue;
            size_t i = mix64(old_keys[j]) & mask_;
            while (codes_[i] >= 0) i = (i + 1) & mask_;
            keys_[i] = old_keys[j];
            codes_[i] = old_codes[j];
        }
    }
    std::vector<uint64_t> keys_;
    std::vector<int64_t> codes_;  // -1: empty slot
    size_t mask_;
    int64_t count_ = 0;
};

}  // namespace kernels
}  // namespace orbx
