#include "kernels/rolling.hpp"

#include "kernels/pairwise_sum.hpp"
#include "kernels/window_strategy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

namespace orbx {
namespace kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The window as the kernels use it. Every statistic here needs w present values (min_periods
// is the window), so a window longer than the stream never fills and behaves as one of n + 1
// rows; capping it keeps every size and every `k - w` inside the stream. Callers reject a
// negative window, as pandas does; it is read as an empty one.
inline int64_t fit_window(int64_t w, int64_t n) {
    if (w < 0) return 0;
    return w > n ? n + 1 : w;
}

// Window [s, e) of row k. A window of 0 rows is anchored one row back, as pandas' fixed
// indexer does, so it is empty everywhere.
inline void bounds(int64_t k, int64_t w, int64_t &s, int64_t &e) {
    if (w == 0) {
        s = e = k;
    } else {
        e = k + 1;
        s = k - w + 1 < 0 ? 0 : k - w + 1;
    }
}

// ---- sum ---------------------------------------------------------------------------------

// pandas `add_sum`/`remove_sum`/`calc_sum` (`_libs/window/aggregations.pyx`).
struct SumState {
    int64_t nobs = 0;
    double sum = 0, comp_add = 0, comp_remove = 0, prev = 0;
    int64_t same = 0;

    void add(double val) {
        if (val == val) {
            ++nobs;
            double y = val - comp_add;
            double t = sum + y;
            comp_add = t - sum - y;
            sum = t;
            // A run of equal values is reported as value * count, free of rounding noise.
            if (val == prev)
                ++same;
            else
                same = 1;
            prev = val;
        }
    }
    void remove(double val) {
        if (val == val) {
            --nobs;
            double y = -val - comp_remove;
            double t = sum + y;
            comp_remove = t - sum - y;
            sum = t;
        }
    }
    double result(int64_t minp) const {
        if (nobs == 0 && minp == 0) return 0;
        if (nobs >= minp) return same >= nobs ? prev * static_cast<double>(nobs) : sum;
        return kNaN;
    }
};

// pandas' incremental loop (`roll_sum` and its siblings): a fresh state where the window
// does not overlap the previous one, otherwise remove what left and add what entered.
template <typename State, typename Out>
void drive(const double *v, int64_t n, int64_t w, Out &&emit, Poll &poll) {
    State kept;
    int64_t ps = 0, pe = 0;
    blocks_polled(n, 2, poll, [&](int64_t lo, int64_t hi) {  // each row adds one value and removes one
        // The state as a local of the block, which no write of `emit` can reach: it stays in
        // registers.
        State st = kept;
        for (int64_t k = lo; k < hi; ++k) {
            int64_t s, e;
            bounds(k, w, s, e);
            if (k == 0 || s >= pe) {
                st = State();
                st.prev = v[s];
                for (int64_t j = s; j < e; ++j) st.add(v[j]);
            } else {
                for (int64_t j = ps; j < s; ++j) st.remove(v[j]);
                for (int64_t j = pe; j < e; ++j) st.add(v[j]);
            }
            emit(k, st);
            ps = s;
            pe = e;
        }
        kept = st;
    });
}

// ---- mean --------------------------------------------------------------------------------

// pandas `add_mean`/`remove_mean`/`calc_mean`: the sum's state plus the count of negative
// values (the sign bit, -0.0 included).
struct MeanState : SumState {
    int64_t neg = 0;

    void add(double val) {
        if (val == val) neg += std::signbit(val) ? 1 : 0;
        SumState::add(val);
    }
    void remove(double val) {
        if (val == val) neg -= std::signbit(val) ? 1 : 0;
        SumState::remove(val);
    }
    double result(int64_t minp) const {
        if (nobs >= minp && nobs > 0) {
            double r = sum / static_cast<double>(nobs);
            if (same >= nobs) return prev;
            // A window of one sign cannot have a mean of the other sign.
            if (neg == 0 && r < 0) return 0;
            if (neg == nobs && r > 0) return 0;
            return r;
        }
        return kNaN;
    }
};

// ---- variance ----------------------------------------------------------------------------

// pandas `add_var`/`remove_var`/`calc_var`.
struct VarState {
    double nobs = 0, mean = 0, ssqdm = 0, comp_add = 0, comp_remove = 0, prev = 0;
    int64_t same = 0;

    void add(double val) {
        if (val != val) return;
        nobs = nobs + 1;
        if (val == prev)
            ++same;
        else
            same = 1;
        prev = val;
        // Welford's update with Kahan compensation.
        double prev_mean = mean - comp_add;
        double y = val - comp_add;
        double t = y - mean;
        comp_add = t + mean - y;
        double delta = t;
        if (nobs != 0)
            mean = mean + delta / nobs;
        else
            mean = 0;
        ssqdm = ssqdm + (val - prev_mean) * (val - mean);
    }
    void remove(double val) {
        if (val == val) {
            nobs = nobs - 1;
            if (nobs != 0) {
                double prev_mean = mean - comp_remove;
                double y = val - comp_remove;
                double t = y - mean;
                comp_remove = t + mean - y;
                double delta = t;
                mean = mean - delta / nobs;
                ssqdm = ssqdm - (val - prev_mean) * (val - mean);
            } else {
                mean = 0;
                ssqdm = 0;
            }
        }
    }
    double result(int64_t minp, int ddof) const {
        if (nobs >= static_cast<double>(minp) && nobs > ddof) {
            if (nobs == 1 || static_cast<double>(same) >= nobs) return 0;
            return ssqdm / (nobs - static_cast<double>(ddof));
        }
        return kNaN;
    }
};

// Sliding count of NaN in the window, for the statistics that need complete windows.
struct Complete {
    const double *v;
    int64_t w, nan = 0;
    explicit Complete(const double *v_, int64_t w_) : v(v_), w(w_) {}
    // Call once per row k in order; true when the window of row k holds w present values.
    bool step(int64_t k) {
        if (v[k] != v[k]) ++nan;
        if (k - w >= 0 && v[k - w] != v[k - w]) --nan;
        return w > 0 && k >= w - 1 && nan == 0;
    }
};

// ---- order statistics for rank ------------------------------------------------------------

double average_rank(double rank, double rank_min) {
    return ((rank * (rank + 1) / 2) - ((rank_min - 1) * rank_min / 2)) / (rank - rank_min + 1);
}

struct Fenwick {
    std::vector<int64_t> t;
    explicit Fenwick(size_t n) : t(n + 1, 0) {}
    void add(size_t i, int64_t d) {
        for (++i; i < t.size(); i += i & (~i + 1)) t[i] += d;
    }
    int64_t prefix(size_t i) const {  // count of entries with index < i
        int64_t r = 0;
        for (; i > 0; i -= i & (~i + 1)) r += t[i];
        return r;
    }
};

// std::sort's order of `a` (no NaN in it), sorted in runs that are then merged pairwise so
// that `poll` is asked between steps. False, `a` left unsorted, when it said stop.
bool sort_polled(std::vector<double> &a, Poll &poll) {
    const size_t n = a.size(), log_run = 16, run = size_t(1) << log_run;
    for (size_t lo = 0; lo < n; lo += run) {
        const size_t hi = std::min(n, lo + run);
        // log2(run) comparisons a value
        if (poll.stop(static_cast<int64_t>((hi - lo) * log_run) * kScatteredRead)) return false;
        std::sort(a.begin() + lo, a.begin() + hi);
    }
    for (size_t width = run; width < n; width *= 2) {
        for (size_t lo = 0; lo + width < n; lo += 2 * width) {
            const size_t hi = std::min(n, lo + 2 * width);
            if (poll.stop(static_cast<int64_t>(hi - lo) * kScatteredRead)) return false;  // one comparison a value
            std::inplace_merge(a.begin() + lo, a.begin() + lo + width, a.begin() + hi);
        }
    }
    return true;
}

// Monotonic deque of positions; positions only grow, so a flat array serves.
struct MonoQueue {
    std::unique_ptr<int64_t[]> q;
    int64_t head = 0, tail = 0;
    explicit MonoQueue(int64_t n) : q(scratch<int64_t>(n)) {}
    bool empty() const { return head == tail; }
    int64_t front() const { return q[head]; }
    int64_t back() const { return q[tail - 1]; }
    void push(int64_t k) { q[tail++] = k; }
    void pop_back() { --tail; }
    void pop_front() { ++head; }
};

// Extreme of each complete window with a monotonic deque, as pandas `_roll_min_max`.
// `better(a, b)`: a new value `a` evicts an older `b`.
template <typename Better, typename Emit>
void extreme(const double *v, int64_t n, int64_t w, Better better, Emit emit, Poll &poll) {
    MonoQueue q(n);
    Complete c(v, w);
    blocks_polled(n, 2, poll, [&](int64_t lo, int64_t hi) {  // each row enters the deque once and leaves it once
        for (int64_t k = lo; k < hi; ++k) {
            bool full = c.step(k);
            if (v[k] == v[k]) {
                while (!q.empty() && better(v[k], v[q.back()])) q.pop_back();
                q.push(k);
            }
            while (!q.empty() && q.front() <= k - w) q.pop_front();
            emit(k, full && !q.empty(), q.empty() ? 0 : q.front());
        }
    });
}

// Count of present values in each window (pandas' `roll_sum` over notna with minp 0, the
// count `_get_cov`/`_get_corr` in pandas/core/window/rolling.py use).
void window_counts(const double *v, int64_t n, int64_t w, double *out, Poll &poll) {
    int64_t c = 0;
    rows_polled(n, 2, poll, [&](int64_t k) {
        if (w == 0) {
            out[k] = 0;
            return;
        }
        if (v[k] == v[k]) ++c;
        if (k - w >= 0 && v[k - w] == v[k - w]) --c;
        out[k] = static_cast<double>(c);
    });
}

}  // namespace

void inf_to_nan(double *v, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (std::isinf(v[i])) v[i] = kNaN;
}

void mask_pair(const double *a, const double *b, int64_t n, double *x, double *y, Poll &poll, bool a_ints,
               bool b_ints) {
    rows_polled(n, 2, poll, [&](int64_t i) {
        // 0 * -2 is the integer 0, and -0.0 + 0 is +0.0: a float's -0.0 on an integer partner
        // pairs to +0.0.
        const double xi = a[i] + (b_ints ? 0.0 : 0 * b[i]);
        const double yi = b[i] + (a_ints ? 0.0 : 0 * a[i]);
        x[i] = std::isinf(xi) ? kNaN : xi;
        y[i] = std::isinf(yi) ? kNaN : yi;
    });
}

void roll_sum(const double *v, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    drive<SumState>(v, n, w, [&](int64_t k, const SumState &st) { out[k] = st.result(w); }, poll);
}

void roll_mean(const double *v, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    drive<MeanState>(v, n, w, [&](int64_t k, const MeanState &st) { out[k] = st.result(w); }, poll);
}

void roll_var(const double *v, int64_t n, int64_t w_in, bool take_sqrt, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    const int64_t minp = w > 1 ? w : 1;
    drive<VarState>(v, n, w, [&](int64_t k, const VarState &st) {
        double r = st.result(minp, 1);
        if (take_sqrt) r = r < 0 ? 0 : std::sqrt(r);
        out[k] = r;
    }, poll);
}

void roll_max(const double *v, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    extreme(v, n, w, [](double a, double b) { return a >= b; },
            [&](int64_t k, bool ok, int64_t at) { out[k] = ok ? v[at] : kNaN; }, poll);
}

void roll_min(const double *v, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    extreme(v, n, w, [](double a, double b) { return a <= b; },
            [&](int64_t k, bool ok, int64_t at) { out[k] = ok ? v[at] : kNaN; }, poll);
}

void roll_argmax(const double *v, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    // The oldest of equal maxima stays in front.
    extreme(v, n, w, [](double a, double b) { return a > b; }, [&](int64_t k, bool ok, int64_t at) {
        out[k] = ok ? static_cast<double>(at - (k - w + 1)) : kNaN;
    }, poll);
}

void roll_argmin(const double *v, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    extreme(v, n, w, [](double a, double b) { return a < b; }, [&](int64_t k, bool ok, int64_t at) {
        out[k] = ok ? static_cast<double>(at - (k - w + 1)) : kNaN;
    }, poll);
}

void roll_rank(const double *v, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    if (w <= kRankScanMaxWindow) {
        Complete c(v, w);
        rows_polled(n, w + 1, poll, [&](int64_t k) {
            if (!c.step(k)) {
                out[k] = kNaN;
                return;
            }
            const double x = v[k];
            int64_t less = 0, leq = 0;
            for (int64_t j = k - w + 1; j <= k; ++j) {
                less += v[j] < x;
                leq += v[j] <= x;
            }
            out[k] = average_rank(static_cast<double>(leq), static_cast<double>(less + 1));
        });
        return;
    }
    // Values of the stream ranked once; a Fenwick tree counts the window's entries below.
    std::vector<double> keys;
    keys.reserve(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k)
        if (v[k] == v[k]) keys.push_back(v[k]);
    if (!sort_polled(keys, poll)) return;
    keys.erase(std::unique(keys.begin(), keys.end(), [](double a, double b) { return a == b; }),
               keys.end());
    // Every search and tree walk reads about log2(keys) scattered entries.
    int64_t depth = 1;
    while ((size_t(1) << depth) <= keys.size()) ++depth;
    std::vector<uint32_t> idx(static_cast<size_t>(n), 0);
    const bool searched = rows_polled(n, depth * kScatteredRead, poll, [&](int64_t k) {
        if (v[k] == v[k])
            idx[k] = static_cast<uint32_t>(std::lower_bound(keys.begin(), keys.end(), v[k]) - keys.begin());
    });
    if (!searched) return;
    Fenwick f(keys.size());
    Complete c(v, w);
    rows_polled(n, 4 * depth * kScatteredRead, poll, [&](int64_t k) {
        if (v[k] == v[k]) f.add(idx[k], 1);
        if (k - w >= 0 && v[k - w] == v[k - w]) f.add(idx[k - w], -1);
        if (!c.step(k)) {
            out[k] = kNaN;
            return;
        }
        double less = static_cast<double>(f.prefix(idx[k]));
        double leq = static_cast<double>(f.prefix(idx[k] + 1));
        out[k] = average_rank(leq, less + 1);
    });
}

namespace {

// f(first value) for each complete window of w values, oldest first; `empty` for a window of
// no rows, which pandas still hands to the function. Rows x window work: between blocks of
// rows worth kPollUnits values it asks `poll`, and stops when told, the rows from there on
// left unwritten.
template <typename F>
void per_window(const double *v, int64_t n, int64_t w, double empty, F f, double *out, Poll &poll) {
    Complete c(v, w);
    rows_polled(n, w + 1, poll, [&](int64_t k) {  // each row reads w values and its own
        if (w == 0)
            out[k] = empty;
        else
            out[k] = c.step(k) ? f(v + (k - w + 1)) : kNaN;
    });
}

}  // namespace

void roll_prod(const double *v, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    per_window(v, n, w, 1.0, [w](const double *x) {
        double p = 1.0;
        for (int64_t j = 0; j < w; ++j) p *= x[j];
        return p;
    }, out, poll);
}

void roll_weighted_sum(const double *v, int64_t n, int64_t w_in, const double *weights, double *out,
                       Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    // (x * weights).sum() of each window: the products first, then NumPy's reduction with the
    // NaN products as 0 (pandas' nansum). A complete window's values are finite, so only a
    // weight that is not (NaN, or infinite times 0) makes a NaN product: the ordinary weights
    // keep the plain loop.
    bool finite = true;
    for (int64_t j = 0; j < w; ++j) finite &= std::isfinite(weights[j]);
    std::vector<double> prod(static_cast<size_t>(w > 0 && w <= n ? w : 1));
    auto sums = [&](auto skip_nan) {
        per_window(v, n, w, 0.0, [&](const double *x) {
            for (int64_t j = 0; j < w; ++j) {
                const double p = x[j] * weights[j];
                prod[j] = decltype(skip_nan)::value && std::isnan(p) ? 0.0 : p;
            }
            return 0.0 + pairwise_sum(prod.data(), w);
        }, out, poll);
    };
    if (finite)
        sums(std::false_type{});
    else
        sums(std::true_type{});
}

namespace {

// (mean(xy) - mean(x) mean(y)) * c / (c - 1), with c the count of complete pairs.
void cov_numerator(const double *x, const double *y, int64_t n, int64_t w, double *out, Poll &poll) {
    std::unique_ptr<double[]> xy = scratch<double>(n), mx = scratch<double>(n), my = scratch<double>(n),
                              cnt = scratch<double>(n), xpy = scratch<double>(n);
    rows_polled(n, 2, poll, [&](int64_t k) {
        xy[k] = x[k] * y[k];
        xpy[k] = x[k] + y[k];
    });
    roll_mean(xy.get(), n, w, out, poll);
    roll_mean(x, n, w, mx.get(), poll);
    roll_mean(y, n, w, my.get(), poll);
    window_counts(xpy.get(), n, w, cnt.get(), poll);
    rows_polled(n, 4, poll, [&](int64_t k) { out[k] = (out[k] - mx[k] * my[k]) * (cnt[k] / (cnt[k] - 1)); });
}

}  // namespace

void roll_cov(const double *x, const double *y, int64_t n, int64_t w, double *out, Poll &poll) {
    cov_numerator(x, y, n, fit_window(w, n), out, poll);
}

void roll_corr(const double *x, const double *y, int64_t n, int64_t w_in, double *out, Poll &poll) {
    const int64_t w = fit_window(w_in, n);
    cov_numerator(x, y, n, w, out, poll);
    std::unique_ptr<double[]> vx = scratch<double>(n), vy = scratch<double>(n);
    roll_var(x, n, w, false, vx.get(), poll);
    roll_var(y, n, w, false, vy.get(), poll);
    rows_polled(n, 3, poll, [&](int64_t k) { out[k] = out[k] / std::sqrt(vx[k] * vy[k]); });
}

// One group at a time through small buffers that stay in cache. A group's rows are read and
// written back at scattered places when the groups' rows are spread over the table.
void by_group(const Segments &seg, const double *v, int64_t n, const StreamKernel &k, double *out, Poll &poll) {
    const size_t m = static_cast<size_t>(longest(seg));
    std::vector<double> in(m), res(m);
    rows_polled(n, 1, poll, [&](int64_t i) { out[i] = kNaN; });
    for (int64_t g = 0; g < seg.count() && !poll.stopped(); ++g) {
        const int64_t o = seg.offsets[g], len = seg.length(g);
        const int64_t *r = seg.rows.data() + o;
        for (int64_t j = 0; j < len; ++j) in[j] = v[r[j]];
        k(in.data(), len, res.data());
        if (poll.stopped()) break;
        for (int64_t j = 0; j < len; ++j) out[r[j]] = res[j];
        poll.stop(2 * len * kScatteredRead);
    }
}

void by_group(const Segments &seg, const double *x, const double *y, int64_t n, const PairKernel &k,
              double *out, Poll &poll) {
    const size_t m = static_cast<size_t>(longest(seg));
    std::vector<double> ix(m), iy(m), res(m);
    rows_polled(n, 1, poll, [&](int64_t i) { out[i] = kNaN; });
    for (int64_t g = 0; g < seg.count() && !poll.stopped(); ++g) {
        const int64_t o = seg.offsets[g], len = seg.length(g);
        const int64_t *r = seg.rows.data() + o;
        for (int64_t j = 0; j < len; ++j) {
            ix[j] = x[r[j]];
            iy[j] = y[r[j]];
        }
        k(ix.data(), iy.data(), len, res.data());
        if (poll.stopped()) break;
        for (int64_t j = 0; j < len; ++j) out[r[j]] = res[j];
        poll.stop(3 * len * kScatteredRead);
    }
}

// ---- groups streamed in table order ----------------------------------------------------

namespace {

// row(i, g) for each row i of a group g, in table order, in polled blocks of rows worth
// `cost` units each (blocks_polled); a row without a group (code -1) is missing.
template <typename Row>
void group_rows_polled(const int64_t *codes, int64_t n, int64_t cost, Poll &poll, double *out, Row row) {
    blocks_polled(n, cost, poll, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            const int64_t g = codes[i];
            if (g < 0)
                out[i] = kNaN;
            else
                row(i, g);
        }
    });
}

