/*
 * Formats timers as fixed-width text, one block per timer with its labels sorted. Whether a timer
 * counts frames decides the whole block: with frames, means and quantiles are per frame, otherwise
 * per single value. Each series is sorted before quantile reads it, and seconds become
 * milliseconds only when printed.
 */
#include "replay/timing_table.hpp"

#include <algorithm>
#include <cmath>

#include "util/format.hpp"

namespace {

// Linear interpolation between the closest ranks; the values must be sorted.
double quantile(const std::vector<double> &sorted, double level) {
    // Needs at least one value, since size() - 1 would wrap on an empty list. Four values at level
    // 0.9 give position 2.7: sorted[2] plus 0.7 of the step to sorted[3].
    const double position = level * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    // Clamped so that a single value, or level 1, does not read past the end.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (position - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

std::string milliseconds(double seconds) { return util::format("%.3f", seconds * 1000.0); }

} // namespace

std::string formatTimingTable(const std::vector<const util::TimingStatistics *> &timers) {
    std::string table;
    for (const util::TimingStatistics *timer : timers) {
        if (!timer) continue;
        std::vector<std::string> labels = timer->getLabels();
        if (labels.empty()) continue;
        std::sort(labels.begin(), labels.end());
        const double frames = timer->getFrameCount();
        table += util::format("%s (%s)\n", timer->getName().c_str(),
            frames > 0 ? util::format("ms per frame over %.0f frames", frames).c_str() : "ms per value");
        table += util::format("  %-32s %10s %10s %10s %10s\n", "label", "count", "mean", "median", "p90");
        for (const std::string &label : labels) {
            const double count = timer->getCount(label);
            const double sum = timer->getSum(label);
            // With frames, count plays no part: 0.5 s summed over 100 frames prints 5.000.
            const double mean = frames > 0 ? sum / frames : (count > 0 ? sum / count : 0.0);
            std::vector<double> series = frames > 0 ? timer->getPerFrame(label) : timer->getSamples(label);
            std::string median = "-", p90 = "-";
            if (!series.empty()) {
                std::sort(series.begin(), series.end());
                median = milliseconds(quantile(series, 0.5));
                p90 = milliseconds(quantile(series, 0.9));
            }
            table += util::format("  %-32s %10.0f %10s %10s %10s\n", label.c_str(), count, milliseconds(mean).c_str(),
                median.c_str(), p90.c_str());
        }
    }
    return table;
}
