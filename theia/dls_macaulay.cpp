#include "theia/dls_macaulay.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace theia {
namespace {

constexpr int kMaxDegree = 7;
constexpr int kMultiplierDegree = 4;
// Value sources: 20 coefficients of each cubic, then the 4 of the linear form.
constexpr int kLinearFormSource = 60;

// The sparsity pattern and the value that belongs at each non-zero, derived once
// from the construction rule so that a build only copies values.
struct MacaulayLayout {
    std::vector<MonomialExponents> columnMonomials;
    // row + 120 * column of every non-zero, ascending (column-major storage order).
    std::vector<std::int32_t> positions;
    // For each position, the index into (f1, f2, f3, u) of its value.
    std::vector<std::uint8_t> sources;
};

bool isStandard(const MonomialExponents &m) {
    return m[0] <= 2 && m[1] <= 2 && m[2] <= 2;
}

MonomialExponents multiply(const MonomialExponents &a, const MonomialExponents &b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

// All monomials of total degree at most maxDegree, by degree, s1 exponent descending.
std::vector<MonomialExponents> monomialsUpToDegree(int maxDegree) {
    std::vector<MonomialExponents> monomials;
    for (int degree = 0; degree <= maxDegree; ++degree) {
        for (int a = degree; a >= 0; --a) {
            for (int b = degree - a; b >= 0; --b) {
                monomials.push_back({a, b, degree - a - b});
            }
        }
    }
    return monomials;
}

MacaulayLayout buildLayout() {
    MacaulayLayout layout;
    layout.columnMonomials.resize(kStandardMonomialCount);
    for (int a = 0; a <= 2; ++a) {
        for (int b = 0; b <= 2; ++b) {
            for (int c = 0; c <= 2; ++c) layout.columnMonomials[9 * a + 3 * b + c] = {a, b, c};
        }
    }
    for (const MonomialExponents &m : monomialsUpToDegree(kMaxDegree)) {
        if (!isStandard(m)) layout.columnMonomials.push_back(m);
    }

    // Column of each monomial, indexed by a * 64 + b * 8 + c.
    std::vector<int> columnOf(8 * 8 * 8, -1);
    for (int column = 0; column < static_cast<int>(layout.columnMonomials.size()); ++column) {
        const MonomialExponents &m = layout.columnMonomials[column];
        columnOf[m[0] * 64 + m[1] * 8 + m[2]] = column;
    }

    // Each row is (polynomial, multiplier): polynomial 0 to 2 are the cubics, 3 the linear form.
    std::vector<std::pair<int, MonomialExponents>> rows;
    for (int r = 0; r < kStandardMonomialCount; ++r) rows.push_back({3, layout.columnMonomials[r]});
    const std::vector<MonomialExponents> multipliers = monomialsUpToDegree(kMultiplierDegree);
    for (const MonomialExponents &m : multipliers) {
        if (m[1] <= 2 && m[2] <= 2) rows.push_back({0, m});
    }
    for (const MonomialExponents &m : multipliers) {
        if (m[2] <= 2) rows.push_back({1, m});
    }
    for (const MonomialExponents &m : multipliers) rows.push_back({2, m});

    static const std::array<MonomialExponents, 4> linearMonomials = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    std::vector<std::pair<std::int32_t, std::uint8_t>> entries;
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        const int polynomial = rows[row].first;
        const MonomialExponents &multiplier = rows[row].second;
        const bool linear = polynomial == 3;
        const int termCount = linear ? 4 : 20;
        for (int term = 0; term < termCount; ++term) {
            const MonomialExponents &monomial = linear ? linearMonomials[term] : kCubicMonomials[term];
            const MonomialExponents product = multiply(multiplier, monomial);
            const int column = columnOf[product[0] * 64 + product[1] * 8 + product[2]];
            const int source = linear ? kLinearFormSource + term : 20 * polynomial + term;
            entries.push_back({row + kMacaulaySize * column, static_cast<std::uint8_t>(source)});
        }
    }
    std::sort(entries.begin(), entries.end());
    for (const auto &entry : entries) {
        layout.positions.push_back(entry.first);
        layout.sources.push_back(entry.second);
    }
    return layout;
}

const MacaulayLayout &macaulayLayout() {
    static const MacaulayLayout layout = buildLayout();
    return layout;
}

// Builds the table while the program starts, so the first solve does not pay for it.
[[maybe_unused]] const MacaulayLayout &eagerLayout = macaulayLayout();

} // namespace

MonomialExponents MacaulayColumnMonomial(int column) {
    return macaulayLayout().columnMonomials.at(column);
}

Eigen::MatrixXd &BuildMacaulayMatrix(
    Eigen::MatrixXd *macaulay,
    const CubicCoefficients &f1,
    const CubicCoefficients &f2,
    const CubicCoefficients &f3,
    const Eigen::Vector4d &u) {
    std::array<double, 64> values;
    std::copy(f1.data(), f1.data() + 20, values.begin());
    std::copy(f2.data(), f2.data() + 20, values.begin() + 20);
    std::copy(f3.data(), f3.data() + 20, values.begin() + 40);
    std::copy(u.data(), u.data() + 4, values.begin() + kLinearFormSource);

    const MacaulayLayout &layout = macaulayLayout();
    macaulay->setZero(kMacaulaySize, kMacaulaySize);
    double *data = macaulay->data();
    for (std::size_t i = 0; i < layout.positions.size(); ++i) {
        data[layout.positions[i]] = values[layout.sources[i]];
    }
    return *macaulay;
}

} // namespace theia
