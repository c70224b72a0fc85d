/*
 * Turns a cloud of samples into an adaptive distance field that is read at cell corners. build
 * sorts the samples by Morton code, splits crowded cells from the root down, then adds neighbours
 * and siblings to even out the tree. Distances go in afterwards through addSample; cornerValue and
 * estimateSurface combine the cells around a corner. Each build discards the old tables, and with
 * them the distances added so far.
 */
#include "reconstruction/signed_distance_octree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "util/parameters.hpp"

namespace reconstruction {
namespace {

// Spreads the low 21 bits of v to every third bit.
std::uint64_t spreadBits(std::uint32_t v) {
    // Each step moves part of the bits up and masks out the copies, until two zero bits separate
    // neighbours: 3 (binary 11) becomes 9 (binary 1001). Bit 20 must survive, because corners on
    // the far faces use it.
    std::uint64_t x = v & 0x1FFFFFu;
    x = (x | (x << 32)) & 0x001F00000000FFFFull;
    x = (x | (x << 16)) & 0x001F0000FF0000FFull;
    x = (x | (x << 8)) & 0x100F00F00F00F00Full;
    x = (x | (x << 4)) & 0x10C30C30C30C30C3ull;
    x = (x | (x << 2)) & 0x1249249249249249ull;
    return x;
}

std::uint32_t compactBits(std::uint64_t x) {
    // The first mask drops the other two axes, which lets mortonDecode pass a merely shifted code;
    // the rest undoes spreadBits, so 9 gives 3 again.
    x &= 0x1249249249249249ull;
    x = (x | (x >> 2)) & 0x10C30C30C30C30C3ull;
    x = (x | (x >> 4)) & 0x100F00F00F00F00Full;
    x = (x | (x >> 8)) & 0x001F0000FF0000FFull;
    x = (x | (x >> 16)) & 0x001F00000000FFFFull;
    x = (x | (x >> 32)) & 0x1FFFFFull;
    return static_cast<std::uint32_t>(x);
}

// Position along one axis as a fraction 0..1 of the cube.
float cubeFraction(float p, float center, float width) {
    const float u = (p - (center - width / 2)) / width;
    if (u >= 1.0f) return 1.0f;
    // Written as a negation so that NaN also yields 0; converting NaN to an unsigned index would
    // be undefined.
    if (!(u > 0.0f)) return 0.0f;
    return u;
}

std::uint64_t cellCodeAt(const Eigen::Vector3f &p, const Eigen::Vector3f &center, float width, int depth) {
    const float cells = static_cast<float>(1u << depth);
    const std::uint32_t limit = (1u << depth) - 1;
    std::array<std::uint32_t, 3> fine;
    for (int axis = 0; axis < 3; ++axis) {
        const std::uint32_t i = static_cast<std::uint32_t>(cells * cubeFraction(p[axis], center[axis], width));
        // On the far face the index is 2^depth, one past the last cell, so it is pulled back. The
        // shift gives depth-20 units: fraction 0.6 at depth 2 is cell 2, stored as 2 << 18.
        fine[axis] = std::min(i, limit) << (kFinestDepth - depth);
    }
    return mortonCode(fine[0], fine[1], fine[2]);
}

float largestAbsDifference(const Eigen::Vector3f &a, const Eigen::Vector3f &b) {
    return (a - b).cwiseAbs().maxCoeff();
}

} // namespace

std::uint64_t mortonCode(std::uint32_t fx, std::uint32_t fy, std::uint32_t fz) {
    return spreadBits(fx) | (spreadBits(fy) << 1) | (spreadBits(fz) << 2);
}

std::array<std::uint32_t, 3> mortonDecode(std::uint64_t code) {
    return {compactBits(code), compactBits(code >> 1), compactBits(code >> 2)};
}

void MortonPointIndex::computeBounds(const std::vector<ReconstructionSample> &samples, float margin) {
    if (samples.empty()) return;
    Eigen::Vector3f lower = samples[0].position;
    Eigen::Vector3f upper = lower;
    for (const ReconstructionSample &sample : samples) {
        lower = lower.cwiseMin(sample.position);
        upper = upper.cwiseMax(sample.position);
    }
    center = (lower + upper) / 2;
    // Extents 2, 1 and 0.5 give a cube of 2 plus the margin. When all samples coincide the margin
    // alone keeps the width above zero, and cubeFraction divides by it.
    width = (upper - lower).maxCoeff() + margin;
}

void MortonPointIndex::build(const std::vector<ReconstructionSample> &samples, bool recomputeBounds) {
    if (recomputeBounds) computeBounds(samples, 1e-6f);
    order.resize(samples.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::uint64_t> unsorted(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        unsorted[i] = cellCodeAt(samples[i].position, center, width, kFinestDepth);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return unsorted[a] < unsorted[b]; });
    codes.resize(samples.size());
    for (std::size_t i = 0; i < order.size(); ++i) codes[i] = unsorted[order[i]];
}

std::pair<std::size_t, std::size_t> MortonPointIndex::cellRange(std::uint64_t code, int depth) const {
    // Clears the bits in which points of one cell may differ: the low 57 at depth 1, none at depth
    // 20. Masked codes are still in ascending order, so both binary searches work; a cell without
    // samples gives first == last.
    const std::uint64_t mask = depth == 0 ? 0 : ~((std::uint64_t{1} << (60 - 3 * depth)) - 1);
    const std::uint64_t key = code & mask;
    const auto first = std::partition_point(codes.begin(), codes.end(), [&](std::uint64_t c) { return (c & mask) < key; });
    const auto last = std::partition_point(first, codes.end(), [&](std::uint64_t c) { return (c & mask) <= key; });
    return {static_cast<std::size_t>(first - codes.begin()), static_cast<std::size_t>(last - codes.begin())};
}

SignedDistanceOctree::SignedDistanceOctree(const odometry::SlamParameters &parameters) : slamParameters(parameters) {}

void SignedDistanceOctree::build(const std::vector<ReconstructionSample> &samples) {
    // Only the address is kept: the vector must stay alive and unchanged while the octree is in
    // use, since samples() and the cell ranges refer to it.
    sampleList = &samples;
    pointIndex.build(samples, true);
    buildOctree();
}

float SignedDistanceOctree::cellWidth(int depth) const {
    return width / static_cast<float>(1u << depth);
}

bool SignedDistanceOctree::contains(const Eigen::Vector3f &p) const {
    for (int axis = 0; axis < 3; ++axis) {
        const float u = (p[axis] - (center[axis] - width / 2)) / width;
        if (!(u >= 0.0f && u <= 1.0f)) return false;
    }
    return true;
}

std::array<std::uint32_t, 3> SignedDistanceOctree::cellIndices(const Eigen::Vector3f &p, int depth) const {
    const float cells = static_cast<float>(1u << depth);
    const std::uint32_t limit = (1u << depth) - 1;
    std::array<std::uint32_t, 3> indices;
    for (int axis = 0; axis < 3; ++axis) {
        const std::uint32_t i = static_cast<std::uint32_t>(cells * cubeFraction(p[axis], center[axis], width));
        indices[axis] = std::min(i, limit);
    }
    return indices;
}

std::array<std::uint32_t, 3> SignedDistanceOctree::cornerIndices(const Eigen::Vector3f &p, int depth) const {
    const float cells = static_cast<float>(1u << depth);
    std::array<std::uint32_t, 3> indices;
    for (int axis = 0; axis < 3; ++axis) {
        const float scaled = cells * cubeFraction(p[axis], center[axis], width);
        // Rounds to the nearest corner: fraction 0.7 at depth 2 gives 2.8, hence corner 3. Index
        // 2^depth is valid here, as the far face. The sum is in double because in float 0.49999997
        // + 0.5 would round to 1.
        indices[axis] = static_cast<std::uint32_t>(static_cast<double>(scaled) + 0.5);
    }
    return indices;
}

OctreeCellKey SignedDistanceOctree::cellKey(const Eigen::Vector3f &p, int depth) const {
    const std::array<std::uint32_t, 3> i = cellIndices(p, depth);
    const int shift = kFinestDepth - depth;
    // The code is that of the cell's lowest corner, so a cell and its first child have equal
    // codes; only the depth in the key tells them apart.
    return {mortonCode(i[0] << shift, i[1] << shift, i[2] << shift), depth};
}

std::uint64_t SignedDistanceOctree::cornerCode(const Eigen::Vector3f &p, int depth) const {
    const std::array<std::uint32_t, 3> i = cornerIndices(p, depth);
    const int shift = kFinestDepth - depth;
    return mortonCode(i[0] << shift, i[1] << shift, i[2] << shift);
}

Eigen::Vector3f SignedDistanceOctree::cellCenter(const OctreeCellKey &key) const {
    const std::array<std::uint32_t, 3> fine = mortonDecode(key.code);
    const int shift = kFinestDepth - key.depth;
    const float cells = static_cast<float>(1u << key.depth);
    Eigen::Vector3f result;
    for (int axis = 0; axis < 3; ++axis) {
        const float index = static_cast<float>(fine[axis] >> shift);
        result[axis] = center[axis] - width / 2 + width * (index + 0.5f) / cells;
    }
    return result;
}

Eigen::Vector3f SignedDistanceOctree::cornerPosition(std::uint64_t code) const {
    const std::array<std::uint32_t, 3> fine = mortonDecode(code);
    const float cells = static_cast<float>(1u << kFinestDepth);
    Eigen::Vector3f result;
    for (int axis = 0; axis < 3; ++axis) {
        result[axis] = center[axis] - width / 2 + width * static_cast<float>(fine[axis]) / cells;
    }
    return result;
}

const OctreeCell *SignedDistanceOctree::findCell(const OctreeCellKey &key) const {
    const auto it = cellTable.find(key);
    return it == cellTable.end() ? nullptr : &it->second;
}

int SignedDistanceOctree::cornerDepth(std::uint64_t code) const {
    const auto it = cornerTable.find(code);
    return it == cornerTable.end() ? -1 : it->second;
}

void SignedDistanceOctree::buildOctree() {
    cellTable.clear();
    cornerTable.clear();
    center = pointIndex.center;
    width = pointIndex.width;
    depthLimit = 1;
    refineCell({0, 0}, true);
    int deepest = 0;
    std::vector<OctreeCellKey> keys;
    keys.reserve(cellTable.size());
    for (const auto &entry : cellTable) {
        deepest = std::max(deepest, entry.first.depth);
        keys.push_back(entry.first);
    }
    // Taken before balancing, which adds cells only at depths already reached. A lone root still
    // gives 1.
    depthLimit = std::max(1, deepest);
    balanceOctree(std::move(keys));
    octreeBounds.center = {center.x(), center.y(), center.z()};
    octreeBounds.width = width;
    octreeBounds.maxDepth = depthLimit;
}

void SignedDistanceOctree::refineCell(const OctreeCellKey &key, bool recurse) {
    const OctreeCell cell = computeCellStatistics(key);
    // This overwrites the entry, hasChildren included, so balanceOctree calls refineCell just for
    // keys that are absent.
    cellTable[key] = cell;
    if (!recurse || !shouldSplit(key, cell)) return;
    // Inserting children may move the table's entries: look the cell up again each time.
    cellTable[key].hasChildren = 1;
    const int shift = kFinestDepth - key.depth - 1;
    for (std::uint64_t a = 0; a < 8; ++a) {
        // Bits 0, 1 and 2 of a choose the upper half in x, y and z; under the root, child 1 sets
        // code bit 57. shouldSplit refuses depth 20, which keeps the shift from going negative.
        refineCell({key.code | (a << (3 * shift)), key.depth + 1}, true);
    }
}

OctreeCell SignedDistanceOctree::computeCellStatistics(const OctreeCellKey &key) {
    const int d = key.depth;
    const std::pair<std::size_t, std::size_t> range = pointIndex.cellRange(key.code, d);
    const std::array<std::uint32_t, 3> fine = mortonDecode(key.code);
    const std::uint32_t step = 1u << (kFinestDepth - d);
    for (int a = 0; a < 8; ++a) {
        const std::uint64_t corner = mortonCode(
            fine[0] + (a & 1) * step, fine[1] + ((a >> 1) & 1) * step, fine[2] + ((a >> 2) & 1) * step);
        // Cells of several depths share corners; keeping the greatest depth makes the result
        // independent of the order in which cells are made.
        auto inserted = cornerTable.emplace(corner, d);
        if (!inserted.second) inserted.first->second = std::max(inserted.first->second, d);
    }
    OctreeCell cell;
    cell.sampleFirst = range.first;
    cell.sampleLast = range.second;
    cell.meanPosition = cellCenter(key);
    if (range.first == range.second) {
        // An empty cell counts as free space, half a cell from a surface. Its weight stays at the
        // 1e-6 prior, so an observation of weight 1 all but replaces this value.
        cell.value = static_cast<float>(static_cast<double>(cellWidth(d)) * 0.5);
        return cell;
    }
    const std::vector<ReconstructionSample> &list = *sampleList;
    const std::size_t n = range.second - range.first;
    Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
    std::size_t colorCount = 0;
    for (std::size_t i = range.first; i < range.second; ++i) {
        const ReconstructionSample &sample = list[pointIndex.order[i]];
        positionSum += sample.position;
        normalSum += sample.normal;
        // Black stands for no colour, so such samples must not darken the mean.
        if (sample.color.squaredNorm() > 0) {
            ++colorCount;
            colorSum += sample.color;
        }
    }
    // With a minimum of 2, a third sample is needed. Otherwise the cell keeps its centre as mean
    // position, a zero normal and noData, though its colour is still set.
    if (n > slamParameters.meshMinNodeSamples) {
        cell.meanPosition = positionSum / static_cast<float>(n);
        const float length = normalSum.norm();
        cell.normal = length > 0 ? Eigen::Vector3f(normalSum / length) : normalSum;
        cell.noData = 0;
    }
    const Eigen::Vector3f color = colorSum / static_cast<float>(colorCount == 0 ? 1 : colorCount);
    for (int c = 0; c < 3; ++c) {
        const float byte = color[c] * 255;
        cell.color[c] = static_cast<std::uint8_t>(byte <= 0 ? 0 : byte >= 255 ? 255 : static_cast<int>(byte));
    }
    return cell;
}

bool SignedDistanceOctree::shouldSplit(const OctreeCellKey &key, const OctreeCell &cell) const {
    // Half the width is the children's width, which may not fall below the voxel size: with a
    // voxel of 0.05 a cell of 0.16 can split, its children of 0.08 cannot.
    const double halfWidth = static_cast<double>(cellWidth(key.depth)) * 0.5;
    const std::size_t n = cell.sampleCount();
    return slamParameters.meshVoxelSize <= halfWidth && key.depth != kFinestDepth &&
           n > slamParameters.meshMinNodeSamples && n >= slamParameters.meshMaxNodeSamples;
}

// The second pass gives neighbours to the cells that the first one added; the last loop then
// completes the eight children of split cells. Since cells are inserted throughout, the loops run
// over a copy of the keys and not over the table.
void SignedDistanceOctree::balanceOctree(std::vector<OctreeCellKey> keys) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const OctreeCellKey &key : keys) {
            const std::array<std::uint32_t, 3> fine = mortonDecode(key.code);
            const int shift = kFinestDepth - key.depth;
            const std::int64_t cells = std::int64_t{1} << key.depth;
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dz = -1; dz <= 1; ++dz) {
                        if (dx == 0 && dy == 0 && dz == 0) continue;
                        const std::int64_t i = (fine[0] >> shift) + dx;
                        const std::int64_t j = (fine[1] >> shift) + dy;
                        const std::int64_t k = (fine[2] >> shift) + dz;
                        // Below index 0 the unsigned sum wraps to 4294967295, so the comparison
                        // with cells is what rejects that side.
                        if (i < 0 || j < 0 || k < 0 || i >= cells || j >= cells || k >= cells) continue;
                        const OctreeCellKey neighbour{mortonCode(static_cast<std::uint32_t>(i) << shift,
                                                          static_cast<std::uint32_t>(j) << shift,
                                                          static_cast<std::uint32_t>(k) << shift),
                            key.depth};
                        if (cellTable.count(neighbour)) continue;
                        refineCell(neighbour, false);
                        // Give the new cell a chain of split ancestors up to the existing tree.
                        OctreeCellKey current = neighbour;
                        while (current.depth > 0) {
                            const int parentShift = 3 * (kFinestDepth - current.depth + 1);
                            const OctreeCellKey parent{(current.code >> parentShift) << parentShift, current.depth - 1};
                            auto found = cellTable.find(parent);
                            if (found != cellTable.end()) {
                                // An existing cell already has its ancestors, so the chain can end
                                // here.
                                found->second.hasChildren = 1;
                                break;
                            }
                            refineCell(parent, false);
                            cellTable[parent].hasChildren = 1;
                            current = parent;
                        }
                    }
                }
            }
        }
        keys.clear();
        for (const auto &entry : cellTable) keys.push_back(entry.first);
    }
    // The chains above add single cells, so a split cell may lack some children. With all eight
    // present, the deepest cell around a point is a leaf.
    for (const OctreeCellKey &key : keys) {
        if (!cellTable[key].hasChildren) continue;
        const int shift = kFinestDepth - key.depth - 1;
        for (std::uint64_t a = 0; a < 8; ++a) {
            const OctreeCellKey child{key.code | (a << (3 * shift)), key.depth + 1};
            if (!cellTable.count(child)) refineCell(child, false);
        }
    }
}

