/*
 * Turns the raw scores of each face's image sources into blend weights that change gradually over
 * the mesh. Sources are added per face, then computeWeights derives vertex adjacency and an
 * image-to-faces index and scales the weights twice: down towards the border of each image's
 * region, and down with distance from the faces the image already wins. Both passes spread levels
 * ring by ring from a frontier of vertices, using scratch members that are refilled for each
 * image. getFaces and limitImages then read the sorted lists, so computeWeights has to run before
 * them for the ranking to hold.
 */
#include "reconstruction/uv_mapper.hpp"

#include <algorithm>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "util/checked_access.hpp"

namespace reconstruction {
namespace {

using VertexSet = absl::flat_hash_set<std::uint32_t>;

// Rings of vertices over which an image fades in from the border of its region.
constexpr int BORDER_RINGS = 5;
// Rings over which an image fades out around the faces it is the best source of.
constexpr int BEST_SOURCE_RINGS = 2;

// The sort is stable, so sources of equal weight stay in the order they were added and the winner
// does not vary.
void sortByWeight(std::vector<FaceTextureSource> &sources) {
    std::stable_sort(sources.begin(), sources.end(),
                     [](const FaceTextureSource &a, const FaceTextureSource &b) { return a.weight > b.weight; });
}

class UVMapperImpl : public UVMapper {
public:
    void clear() override {
        sourcesByFace.clear();
        facesByImage.clear();
    }

    void addFace(std::uint32_t faceIndex, const FaceTextureSource &source) override {
        sourcesByFace[faceIndex].push_back(source);
    }

    void getFaces(std::uint32_t faceIndex, std::vector<FaceTextureSource> &sources) const override {
        sources.clear();
        const auto it = sourcesByFace.find(faceIndex);
        if (it != sourcesByFace.end()) sources = it->second;
    }

    void computeWeights(const std::vector<Triangle> &triangles) override {
        facesByImage.clear();
        vertexNeighbours.clear();
        for (const Triangle &triangle : triangles) {
            for (int i = 0; i < 3; ++i) {
                // The inner loop also enters the vertex as its own neighbour. This is harmless: it
                // is never outside its own region, and advanceFrontier skips vertices of the
                // current frontier.
                VertexSet &neighbours = vertexNeighbours[static_cast<std::uint32_t>(triangle[i])];
                for (int j = 0; j < 3; ++j) neighbours.insert(static_cast<std::uint32_t>(triangle[j]));
            }
        }
        // Builds the reverse index, from image to the faces it is a source of, which both passes
        // and limitImages go through.
        for (const auto &entry : sourcesByFace) {
            for (const FaceTextureSource &source : entry.second) facesByImage[source.imageId].insert(entry.first);
        }

        // Fade each image in from the border of the region it covers.
        for (const auto &image : facesByImage) {
            collectRegion(triangles, image.second);
            frontier.clear();
            for (const std::uint32_t v : regionVertices) {
                const VertexSet &neighbours = neighboursOf(v);
                // A vertex is on the border when a neighbour belongs to no face of this image. The
                // open edge of the mesh itself does not count, so an image that covers a whole
                // connected piece keeps full weight there.
                const bool border = std::any_of(neighbours.begin(), neighbours.end(),
                                                [this](std::uint32_t n) { return !regionVertices.contains(n); });
                if (border) frontier.insert(v);
            }
            vertexLevels.clear();
            for (int ring = 0; ring < BORDER_RINGS && !frontier.empty(); ++ring) {
                // The rings get 0, 0.2, 0.4, 0.6 and 0.8 from the border inwards.
                advanceFrontier(static_cast<float>(ring) / BORDER_RINGS);
            }
            // try_emplace leaves the ring levels alone and gives 1 only to vertices the rings did
            // not reach.
            for (const std::uint32_t v : regionVertices) vertexLevels.try_emplace(v, 1.0f);
            scaleWeights(triangles, image.first, image.second);
        }
        // The next pass takes front() as the best source, so the lists must be in order first.
        for (auto &entry : sourcesByFace) sortByWeight(entry.second);

        // Favour each image around the faces it is already the best source of.
        for (const auto &image : facesByImage) {
            frontier.clear();
            for (const std::uint32_t face : image.second) {
                const std::vector<FaceTextureSource> &sources = sourcesByFace.at(face);
                // Scaling in this loop changes weights but not positions, so front() remains the
                // winner of the first pass whichever image is handled first.
                if (sources.empty() || sources.front().imageId != image.first) continue;
                for (const std::uint64_t v : util::at(triangles, face)) frontier.insert(static_cast<std::uint32_t>(v));
            }
            collectRegion(triangles, image.second);
            vertexLevels.clear();
            for (int ring = 0; ring < BEST_SOURCE_RINGS && !frontier.empty(); ++ring) {
                // The corners of won faces get 1 and the next ring 0.5. A face with corner levels
                // 1, 0.5 and 0.5 keeps two thirds of its weight.
                advanceFrontier(1.0f - 0.5f * static_cast<float>(ring));
            }
            // Everything farther out gets 0, so an image that wins no face loses all its sources.
            for (const std::uint32_t v : regionVertices) vertexLevels.try_emplace(v, 0.0f);
            scaleWeights(triangles, image.first, image.second);
        }
        for (auto &entry : sourcesByFace) {
            std::vector<FaceTextureSource> &sources = entry.second;
            // With the lists in descending order the weightless sources gather at the back, where
            // they are popped; the negated test removes NaN as well. A face can end with an empty
            // list.
            sortByWeight(sources);
            while (!sources.empty() && !(sources.back().weight > 0.0f)) sources.pop_back();
        }
    }

