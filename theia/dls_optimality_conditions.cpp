#include "theia/dls_optimality_conditions.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace theia {
namespace {

// Dense polynomial of degree at most 4 in (s1, s2, s3), indexed by a * 25 + b * 5 + c.
using Polynomial = std::array<int, 125>;

int polynomialIndex(int a, int b, int c) {
    return a * 25 + b * 5 + c;
}

Polynomial product(const Polynomial &p, const Polynomial &q) {
    Polynomial result{};
    for (int i = 0; i < 125; ++i) {
        if (p[i] == 0) continue;
        for (int j = 0; j < 125; ++j) {
            if (q[j] == 0) continue;
            const int a = i / 25 + j / 25, b = i / 5 % 5 + j / 5 % 5, c = i % 5 + j % 5;
            result[polynomialIndex(a, b, c)] += p[i] * q[j];
        }
    }
    return result;
}

// Entry (row, col) of (1 - s^T s) I - 2 [s]x + 2 s s^T; the entries are quadratics.
Polynomial cayleyEntry(int row, int col) {
    auto unit = [](int k, int power) {
        std::array<int, 3> e{0, 0, 0};
        e[k] += power;
        return e;
    };
    Polynomial p{};
    auto add = [&p](std::array<int, 3> e, int value) { p[polynomialIndex(e[0], e[1], e[2])] += value; };
    if (row == col) {
        add({0, 0, 0}, 1);
        for (int k = 0; k < 3; ++k) add(unit(k, 2), -1);
    }
    std::array<int, 3> outer = unit(row, 1);
    outer[col] += 1;
    add(outer, 2);
    // [s]x has rows (0, -s3, s2), (s3, 0, -s1), (-s2, s1, 0).
    if (row != col) {
        const int k = 3 - row - col;
        const bool positive = (col - row + 3) % 3 == 2;
        add(unit(k, 1), positive ? -2 : 2);
    }
    return p;
}

// One term of an optimality coefficient: weight * cost(row, col) added to coefficient
// `coefficient` (0 to 59 over F1, F2, F3).
struct Term {
    std::uint8_t coefficient;
    std::uint8_t row;
    std::uint8_t col;
    std::int8_t weight;
};

std::vector<Term> buildTerms() {
    std::array<Polynomial, 9> rbar;
    for (int i = 0; i < 9; ++i) rbar[i] = cayleyEntry(i / 3, i % 3);

    std::vector<Term> terms;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 9; ++i) {
            for (int j = 0; j < 9; ++j) {
                const Polynomial quartic = product(rbar[i], rbar[j]);
                for (int m = 0; m < 20; ++m) {
                    std::array<int, 3> e = kCubicMonomials[m];
                    const int power = e[k] + 1;
                    e[k] = power;
                    const int weight = power * quartic[polynomialIndex(e[0], e[1], e[2])];
                    if (weight == 0) continue;
                    terms.push_back({static_cast<std::uint8_t>(20 * k + m), static_cast<std::uint8_t>(i),
                                     static_cast<std::uint8_t>(j), static_cast<std::int8_t>(weight)});
                }
            }
        }
    }
    return terms;
}

// The expansion is done once from the rule; a solve only forms the weighted sums.
const std::vector<Term> &optimalityTerms() {
    static const std::vector<Term> terms = buildTerms();
    return terms;
}

[[maybe_unused]] const std::vector<Term> &eagerTerms = optimalityTerms();

} // namespace

void DlsOptimalityConditions(
    const DlsCostMatrix &cost,
    CubicCoefficients *f1,
    CubicCoefficients *f2,
    CubicCoefficients *f3) {
    std::array<double, 60> coefficients{};
    for (const Term &term : optimalityTerms()) {
        coefficients[term.coefficient] += term.weight * cost(term.row, term.col);
    }
    *f1 = Eigen::Map<const CubicCoefficients>(coefficients.data());
    *f2 = Eigen::Map<const CubicCoefficients>(coefficients.data() + 20);
    *f3 = Eigen::Map<const CubicCoefficients>(coefficients.data() + 40);
}

} // namespace theia