// Depths without a cell at p are skipped, down to the root at the latest. A point outside the cube
// lands in a border cell, because cellKey clamps.
void SignedDistanceOctree::addSample(const Eigen::Vector3f &p, float signedDistance, float weight) {
    for (int n = depthLimit; n >= 0; --n) {
        const auto it = cellTable.find(cellKey(p, n));
        if (it == cellTable.end()) continue;
        OctreeCell &cell = it->second;
        const float truncation = cellWidth(n) * slamParameters.meshSurfaceSampleExtent;
        // Limits the distance but keeps its sign, then blends it into a running weighted mean.
        // With truncation 0.1, a distance of -0.5 counts as -0.1; at weight 1 it turns a value of
        // 0.2 with weight 1 into 0.05.
        const float magnitude = std::min(truncation, std::abs(signedDistance));
        const float s = signedDistance < 0 ? -magnitude : magnitude;
        cell.value = (s * weight + cell.weight * cell.value) / (cell.weight + weight);
        cell.weight += weight;
        return;
    }
}

// Has to take the same walk as addSample. The prior comes from a default OctreeCell, the weight
// that computeCellStatistics leaves in place.
bool SignedDistanceOctree::observed(const Eigen::Vector3f &p) const {
    for (int n = depthLimit; n >= 0; --n) {
        const auto it = cellTable.find(cellKey(p, n));
        if (it != cellTable.end()) return it->second.weight > OctreeCell().weight;
    }
    return false;
}

