/*
 * Answers point and cell queries on a signed-distance octree for an isosurface mesh, and smooths
 * that mesh against it. Smoothing first builds the vertex adjacency, then repeatedly averages each
 * vertex with its neighbours while pulling it back towards the octree's surface estimate. Vertex
 * attributes come from the finest octree level that has colour near the point. A cell or corner
 * lookup that finds nothing warns and returns a fallback value.
 */
#include "reconstruction/mesh_finishing.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "util/error.hpp"
#include "util/parameters.hpp"

namespace reconstruction {
namespace {

float largestAbsDifference(const Eigen::Vector3f &a, const Eigen::Vector3f &b) {
    return (a - b).cwiseAbs().maxCoeff();
}

// Length with the largest component factored out, safe from overflow and underflow.
float stableLength(const Eigen::Vector3f &v) {
    const float largest = v.cwiseAbs().maxCoeff();
    // A zero vector would otherwise be divided by zero. For (3e30, 4e30, 0), whose squares
    // overflow a float, the scaled vector (0.75, 1, 0) has norm 1.25 and the result is 5e30.
    if (!(largest > 0)) return 0;
    return largest * (v / largest).norm();
}

std::uint8_t colorByte(float channel) {
    const float byte = channel * 255;
    return static_cast<std::uint8_t>(byte <= 0 ? 0 : byte >= 255 ? 255 : static_cast<int>(byte));
}

} // namespace

bool isRefinedCell(const SignedDistanceOctree &octree, const isoOctree::CellIndex &cell) {
    // Keys hold coordinates in units of the finest grid, so coarser cells are scaled up: two
    // levels above the finest, x = 3 becomes 12. The depth must not exceed kFinestDepth, or the
    // shift would be negative.
    const int shift = kFinestDepth - cell.depth;
    const OctreeCellKey key{mortonCode(static_cast<std::uint32_t>(cell.x << shift),
                                static_cast<std::uint32_t>(cell.y << shift), static_cast<std::uint32_t>(cell.z << shift)),
        cell.depth};
    if (const OctreeCell *found = octree.findCell(key)) return found->hasChildren != 0;
    util::warn("should not happen");
    return false;
}

float fieldValue(const SignedDistanceOctree &octree, const Eigen::Vector3f &p) {
    const std::uint64_t code = octree.cornerCode(p, kFinestDepth);
    // A negative depth means that the octree has no such corner; otherwise it selects the level
    // whose value is read.
    const int depth = octree.cornerDepth(code);
    if (depth >= 0) return octree.cornerValue(code, depth);
    util::warn("should not happen (vertex not found)");
    return 1.0f;
}

void buildVertexAdjacency(const isoOctree::IsoMesh &mesh, VertexAdjacency &adjacency) {
    // The set removes the duplicates from edges shared by triangles and sorts by first vertex, so
    // each vertex's neighbours end up side by side. Triangle (0, 1, 2) yields neighbours 1, 2, 0,
    // 2, 0, 1 with ranges [0, 2), [2, 4) and [4, 6).
    std::set<std::pair<std::size_t, std::size_t>> edges;
    for (const auto &triangle : mesh.triangles) {
        for (int e = 0; e < 3; ++e) {
            const std::size_t a = triangle[e];
            const std::size_t b = triangle[(e + 1) % 3];
            edges.emplace(a, b);
            edges.emplace(b, a);
        }
    }
    adjacency.neighbours.clear();
    adjacency.ranges.assign(mesh.vertices.size(), {0, 0});
    for (const auto &edge : edges) {
        // An index beyond the vertex list would be the extractor's fault; such edges are dropped.
        if (edge.first >= adjacency.ranges.size()) continue;
        auto &range = adjacency.ranges[edge.first];
        // Equal ends mark a range not yet begun; a vertex in no triangle keeps them.
        if (range.first == range.second) range.first = adjacency.neighbours.size();
        adjacency.neighbours.push_back(edge.second);
        range.second = adjacency.neighbours.size();
    }
}

void smoothMesh(const SignedDistanceOctree &octree, isoOctree::IsoMesh &mesh, VertexAdjacency &adjacency) {
    buildVertexAdjacency(mesh, adjacency);
    // The unsmoothed positions stay as an anchor, which limits the drift and shrinkage that
    // repeated averaging brings.
    const std::vector<Eigen::Vector3f> extracted = mesh.vertices;
    std::vector<Eigen::Vector3f> scratch(mesh.vertices.size());
    for (int it = 0; it < 5; ++it) {
        // The steps shrink from pass to pass: 0.5, 0.25, 0.167, 0.125, 0.1.
        const float step = static_cast<float>(0.5 / (it + 1));
        for (std::size_t j = 0; j < mesh.vertices.size(); ++j) {
            const Eigen::Vector3f &c = mesh.vertices[j];
            const auto range = adjacency.ranges[j];
            if (range.first == range.second) {
                // Copied even though it does not move, since the swap below makes scratch the
                // current positions.
                scratch[j] = c;
                continue;
            }
            const float count = static_cast<float>(range.second - range.first);
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            for (std::size_t k = range.first; k < range.second; ++k) {
                const std::size_t neighbour = adjacency.neighbours[k];
                if (neighbour < mesh.vertices.size()) mean += mesh.vertices[neighbour] / count;
            }
            Eigen::Vector3f p = c + step * (mean - c);
            // The last pass is averaging alone, without the anchor or the surface pull.
            if (it < 4) {
                p = 0.05f * extracted[j] + 0.95f * p;
                Eigen::Vector3f n, q;
                if (octree.estimateSurface(c, n, q)) {
                    const float v = n.dot(p - q);
                    // Half of the offset of p from the plane through q with normal n. Together
                    // with the factor 0.75 below, an uncapped offset of 0.8 moves the vertex back
                    // by 0.3.
                    Eigen::Vector3f D = 0.5f * v * n;
                    // Caps D at twice the distance moved in this pass: after a move of 0.1, D is
                    // at most 0.2 long. If p equals c, the cap is zero and so is the pull.
                    const float limit = 4 * (p - c).squaredNorm();
                    if (D.squaredNorm() > limit) {
                        const float length = stableLength(D);
                        D = D / length * std::sqrt(limit);
                    }
                    p = p - 0.75f * D;
                }
            }
            scratch[j] = p;
        }
        // Each pass reads only the previous positions, so the result does not depend on the vertex
        // order.
        mesh.vertices.swap(scratch);
    }
}

VertexAttributes computeVertexAttributes(const SignedDistanceOctree &octree, const Eigen::Vector3f &p) {
    VertexAttributes attributes;
    Eigen::Vector3f normal, point;
    if (octree.estimateSurface(p, normal, point)) attributes.normal = normal;
    const float minimumHalfCell = octree.parameters().meshVoxelSize;
    const std::vector<ReconstructionSample> &samples = octree.samples();
    const MortonPointIndex &index = octree.index();
    // Runs from fine to coarse and stops at the first level that gives a colour; if none does, the
    // colour and weight keep their defaults.
    for (int i = octree.maxDepth(); i >= 0; --i) {
        const std::uint64_t corner = octree.cornerCode(p, i);
        if (octree.cornerDepth(corner) < i) continue;
        const float cellWidth = octree.cellWidth(i);
        const double halfWidth = static_cast<double>(cellWidth) * 0.5;
        // Cells narrower than twice the voxel size blend their individual samples; wider ones use
        // the colour stored in the cell.
        const bool fine = minimumHalfCell > halfWidth;
        Eigen::Vector3f color = Eigen::Vector3f::Zero();
        float sum = 0;
        octree.forEachCellAroundCorner(corner, i, [&](const OctreeCellKey &key, const OctreeCell &cell) {
            if (fine) {
                for (std::size_t s = cell.sampleFirst; s < cell.sampleLast; ++s) {
                    // The cell's range counts positions in the index order, which must be mapped
                    // to sample numbers.
                    const ReconstructionSample &sample = samples[index.order[s]];
                    // Pure black counts as having no colour and is left out, so it cannot darken
                    // the blend.
                    if (!(sample.color.squaredNorm() > 0)) continue;
                    // Falls linearly from 1 at p to 0 at half a cell width along the largest axis
                    // difference; a quarter of a width gives 0.5. Dividing by `distance` then
                    // favours samples where it is small.
                    float g = 1 - largestAbsDifference(p, sample.position) / static_cast<float>(halfWidth);
                    if (g <= 0) continue;
                    g /= sample.distance;
                    color += sample.color * g;
                    sum += g;
                }
                return;
            }
            const Eigen::Vector3f cellColor(cell.color[0] / 255.0f, cell.color[1] / 255.0f, cell.color[2] / 255.0f);
            if (!(cellColor.squaredNorm() > 0)) return;
            // Here the falloff is measured to the cell centre and reaches zero at a full cell
            // width.
            float g = 1 - largestAbsDifference(p, octree.cellCenter(key)) / cellWidth;
            if (!(g > 0)) return;
            g *= cell.weight;
            color += cellColor * g;
            sum += g;
        });
        if (sum > 0) {
            color /= sum;
            // Full weight up to a cell width of 2.5 voxels, then falling in inverse proportion: 10
            // voxels give 0.25.
            attributes.weight = std::min(1.0f, minimumHalfCell / cellWidth * 2.5f);
            for (int c = 0; c < 3; ++c) attributes.rgb[c] = colorByte(color[c]);
            break;
        }
    }
    return attributes;
}

} // namespace reconstruction
