/*
 * Receives the stage times of the alignment loop and either ignores or sums them. The loop calls
 * addStat after each stage and finish once at the end of an alignment. Every time goes into two
 * tables, one for the inspector's whole life and one that finish empties. There is no locking, so
 * calls must not overlap.
 */
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "slam/pm/module_makers.hpp"
#include "slam/pm/module_parameters.hpp"

namespace slam::pm {
namespace {

class NullInspector : public Inspector {
public:
    explicit NullInspector(const Parameters &parameters) {
        // Built only for its name check: with no known names, giving a parameter throws. The
        // inherited empty methods do the ignoring.
        const ModuleParameters read("NullInspector", parameters, {});
    }
};

// Sums the stage times; "dumpStats" prints each alignment's times when it
// ends, "dumpPerfOnExit" the totals when the inspector is destroyed, both on
// standard error.
class PerformanceInspector : public Inspector {
public:
    explicit PerformanceInspector(const Parameters &parameters) {
        const ModuleParameters read("PerformanceInspector", parameters, {"dumpPerfOnExit", "dumpStats"});
        dumpOnExit = read.flag("dumpPerfOnExit", false);
        dumpEach = read.flag("dumpStats", false);
    }

    // Runs when the last shared pointer lets go. The division needs no guard, because addStat
    // raises the count of each entry it creates. A stage with 0.2 s over 40 calls prints 200 ms
    // total and 5 ms mean.
    ~PerformanceInspector() override {
        if (!dumpOnExit || totals.empty()) return;
        std::fprintf(stderr, "ICP stage times over %d alignments:\n", alignments);
        for (const auto &entry : totals) {
            std::fprintf(stderr, "  %s: %.3f ms total, %d calls, %.3f ms mean\n", entry.first.c_str(),
                entry.second.seconds * 1e3, entry.second.count, entry.second.seconds * 1e3 / entry.second.count);
        }
    }

    void addStat(const std::string &stage, double seconds) override {
        // A stage seen for the first time starts from a zeroed entry.
        Total &total = totals[stage];
        total.seconds += seconds;
        ++total.count;
        Total &current = alignment[stage];
        current.seconds += seconds;
        ++current.count;
    }

    void finish() override {
        ++alignments;
        if (dumpEach) {
            std::string line = "ICP stage times:";
            char buffer[128];
            // The map is sorted by name, so "checking" is printed before "filtering" although it
            // runs later.
            for (const auto &entry : alignment) {
                std::snprintf(buffer, sizeof(buffer), " %s %.3f ms (%d);", entry.first.c_str(),
                    entry.second.seconds * 1e3, entry.second.count);
                line += buffer;
            }
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        // Cleared even when nothing is printed, so the next alignment starts from zero.
        alignment.clear();
    }

private:
    struct Total {
        double seconds = 0;
        int count = 0;
    };
    bool dumpOnExit = false, dumpEach = false;
    int alignments = 0;
    std::map<std::string, Total> totals, alignment;
};

} // namespace

std::shared_ptr<Inspector> makeNullInspector(const Parameters &parameters) {
    return std::make_shared<NullInspector>(parameters);
}
std::shared_ptr<Inspector> makePerformanceInspector(const Parameters &parameters) {
    return std::make_shared<PerformanceInspector>(parameters);
}

} // namespace slam::pm