float SignedDistanceOctree::cornerValue(std::uint64_t code, int depth) const {
    const Eigen::Vector3f corner = cornerPosition(code);
    double valueSum = 0, weightSum = 0, planeSum = 0, countSum = 0;
    float b = 1.0f;
    int dataCells = 0;
    forEachCellAroundCorner(code, depth, [&](const OctreeCellKey &, const OctreeCell &cell) {
        // A weighted mean: the values are distances and the weights their confidences.
        valueSum += static_cast<double>(cell.value) * cell.weight;
        weightSum += cell.weight;
        b = cellWidth(depth);
        if (cell.noData) return;
        ++dataCells;
        const double count = static_cast<double>(cell.sampleCount());
        // Cell normals point behind the surface, so subtracting makes the camera side positive, as
        // in cell.value.
        planeSum -= static_cast<double>((corner - cell.meanPosition).dot(cell.normal)) * count;
        countSum += count;
    });
    if (dataCells >= 2) return static_cast<float>(planeSum / countSum);
    if (weightSum > 0) return static_cast<float>(valueSum / weightSum);
    return static_cast<float>(static_cast<double>(b) * 0.5);
}

bool SignedDistanceOctree::estimateSurface(
    const Eigen::Vector3f &p, Eigen::Vector3f &normal, Eigen::Vector3f &point) const {
    float sum = 0;
    for (int i = depthLimit; i >= 0; --i) {
        const std::uint64_t corner = cornerCode(p, i);
        if (cornerDepth(corner) < i) continue;
        normal.setZero();
        point.setZero();
        sum = 0;
        const float size = cellWidth(i);
        forEachCellAroundCorner(corner, i, [&](const OctreeCellKey &key, const OctreeCell &cell) {
            if (cell.noData) return;
            // The weight falls from 1 at the cell centre to 0 one cell width away along the worst
            // axis, then scales with the samples: a quarter cell off with 12 samples gives 0.75 *
            // 12 = 9.
            float g = 1 - largestAbsDifference(p, cellCenter(key)) / size;
            if (g <= 0) return;
            g *= static_cast<float>(cell.sampleCount());
            normal -= cell.normal * g;
            point += cell.meanPosition * g;
            sum += g;
        });
        // Coarser depths are tried only while no cell has contributed, so fine detail is not
        // blended with coarse.
        if (sum > 0) break;
    }
    if (!(sum > 0)) {
        normal.setZero();
        point.setZero();
        return false;
    }
    point /= sum;
    const float length = normal.norm();
    // Cancelled normals leave a zero vector and the result is still true, so callers have to allow
    // for a zero normal.
    if (length > 0) normal /= length;
    return true;
}

} // namespace reconstruction
