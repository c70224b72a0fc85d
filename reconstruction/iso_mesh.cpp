/*
 * Turns the surface of a traverser's scalar field into a triangle mesh. extractMesh builds an
 * octree in unit-cube coordinates, has polygons extracted from it, splits them into triangles and
 * finally scales the vertices to world coordinates. Triangles and quads are handled directly,
 * while larger polygons go through a memoized search for the split of least total area. Triangles
 * refer to vertices by index, so scaling the vertices afterwards leaves them valid.
 */
#include "reconstruction/iso_mesh.hpp"

#include <limits>

#include "reconstruction/iso_tables.hpp"

namespace isoOctree {
namespace {

// Twice the area of the triangle, with `base` as the origin of both edge vectors.
float weight(const Eigen::Vector3f &base, const Eigen::Vector3f &a, const Eigen::Vector3f &b) {
    return (a - base).cross(b - base).norm();
}

// Minimal-area triangulation of a polygon of five or more vertices by dynamic programming over
// chains: chain (i, j) is j, j + 1, ..., i (modulo n) closed by the edge from i to j. Entry
// i * n + j of the tables belongs to chain (i, j).
class ChainTriangulator {
public:
    ChainTriangulator(const std::vector<Eigen::Vector3f> &points)
        : points(points), n(static_cast<int>(points.size())), costs(static_cast<std::size_t>(n) * n, -1.0f),
          splits(static_cast<std::size_t>(n) * n, -1) {}

    // Chain (0, 1) runs from 1 round to 0 and so is the whole polygon. The call to cost fills the
    // split table, which must happen before split and writeChain read it.
    void triangulate(std::vector<std::array<int, 3>> &triangles) {
        cost(0, 1);
        const int m = split(0, 1);
        triangles.push_back({0, 1, m});
        writeChain(0, m, triangles);
        writeChain(m, 1, triangles);
    }

private:
    int forward(int from, int steps) const { return (from + steps) % n; }
    // Counts the vertices strictly between j and i: with n = 5, chain (0, 1) has three (2, 3 and
    // 4) and chain (2, 1) has none.
    int innerCount(int i, int j) const { return (i - j + n) % n - 1; }
    std::size_t entry(int i, int j) const { return static_cast<std::size_t>(i) * n + j; }

    // Tries each inner vertex m as the apex over edge (i, j) and adds the least cost of the two
    // shorter chains left on either side. Solving each chain once keeps the work cubic in n
    // instead of exponential.
    float cost(int i, int j) {
        if (innerCount(i, j) <= 0) return 0.0f;
        float &memo = costs[entry(i, j)];
        if (memo >= 0.0f) return memo;
        float best = std::numeric_limits<float>::max();
        int bestSplit = -1;
        for (int m = forward(j, 1); m != i; m = forward(m, 1)) {
            const float total = weight(points[m], points[i], points[j]) + cost(i, m) + cost(m, j);
            // False for NaN and infinite totals, so these do not become a split; on equal totals
            // the earlier vertex stays.
            if (total < best) {
                best = total;
                bestSplit = m;
            }
        }
        costs[entry(i, j)] = best;
        splits[entry(i, j)] = bestSplit;
        return best;
    }

    // Chains whose every total was not finite keep no split; take the first inner vertex then.
    int split(int i, int j) const {
        const int m = splits[entry(i, j)];
        return m >= 0 ? m : forward(j, 1);
    }

    void writeChain(int i, int j, std::vector<std::array<int, 3>> &triangles) const {
        if (innerCount(i, j) <= 0) return;
        const int m = split(i, j);
        triangles.push_back({i, j, m});
        writeChain(i, m, triangles);
        writeChain(m, j, triangles);
    }

    const std::vector<Eigen::Vector3f> &points;
    const int n;
    // -1: not yet known.
    std::vector<float> costs;
    std::vector<int> splits;
};

} // namespace

void triangulatePolygon(const std::vector<Eigen::Vector3f> &points, std::vector<std::array<int, 3>> &triangles) {
    const std::size_t n = points.size();
    if (n < 3) return;
    if (n == 3) {
        triangles.push_back({0, 1, 2});
        return;
    }
    if (n == 4) {
        const float splitA = weight(points[0], points[1], points[2]) + weight(points[2], points[3], points[0]);
        const float splitB = weight(points[0], points[1], points[3]) + weight(points[3], points[1], points[2]);
        // A tie, or a comparison with NaN, falls to the diagonal from 0 to 2.
        if (splitA > splitB) {
            triangles.push_back({0, 1, 3});
            triangles.push_back({3, 1, 2});
        } else {
            triangles.push_back({0, 1, 2});
            triangles.push_back({2, 3, 0});
        }
        return;
    }
    ChainTriangulator(points).triangulate(triangles);
}

void triangulatePolygons(const std::vector<Eigen::Vector3f> &vertices, const std::vector<IsoPolygon> &polygons,
                         std::vector<std::array<std::uint64_t, 3>> &triangles) {
    triangles.clear();
    std::vector<Eigen::Vector3f> points;
    std::vector<std::array<int, 3>> local;
    for (const IsoPolygon &polygon : polygons) {
        points.clear();
        for (const int v : polygon) points.push_back(vertices[static_cast<std::size_t>(v)]);
        local.clear();
        triangulatePolygon(points, local);
        for (const std::array<int, 3> &t : local) {
            // Local positions map back through the polygon: for {7, 9, 4, 12}, local {2, 3, 0}
            // becomes {4, 12, 7}.
            triangles.push_back({static_cast<std::uint64_t>(polygon[t[0]]), static_cast<std::uint64_t>(polygon[t[1]]),
                                 static_cast<std::uint64_t>(polygon[t[2]])});
        }
    }
}

void Octree<float>::extractMesh(Traverser &traverser, IsoMesh &mesh) {
    isoTables();
    std::vector<Eigen::Vector3f> vertices;
    std::vector<IsoPolygon> polygons;
    {
        // The inner scope frees the octree before triangulation begins, which lowers peak memory.
        Octree<float> octree(traverser.bounds().maxDepth);
        octree.buildTree(traverser, octree.root(), NodeIndex{});
        extractPolygons(octree, 0.0f, vertices, polygons);
    }
    triangulatePolygons(vertices, polygons, mesh.triangles);
    mesh.vertices.clear();
    const OctreeBounds &bounds = traverser.bounds();
    mesh.vertices.reserve(vertices.size());
    for (const Eigen::Vector3f &v : vertices) {
        Eigen::Vector3f world;
        for (int axis = 0; axis < 3; ++axis) {
            // A coordinate of 0.5 maps to the centre: width 4 and centre 1 take 0.75 to 0.25 * 4 +
            // 1 = 2.
            world[axis] = static_cast<float>((static_cast<double>(v[axis]) - 0.5) * static_cast<double>(bounds.width) +
                                             static_cast<double>(bounds.center[axis]));
        }
        mesh.vertices.push_back(world);
    }
}

} // namespace isoOctree