// The incremental states above, one per group, fed row by row: the value leaving a group's
// window is the one its ring holds at the slot the new value takes.
// A ring's slot is read only once written: the rings are scratch. Each row reads its group's
// state at a scattered place when the groups' rows are spread over the table.
template <typename State, typename Result>
void stream_groups(const int64_t *codes, int64_t ngroups, const double *v, int64_t n, int64_t w,
                   Result result, double *out, Poll &poll) {
    std::vector<State> st(static_cast<size_t>(ngroups));
    std::vector<int64_t> seen(static_cast<size_t>(ngroups), 0), at(static_cast<size_t>(ngroups), 0);
    std::unique_ptr<double[]> ring = scratch<double>(ngroups * (w > 0 ? w : 1));
    group_rows_polled(codes, n, kScatteredRead, poll, out, [&](int64_t i, int64_t g) {
        State &s = st[g];
        const int64_t k = seen[g]++;
        const double x = v[i];
        if (w <= 1 || k == 0) {
            // a window that does not overlap the previous one starts afresh
            s = State();
            s.prev = x;
            if (w > 0) s.add(x);
        } else if (k >= w) {
            s.remove(ring[g * w + at[g]]);
            s.add(x);
        } else {
            s.add(x);
        }
        if (w > 0) {
            ring[g * w + at[g]] = x;  // slot k % w
            at[g] = at[g] + 1 == w ? 0 : at[g] + 1;
        }
        out[i] = result(s);
    });
}

