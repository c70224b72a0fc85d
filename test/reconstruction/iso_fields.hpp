#ifndef VEXOLAN_TEST_RECONSTRUCTION_ISO_FIELDS_HPP
#define VEXOLAN_TEST_RECONSTRUCTION_ISO_FIELDS_HPP

// Analytic fields and refinement rules for driving the iso-surface extractor, and checks of the
// surfaces it returns.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/iso_mesh.hpp"

namespace reconstruction_test {

using isoOctree::CellIndex;
using isoOctree::OctreeBounds;

using Field = std::function<float(const Eigen::Vector3f &)>;
using RefineRule = std::function<bool(const CellIndex &, const std::array<float, 8> &)>;

// A traverser over an analytic field that counts the extractor's calls.
class FieldTraverser : public isoOctree::Octree<float>::Traverser {
public:
    FieldTraverser(const OctreeBounds &bounds, Field field, RefineRule refine)
        : bounds_(bounds), field(std::move(field)), refine(std::move(refine)) {}

    const OctreeBounds &bounds() override {
        ++boundsCalls;
        return bounds_;
    }
    bool isRefined(const CellIndex &cell, const std::array<float, 8> &values) override {
        ++refineCalls;
        deepestRefineQuery = std::max(deepestRefineQuery, cell.depth);
        return refine(cell, values);
    }
    float value(float x, float y, float z) override {
        ++valueCalls;
        if (recordPositions) positions.push_back({x, y, z});
        return field(Eigen::Vector3f(x, y, z));
    }

    OctreeBounds bounds_;
    Field field;
    RefineRule refine;
    int boundsCalls = 0;
    int refineCalls = 0;
    long long valueCalls = 0;
    int deepestRefineQuery = -1;
    bool recordPositions = false;
    std::vector<std::array<float, 3>> positions;
};

// The unit cube as world coordinates: normalised and world positions agree.
inline OctreeBounds unitBounds(int maxDepth) {
    OctreeBounds bounds;
    bounds.center = {0.5f, 0.5f, 0.5f};
    bounds.width = 1.0f;
    bounds.maxDepth = maxDepth;
    return bounds;
}

inline Field sphereField(const Eigen::Vector3f &centre, float radius) {
    return [centre, radius](const Eigen::Vector3f &p) { return (p - centre).norm() - radius; };
}

// A ring around the z axis through the centre.
inline Field torusField(const Eigen::Vector3f &centre, float ringRadius, float tubeRadius) {
    return [centre, ringRadius, tubeRadius](const Eigen::Vector3f &p) {
        const Eigen::Vector3f d = p - centre;
        const float ring = std::hypot(d.x(), d.y()) - ringRadius;
        return std::hypot(ring, d.z()) - tubeRadius;
    };
}

// Refines a cell of a signed-distance field when the surface may pass through it (some corner
// is within a cell diagonal of it) and it is shallower than the depth the rule gives it.
inline RefineRule nearSurface(float worldWidth, std::function<int(const CellIndex &)> targetDepth) {
    return [worldWidth, targetDepth](const CellIndex &cell, const std::array<float, 8> &values) {
        const float diagonal = std::sqrt(3.0f) * worldWidth / static_cast<float>(std::int64_t{1} << cell.depth);
        bool near = false;
        for (const float v : values) near = near || std::fabs(v) <= diagonal;
        return near && cell.depth < targetDepth(cell);
    };
}

// Two levels deeper on the half x < 0.5 than on the other, and one more level on a scattered
// third of the cells, so that leaves of different depths meet across faces, edges and corners.
inline std::function<int(const CellIndex &)> unevenDepths(int shallow) {
    return [shallow](const CellIndex &cell) {
        const bool leftHalf = 2 * cell.x + 1 < (std::int64_t{1} << cell.depth);
        const std::uint64_t hash = static_cast<std::uint64_t>(cell.x * 73856093 ^ cell.y * 19349663 ^ cell.z * 83492791 ^
                                                              static_cast<std::int64_t>(cell.depth) * 2654435761u);
        return shallow + (leftHalf ? 2 : 0) + (hash % 3 == 0 ? 1 : 0);
    };
}

// What a closed, consistently oriented surface must satisfy, gathered from a triangle list.
struct SurfaceCheck {
    // Directed edges that do not appear exactly once with their reverse exactly once.
    int unmatchedEdges = 0;
    int degenerateTriangles = 0;
    int usedVertices = 0;
    int edges = 0;
    int faces = 0;
    // Sum of v0 . (v1 x v2) / 6: positive for outward normals.
    double signedVolume = 0.0;

    int eulerCharacteristic() const { return usedVertices - edges + faces; }
};

inline SurfaceCheck checkSurface(const isoOctree::IsoMesh &mesh) {
    SurfaceCheck check;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
    std::set<std::uint64_t> used;
    for (const auto &t : mesh.triangles) {
        if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) ++check.degenerateTriangles;
        for (int k = 0; k < 3; ++k) {
            ++directed[{t[k], t[(k + 1) % 3]}];
            used.insert(t[k]);
        }
        const Eigen::Vector3d a = mesh.vertices[t[0]].cast<double>();
        const Eigen::Vector3d b = mesh.vertices[t[1]].cast<double>();
        const Eigen::Vector3d c = mesh.vertices[t[2]].cast<double>();
        check.signedVolume += a.dot(b.cross(c)) / 6.0;
    }
    for (const auto &[edge, count] : directed) {
        const auto reverse = directed.find({edge.second, edge.first});
        if (count != 1 || reverse == directed.end() || reverse->second != 1) ++check.unmatchedEdges;
    }
    check.usedVertices = static_cast<int>(used.size());
    check.edges = static_cast<int>(directed.size() / 2);
    check.faces = static_cast<int>(mesh.triangles.size());
    return check;
}

} // namespace reconstruction_test

#endif