    void limitImages(int maximum, std::vector<int> &removed) override {
        removed.clear();
        // Wins are counted afresh in each turn, because taking out an image promotes others to
        // best source. The signed comparison keeps a negative maximum from turning into a huge
        // unsigned number.
        while (static_cast<long>(facesByImage.size()) > static_cast<long>(maximum)) {
            int candidate = 0;
            std::size_t fewest = 0;
            bool found = false;
            for (const auto &image : facesByImage) {
                if (image.first == 0) continue;
                std::size_t bestOf = 0;
                for (const std::uint32_t face : image.second) {
                    const std::vector<FaceTextureSource> &sources = sourcesByFace.at(face);
                    if (!sources.empty() && sources.front().imageId == image.first) ++bestOf;
                }
                // Images are visited by ascending id and only a strictly smaller count replaces
                // the candidate, so ties go to the lowest id.
                if (!found || bestOf < fewest) {
                    candidate = image.first;
                    fewest = bestOf;
                    found = true;
                }
            }
            // The oldest and the newest image are never dropped.
            if (!found || candidate == facesByImage.begin()->first || candidate == facesByImage.rbegin()->first) {
                // Ends the whole search instead of trying the next image, so more than `maximum`
                // can remain. If images 3, 7 and 9 are left and 3 wins the fewest faces, all three
                // stay.
                break;
            }
            // The sources go before the index entry, since the entry lists the faces to clean.
            // Removal keeps the order, so the next best source moves to the front.
            const auto image = facesByImage.find(candidate);
            for (const std::uint32_t face : image->second) {
                std::vector<FaceTextureSource> &sources = sourcesByFace.at(face);
                sources.erase(std::remove_if(sources.begin(), sources.end(),
                                             [candidate](const FaceTextureSource &s) { return s.imageId == candidate; }),
                              sources.end());
            }
            facesByImage.erase(image);
            removed.push_back(candidate);
        }
    }

private:
    // The reference is valid only while the adjacency map is not modified; computeWeights
    // completes the map before the first call.
    const VertexSet &neighboursOf(std::uint32_t vertex) const {
        const auto it = vertexNeighbours.find(vertex);
        if (it == vertexNeighbours.end()) util::throwOutOfRange("invalid unordered_map<K, T> key");
        return it->second;
    }

    // `regionVertices` = the corners of the faces.
    void collectRegion(const std::vector<Triangle> &triangles, const absl::flat_hash_set<std::uint32_t> &faces) {
        regionVertices.clear();
        for (const std::uint32_t face : faces) {
            for (const std::uint64_t v : util::at(triangles, face)) regionVertices.insert(static_cast<std::uint32_t>(v));
        }
    }

    // Gives the frontier the level and moves it one ring inwards, within the region.
    void advanceFrontier(float level) {
        nextFrontier.clear();
        for (const std::uint32_t v : frontier) {
            vertexLevels[v] = level;
            for (const std::uint32_t n : neighboursOf(v)) {
                // Vertices with a level belong to earlier rings. The frontier has to be checked
                // separately, because some of its vertices may not have received their level yet.
                if (!vertexLevels.contains(n) && !frontier.contains(n) && regionVertices.contains(n)) {
                    nextFrontier.insert(n);
                }
            }
        }
        std::swap(frontier, nextFrontier);
    }

    // Multiplies the image's sources of each of its faces by the mean level of the face's corners.
    void scaleWeights(const std::vector<Triangle> &triangles, std::int32_t imageId,
                      const absl::flat_hash_set<std::uint32_t> &faces) {
        for (const std::uint32_t face : faces) {
            float meanLevel = 0.0f;
            for (const std::uint64_t v : util::at(triangles, face)) {
                // Every corner must have a level by now, or at() fails; the try_emplace loops in
                // computeWeights ensure this.
                const float level = vertexLevels.at(static_cast<std::uint32_t>(v));
                meanLevel = static_cast<float>(static_cast<double>(meanLevel) + static_cast<double>(level) / 3.0);
            }
            for (FaceTextureSource &source : sourcesByFace.at(face)) {
                if (source.imageId == imageId) source.weight *= meanLevel;
            }
        }
    }

    absl::flat_hash_map<std::uint32_t, std::vector<FaceTextureSource>> sourcesByFace;
    // Ascending image id; rebuilt by computeWeights.
    std::map<std::int32_t, absl::flat_hash_set<std::uint32_t>> facesByImage;
    // Scratch, kept to reuse its storage.
    absl::flat_hash_map<std::uint32_t, VertexSet> vertexNeighbours;
    VertexSet regionVertices;
    VertexSet frontier;
    VertexSet nextFrontier;
    absl::flat_hash_map<std::uint32_t, float> vertexLevels;
};

} // namespace

UVMapper::~UVMapper() = default;

std::unique_ptr<UVMapper> UVMapper::build() { return std::make_unique<UVMapperImpl>(); }

} // namespace reconstruction