// Extreme of a full ring of w present values whose oldest sits at `oldest`. The value is the
// same in any order, so four independent chains share the work; only the sign of a zero
// extreme depends on order, and pandas reports the newest of equal extremes.
template <typename Better>
double window_extreme(const double *r, int64_t w, int64_t oldest, Better better) {
    double m0 = r[0], m1 = r[0], m2 = r[0], m3 = r[0];
    int64_t j = 1;
    for (; j + 4 <= w; j += 4) {
        m0 = better(r[j], m0) ? r[j] : m0;
        m1 = better(r[j + 1], m1) ? r[j + 1] : m1;
        m2 = better(r[j + 2], m2) ? r[j + 2] : m2;
        m3 = better(r[j + 3], m3) ? r[j + 3] : m3;
    }
    for (; j < w; ++j) m0 = better(r[j], m0) ? r[j] : m0;
    m0 = better(m1, m0) ? m1 : m0;
    m2 = better(m3, m2) ? m3 : m2;
    double m = better(m2, m0) ? m2 : m0;
    if (m == 0) {
        for (int64_t t = 1; t <= w; ++t) {
            const double x = r[(oldest - t + w) % w];
            if (x == 0) return x;
        }
    }
    return m;
}

template <typename Better>
void stream_extreme(const int64_t *codes, int64_t ngroups, const double *v, int64_t n, int64_t w,
                    Better better, double *out, Poll &poll) {
    if (w == 0) {
        rows_polled(n, 1, poll, [&](int64_t i) { out[i] = kNaN; });
        return;
    }
    if (w <= kExtremeScanMaxWindow) {
        // The group's last w values scanned, oldest first.
        std::unique_ptr<double[]> ring = scratch<double>(ngroups * w);
        std::vector<int64_t> seen(static_cast<size_t>(ngroups), 0), nan(static_cast<size_t>(ngroups), 0),
            at(static_cast<size_t>(ngroups), 0);
        group_rows_polled(codes, n, kScatteredRead + w, poll, out, [&](int64_t i, int64_t g) {
            double *r = ring.get() + g * w;
            const int64_t k = seen[g]++;
            const double x = v[i];
            double &slot = r[at[g]];
            if (k >= w && slot != slot) --nan[g];
            if (x != x) ++nan[g];
            slot = x;
            at[g] = at[g] + 1 == w ? 0 : at[g] + 1;  // now the oldest value's slot
            if (k < w - 1 || nan[g] != 0) {
                out[i] = kNaN;
                return;
            }
            out[i] = window_extreme(r, w, at[g], better);
        });
        return;
    }
    // Each group's monotonic deque (pandas `_roll_min_max`) lives in its own ring of a
    // power-of-two number of cells. grouped_stat passes only w <= n with ngroups * w within
    // the density rule, so the doubling ends below 2n and the rings stay within twice that rule.
    int64_t cap = 1;
    while (cap < w) cap <<= 1;
    const int64_t mask = cap - 1;
    const int64_t cells = ngroups * cap;
    std::unique_ptr<double[]> ring = scratch<double>(cells), qv = scratch<double>(cells);
    std::unique_ptr<int64_t[]> qk = scratch<int64_t>(cells);
    std::vector<int64_t> seen(static_cast<size_t>(ngroups), 0), nan(static_cast<size_t>(ngroups), 0),
        head(static_cast<size_t>(ngroups), 0), size(static_cast<size_t>(ngroups), 0);
    group_rows_polled(codes, n, kScatteredRead, poll, out, [&](int64_t i, int64_t g) {
        const int64_t k = seen[g]++, base = g * cap;
        const double x = v[i];
        // the last w values, for the count of missing ones in the window
        double &slot = ring[base + (k & mask)];
        if (k >= w) {
            const double old = ring[base + ((k - w) & mask)];
            if (old != old) --nan[g];
        }
        if (x != x) ++nan[g];
        slot = x;
        int64_t &h = head[g], &sz = size[g];
        while (sz > 0 && qk[base + h] <= k - w) {
            h = (h + 1) & mask;
            --sz;
        }
        if (x == x) {
            while (sz > 0 && better(x, qv[base + ((h + sz - 1) & mask)])) --sz;
            qv[base + ((h + sz) & mask)] = x;
            qk[base + ((h + sz) & mask)] = k;
            ++sz;
        }
        out[i] = (k >= w - 1 && nan[g] == 0 && sz > 0) ? qv[base + h] : kNaN;
    });
}

}  // namespace

