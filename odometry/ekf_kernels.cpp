#include "odometry/ekf_kernels.hpp"

#include "util/error.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEXOLAN_WIDE_KERNELS 1
#define VEXOLAN_WIDE __attribute__((target("avx2,fma")))
#else
#define VEXOLAN_WIDE_KERNELS 0
#endif

namespace odometry {

namespace {

using Index = Eigen::Index;

// Copies the lower triangle into the upper one in square tiles, so that the
// strided writes of a tile stay in the first-level cache.
void mirrorLowerTriangle(Eigen::Ref<Eigen::MatrixXd> P) {
    constexpr Index TILE = 32;
    const Index n = P.rows();
    for (Index jb = 0; jb < n; jb += TILE) {
        const Index jEnd = std::min(n, jb + TILE);
        for (Index ib = jb; ib < n; ib += TILE) {
            const Index iEnd = std::min(n, ib + TILE);
            for (Index j = jb; j < jEnd; ++j)
                for (Index i = std::max(ib, j + 1); i < iEnd; ++i) P(j, i) = P(i, j);
        }
    }
}

#if VEXOLAN_WIDE_KERNELS

// The wide kernels work on tiles of up to 8 rows (two vectors of four lanes) and NC
// columns, the accumulators held in registers. A tile with fewer rows than 8 reads and
// writes through masks, so that nothing outside the matrices is touched.
struct RowMasks {
    __m256i low, high;
};

VEXOLAN_WIDE RowMasks rowMasks(Index rows) {
    const __m256i count = _mm256_set1_epi64x(static_cast<long long>(rows));
    return {_mm256_cmpgt_epi64(count, _mm256_setr_epi64x(0, 1, 2, 3)),
        _mm256_cmpgt_epi64(count, _mm256_setr_epi64x(4, 5, 6, 7))};
}

template <bool Masked>
VEXOLAN_WIDE inline __m256d loadLow(const double *p, const RowMasks &masks) {
    if (Masked) return _mm256_maskload_pd(p, masks.low);
    return _mm256_loadu_pd(p);
}

template <bool Masked>
VEXOLAN_WIDE inline __m256d loadHigh(const double *p, const RowMasks &masks) {
    if (Masked) return _mm256_maskload_pd(p + 4, masks.high);
    return _mm256_loadu_pd(p + 4);
}

template <bool Masked>
VEXOLAN_WIDE inline void store(double *p, __m256d low, __m256d high, const RowMasks &masks) {
    if (Masked) {
        _mm256_maskstore_pd(p, masks.low, low);
        _mm256_maskstore_pd(p + 4, masks.high, high);
    } else {
        _mm256_storeu_pd(p, low);
        _mm256_storeu_pd(p + 4, high);
    }
}

// C(r, c) -= sum over p < depth of A(r, p) B(c, p), for the tile's rows r and its NC
// columns c; every matrix column-major with its own leading dimension. With Solve,
// column c is then finished as the solve of a unit lower triangular system whose
// entries below the diagonal are D(c2, c) = B(c2, depth + c), i.e. B continues
// with the diagonal block of L.
// out(:, r) = (v[0](r), v[1](r), v[2](r), v[3](r)) for the four lanes r.
template <int NC>
VEXOLAN_WIDE inline void storeTransposed(double *out, Index ldo, const __m256d (&v)[NC]) {
    if constexpr (NC == 4) {
        const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
        const __m256d t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
        _mm256_storeu_pd(out, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(out + ldo, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(out + 2 * ldo, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(out + 3 * ldo, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
}

// With a mirror (a full tile of the downdate, strictly below the diagonal), the
// tile is also stored transposed there, with C's leading dimension.
template <int NC, bool Masked, bool Solve>
VEXOLAN_WIDE inline void wideTile(double *C, Index ldc, const double *A, Index lda, const double *B, Index ldb,
    Index depth, const RowMasks &masks, double *mirror = nullptr) {
    __m256d low[NC], high[NC];
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
        low[c] = loadLow<Masked>(C + c * ldc, masks);
        high[c] = loadHigh<Masked>(C + c * ldc, masks);
    }
    for (Index p = 0; p < depth; ++p) {
        const __m256d a0 = loadLow<Masked>(A + p * lda, masks);
        const __m256d a1 = loadHigh<Masked>(A + p * lda, masks);
        const double *b = B + p * ldb;
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) {
            const __m256d bc = _mm256_broadcast_sd(b + c);
            low[c] = _mm256_fnmadd_pd(a0, bc, low[c]);
            high[c] = _mm256_fnmadd_pd(a1, bc, high[c]);
        }
    }
    if (Solve) {
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) {
            const double *d = B + (depth + c) * ldb;
#pragma GCC unroll 4
            for (int c2 = c + 1; c2 < NC; ++c2) {
                const __m256d dc = _mm256_broadcast_sd(d + c2);
                low[c2] = _mm256_fnmadd_pd(low[c], dc, low[c2]);
                high[c2] = _mm256_fnmadd_pd(high[c], dc, high[c2]);
            }
        }
    }
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) store<Masked>(C + c * ldc, low[c], high[c], masks);
    if (!Solve && !Masked && NC == 4 && mirror) {
        // The transposed tile, rows of C as columns of the mirror: two 4 x 4 transposes.
        storeTransposed(mirror, ldc, low);
        storeTransposed(mirror + 4 * ldc, ldc, high);
    }
}

template <int NC, bool Solve>
VEXOLAN_WIDE void wideTileRows(double *C, Index ldc, const double *A, Index lda, const double *B, Index ldb,
    Index depth, Index rows, double *mirror) {
    if (rows == 8) wideTile<NC, false, Solve>(C, ldc, A, lda, B, ldb, depth, rowMasks(8), mirror);
    else wideTile<NC, true, Solve>(C, ldc, A, lda, B, ldb, depth, rowMasks(rows));
}

template <bool Solve>
VEXOLAN_WIDE void wideTileAnyColumns(int columns, double *C, Index ldc, const double *A, Index lda, const double *B,
    Index ldb, Index depth, Index rows, double *mirror = nullptr) {
    switch (columns) {
    case 4: wideTileRows<4, Solve>(C, ldc, A, lda, B, ldb, depth, rows, mirror); break;
    case 3: wideTileRows<3, Solve>(C, ldc, A, lda, B, ldb, depth, rows, nullptr); break;
    case 2: wideTileRows<2, Solve>(C, ldc, A, lda, B, ldb, depth, rows, nullptr); break;
    default: wideTileRows<1, Solve>(C, ldc, A, lda, B, ldb, depth, rows, nullptr); break;
    }
}

VEXOLAN_WIDE void wideRankDowndate(double *P, Index ldp, const double *A, Index lda, Index n, Index m) {
    // Row panels outermost, so that the panel of A a tile reads stays in the first-level
    // cache for every column block left of the diagonal.
    for (Index i0 = 0; i0 < n; i0 += 8) {
        const Index rows = std::min<Index>(8, n - i0);
        for (Index j0 = 0; j0 < i0 + rows; j0 += 4) {
            const Index columns = std::min<Index>(4, n - j0);
            // Tiles strictly below the diagonal mirror themselves from their registers.
            const bool belowDiagonal = rows == 8 && columns == 4 && j0 + 4 <= i0;
            wideTileAnyColumns<false>(static_cast<int>(columns), P + i0 + j0 * ldp, ldp, A + i0, lda, A + j0, lda,
                m, rows, belowDiagonal ? P + j0 + i0 * ldp : nullptr);
        }
        // The other tiles of the panel, last in it, once all of them are done: a tile
        // across the diagonal also writes entries above it, which only the mirror may set.
        // (i0 is a multiple of 8, so every full tile left of column i0 mirrored itself.)
        for (Index j = rows == 8 ? i0 : 0; j < i0 + rows; ++j)
            for (Index i = std::max(i0, j + 1); i < i0 + rows; ++i) P[j + i * ldp] = P[i + j * ldp];
    }
}

VEXOLAN_WIDE void wideSolve(const double *L, Index ldl, double *X, Index ldx, Index n, Index m) {
    // Each row of X is solved on its own, so a panel of rows goes through every column
    // while it is in the first-level cache.
    for (Index i0 = 0; i0 < n; i0 += 8) {
        const Index rows = std::min<Index>(8, n - i0);
        for (Index k0 = 0; k0 < m; k0 += 4) {
            const int columns = static_cast<int>(std::min<Index>(4, m - k0));
            // X(:, k0 + c) -= sum over p < k0 of X(:, p) L(k0 + c, p), then the diagonal block.
            wideTileAnyColumns<true>(columns, X + i0 + k0 * ldx, ldx, X + i0, ldx, L + k0, ldl, k0, rows);
        }
    }
}

bool detectWideKernels() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#endif

bool useWide(KernelPath path) {
    if (path == KernelPath::Portable) return false;
    if (path == KernelPath::Wide) {
        if (!wideKernelsSupported()) util::fatal("the wide covariance kernels are not supported on this processor");
        return true;
    }
    return wideKernelsSupported();
}

} // namespace

bool wideKernelsSupported() {
#if VEXOLAN_WIDE_KERNELS
    static const bool supported = detectWideKernels();
    return supported;
#else
    return false;
#endif
}

void symmetricRankDowndate(Eigen::Ref<Eigen::MatrixXd> P, const Eigen::Ref<const Eigen::MatrixXd> &A, KernelPath path) {
    const Index n = P.rows(), m = A.cols();
    // Without columns in A the upper triangle still becomes the lower one's mirror.
    if (m == 0 || n == 0) {
        mirrorLowerTriangle(P);
        return;
    }
#if VEXOLAN_WIDE_KERNELS
    if (useWide(path)) {
        wideRankDowndate(P.data(), P.outerStride(), A.data(), A.outerStride(), n, m);
        return;
    }
#else
    useWide(path);
#endif
    P.selfadjointView<Eigen::Lower>().rankUpdate(A, -1.0);
    mirrorLowerTriangle(P);
}

void solveUnitLowerTransposedOnTheRight(
    const Eigen::Ref<const Eigen::MatrixXd> &L, Eigen::Ref<Eigen::MatrixXd> X, KernelPath path) {
    const Index n = X.rows(), m = X.cols();
    if (m == 0 || n == 0) return;
#if VEXOLAN_WIDE_KERNELS
    if (useWide(path)) {
        wideSolve(L.data(), L.outerStride(), X.data(), X.outerStride(), n, m);
        return;
    }
#else
    useWide(path);
#endif
    // X L^-T = (L^-1 X^T)^T.
    L.triangularView<Eigen::UnitLower>().transpose().solveInPlace<Eigen::OnTheRight>(X);
}

} // namespace odometry
