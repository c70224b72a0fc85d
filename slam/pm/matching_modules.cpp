/*
 * Pairs reading points with reference points and decides which pairs count. The matcher must get
 * the reference through init before it can find anything; its squared distances and ids then feed
 * the outlier filters. Each filter returns one weight per reading point, 0 or 1, which the
 * alignment loop multiplies together, so one 0 is enough to drop a pair. The constructors reject
 * unknown parameter names through ModuleParameters.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "slam/pm/errors.hpp"
#include "slam/pm/kd_tree.hpp"
#include "slam/pm/module_makers.hpp"
#include "slam/pm/module_parameters.hpp"

namespace slam::pm {
namespace {

// The exact nearest reference point within "maxDist".
class KdTreeMatcher : public Matcher {
public:
    explicit KdTreeMatcher(const Parameters &parameters) {
        const ModuleParameters read("KDTreeMatcher", parameters, {"maxDist"});
        const double maxDistance = read.number("maxDist", std::numeric_limits<double>::infinity());
        if (!(maxDistance > 0)) throw InvalidElement("KDTreeMatcher: maxDist must be positive");
        // Squared once here because the tree compares squared distances: a maxDist of 0.5 becomes
        // 0.25, and the infinite default stays infinite.
        maxSquaredDistance = static_cast<float>(maxDistance * maxDistance);
    }

    // Replaces the tree of an earlier reference. The tree copies the positions, so the reference
    // may change afterwards.
    void init(const DataPoints &reference) override { tree = std::make_unique<KdTree>(reference.features); }

    Matches findClosests(const DataPoints &reading) const override {
        const int n = reading.getNbPoints();
        Matches matches{Eigen::VectorXf::Constant(n, std::numeric_limits<float>::infinity()),
            Eigen::VectorXi::Constant(n, -1)};
        // Without init each point stays unmatched, with id -1 and infinite distance.
        if (!tree) return matches;
        for (int i = 0; i < n; ++i) {
            int index = -1;
            float distance = 0;
            if (tree->search(reading.features.col(i).head<3>(), 1, maxSquaredDistance, &index, &distance) == 1) {
                matches.ids[i] = index;
                matches.dists[i] = distance;
            }
        }
        return matches;
    }

private:
    float maxSquaredDistance = 0;
    std::unique_ptr<KdTree> tree;
};

// Weight 1 for the "ratio" share of the matched pairs that lie closest, 0 for the rest.
class TrimmedDistOutlierFilter : public OutlierFilter {
public:
    explicit TrimmedDistOutlierFilter(const Parameters &parameters) {
        const ModuleParameters read("TrimmedDistOutlierFilter", parameters, {"ratio"});
        ratio = read.number("ratio", 0.85);
        if (!(ratio > 0 && ratio <= 1)) throw InvalidElement("TrimmedDistOutlierFilter: ratio must be in (0, 1]");
    }

    // Looks only at the matches; the clouds are not used. Unmatched points keep weight 0 and do
    // not count towards the share.
    OutlierWeights compute(const DataPoints &, const DataPoints &, const Matches &matches) const override {
        OutlierWeights weights = OutlierWeights::Zero(matches.ids.size());
        // Holds indices of reading points, so that after sorting by distance the weights can still
        // be set at the right places.
        std::vector<int> matched;
        for (int i = 0; i < matches.ids.size(); ++i) {
            if (matches.ids[i] >= 0) matched.push_back(i);
        }
        // Ties keep the earlier point, so the choice does not depend on the sort.
        std::stable_sort(matched.begin(), matched.end(),
            [&matches](int a, int b) { return matches.dists[a] < matches.dists[b]; });
        // Rounds up: of 10 matched pairs at ratio 0.85, 8.5 becomes 9. As ratio is above 0, a
        // single matched pair is kept; with no match the weights all stay 0.
        const auto keep = static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(matched.size())));
        for (std::size_t k = 0; k < std::min(keep, matched.size()); ++k) weights[matched[k]] = 1;
        return weights;
    }

private:
    double ratio = 0.85;
};

// Weight 0 for pairs whose normals differ by more than "maxAngle" radians.
class SurfaceNormalOutlierFilter : public OutlierFilter {
public:
    explicit SurfaceNormalOutlierFilter(const Parameters &parameters) {
        const ModuleParameters read("SurfaceNormalOutlierFilter", parameters, {"maxAngle"});
        maxAngle = read.number("maxAngle", 1.57);
    }

    // Needs "normals" in both clouds. The sign of a normal matters: opposite normals are about
    // 3.14 radians apart and exceed the default limit.
    OutlierWeights compute(const DataPoints &reading, const DataPoints &reference,
        const Matches &matches) const override {
        const auto readingNormals = reading.getDescriptorViewByName("normals");
        const auto referenceNormals = reference.getDescriptorViewByName("normals");
        OutlierWeights weights = OutlierWeights::Ones(matches.ids.size());
        for (int i = 0; i < matches.ids.size(); ++i) {
            // An id of -1 is no column of the reference. Such a point keeps weight 1 here, so
            // leaving it out is up to another filter or the minimiser.
            if (matches.ids[i] < 0) continue;
            const Eigen::Vector3d a = readingNormals.col(i).cast<double>();
            const Eigen::Vector3d b = referenceNormals.col(matches.ids[i]).cast<double>();
            // Dividing by both lengths means the normals need not be unit vectors. The clamp
            // catches rounding just past 1 or -1, where acos would give NaN and the angle test
            // would fail.
            const double cosine = std::clamp(a.dot(b) / (a.norm() * b.norm()), -1.0, 1.0);
            // An angle that is not a number (a zero normal) is not past the limit.
            if (std::acos(cosine) > maxAngle) weights[i] = 0;
        }
        return weights;
    }

private:
    double maxAngle = 1.57;
};

} // namespace

// The classes above are local to this source, so these makers are how the registrars reach them.
std::shared_ptr<Matcher> makeKdTreeMatcher(const Parameters &parameters) {
    return std::make_shared<KdTreeMatcher>(parameters);
}
std::shared_ptr<OutlierFilter> makeTrimmedDistOutlierFilter(const Parameters &parameters) {
    return std::make_shared<TrimmedDistOutlierFilter>(parameters);
}
std::shared_ptr<OutlierFilter> makeSurfaceNormalOutlierFilter(const Parameters &parameters) {
    return std::make_shared<SurfaceNormalOutlierFilter>(parameters);
}

} // namespace slam::pm