bool grouped_stat(GroupedStat stat, const int64_t *codes, int64_t ngroups, const double *v, int64_t n,
                  int64_t w, double *out, Poll &poll) {
    if (w < 0) return false;
    if (w > n) {
        // No group's window ever fills (fit_window): every row is NaN, and no ring is sized
        // by a window the rows cannot reach.
        rows_polled(n, 1, poll, [&](int64_t i) { out[i] = kNaN; });
        return true;
    }
    if (grouped_layout(ngroups, w, n) != GroupedLayout::Rings) return false;
    switch (stat) {
        case GroupedStat::Sum:
            stream_groups<SumState>(codes, ngroups, v, n, w, [&](const SumState &s) { return s.result(w); }, out,
                                    poll);
            break;
        case GroupedStat::Mean:
            stream_groups<MeanState>(codes, ngroups, v, n, w, [&](const MeanState &s) { return s.result(w); },
                                     out, poll);
            break;
        case GroupedStat::Std: {
            const int64_t minp = w > 1 ? w : 1;
            stream_groups<VarState>(codes, ngroups, v, n, w,
                                    [&](const VarState &s) {
                                        double r = s.result(minp, 1);
                                        return r < 0 ? 0 : std::sqrt(r);
                                    },
                                    out, poll);
            break;
        }
        case GroupedStat::Max:
            stream_extreme(codes, ngroups, v, n, w, [](double a, double b) { return a >= b; }, out, poll);
            break;
        case GroupedStat::Min:
            stream_extreme(codes, ngroups, v, n, w, [](double a, double b) { return a <= b; }, out, poll);
            break;
    }
    return true;
}

}  // namespace kernels
}  // namespace orbx
