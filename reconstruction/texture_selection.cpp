/*
 * Chooses which key-frame images colour each triangle of a reconstructed surface and feeds the
 * result to a texture atlas. Images, cameras and transforms are collected per key frame first;
 * selectSources then proposes candidates per face, lets the UV mapper smooth their weights across
 * neighbouring faces and flattens the outcome into one list in ascending face order. textureFace
 * walks that list with a cursor that only moves forward, so it must follow selectSources and get
 * rising face indices. finishMesh copies the atlas into the mesh, and releaseUnusedImages drops
 * images by the mapper's latest ranking.
 */
#include "reconstruction/texture_selection.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include <Eigen/Geometry>

#include "reconstruction/iso_mesh.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "util/parameters.hpp"
#include "vexolan/camera.hpp"
#include "vexolan/mapping.hpp"

namespace reconstruction {
namespace {

// Texture id of the atlas among the mesh's pages; page 0 is left without image.
constexpr std::int32_t ATLAS_PAGE = 1;

// homogeneous() appends w = 1. For a rigid transform w stays 1 and the division changes nothing;
// it matters only when the last row is not (0, 0, 0, 1).
Eigen::Vector3f transformPoint(const Eigen::Matrix4f &transform, const Eigen::Vector3f &point) {
    const Eigen::Vector4f moved = transform * point.homogeneous();
    return moved.head<3>() / moved.w();
}

class TextureSelectionImpl : public TextureSelection {
public:
    // The coarse limit is a multiple of the voxel size: a scale of 4 with voxels of 0.05 m makes
    // cells wider than 0.2 m too coarse.
    explicit TextureSelectionImpl(const odometry::SlamParameters &parameters)
        : blending(parameters.meshTextureFaces), flatFallback(parameters.meshVertexColors),
          coarseCellWidth(parameters.meshMaxColorCellScale * parameters.meshVoxelSize),
          imageBudget(parameters.meshTextureFraction), renderer(TextureRenderer::build(parameters)),
          uvMapper(UVMapper::build()) {}

    void registerImage(std::int32_t keyFrameId, const vexolan::mapping::Frame &rgbFrame) override {
        if (!rgbFrame.image || !rgbFrame.cameraPose.camera) return;
        // The size is taken before the duplicate check, so a key frame that is already registered
        // still updates it although its picture is not stored again.
        imageWidth = rgbFrame.image->getWidth();
        imageHeight = rgbFrame.image->getHeight();
        if (textureCameras.count(keyFrameId) != 0) return;
        renderer->addImage(keyFrameId, *rgbFrame.image);
        textureCameras[keyFrameId] = rgbFrame.cameraPose.camera;
    }

    void setWorldToCamera(std::int32_t keyFrameId, const Eigen::Matrix4f &transform) override {
        worldToCamera[keyFrameId] = transform;
    }

    // The pointer is borrowed from the shared pointer in the map, so callers must not rely on it
    // after releaseUnusedImages has erased the entry.
    const vexolan::Camera *textureCamera(std::int32_t keyFrameId) const override {
        const auto it = textureCameras.find(keyFrameId);
        return it == textureCameras.end() ? nullptr : it->second.get();
    }

    bool seesPoint(const vexolan::Camera &camera, const Eigen::Vector3f &cameraPoint) const override {
        vexolan::PixelCoordinates pixel;
        return toPixel(camera, cameraPoint.cast<double>(), pixel);
    }

    bool hasImages() const override { return !textureCameras.empty(); }

    // Works in two passes, because the final weights of a face depend on the faces around it: all
    // proposals must be in the mapper before computeWeights runs, and only then can the sources be
    // read back.
    void selectSources(const isoOctree::IsoMesh &surface, const TextureSurface &octree) override {
        uvMapper->clear();
        for (std::size_t f = 0; f < surface.triangles.size(); ++f) {
            proposeSources(surface, octree, f);
            for (const FaceTextureSource &source : scratch) uvMapper->addFace(static_cast<std::uint32_t>(f), source);
        }
        uvMapper->computeWeights(surface.triangles);

        assignments.clear();
        int flatFaces = 0;
        for (std::size_t f = 0; f < surface.triangles.size(); ++f) {
            uvMapper->getFaces(static_cast<std::uint32_t>(f), scratch);
            if (scratch.empty()) {
                // Without the fallback the face gets no entry at all, and textureFace later
                // answers false for it.
                if (!flatFallback) continue;
                FaceTextureSource flat;
                for (int k = 0; k < 3; ++k) flat.rgb[k] = octree.vertexColor(surface.triangles[f][k]);
                flat.flat = true;
                flat.weight = 1.0f;
                assignments.push_back({f, flat});
                ++flatFaces;
            } else if (!blending || scratch.front().flat) {
                // The mapper returns sources heaviest first, so the front one is the best. It
                // stands alone here and therefore takes the full weight.
                FaceTextureAssignment first{f, scratch.front()};
                first.source.weight = 1.0f;
                assignments.push_back(first);
                if (first.source.flat) ++flatFaces;
            } else {
                // Scales the weights to sum to 1: 0.6 and 0.2 become 0.75 and 0.25. The lower
                // bound on the divisor avoids dividing by zero.
                float sum = 0.0f;
                for (const FaceTextureSource &source : scratch) sum += source.weight;
                const float divisor = std::max(sum, 1e-10f);
                for (FaceTextureSource &source : scratch) {
                    source.weight /= divisor;
                    assignments.push_back({f, source});
                }
            }
        }
        // Counts every face assigned flat colours, including those that may never enter the mesh,
        // so it is an upper limit on the placements textureFace asks for.
        renderer->reserveFlatFaces(flatFaces);
        renderer->beginRendering();
        cursor = 0;
    }

    const std::vector<FaceTextureAssignment> &sources() const override { return assignments; }

    // Skips entries of faces that were left out of the mesh, then takes the run [first, cursor)
    // belonging to this face. The cursor ends behind the run, so a second call for the same face,
    // or one for an earlier face, finds nothing.
    bool textureFace(std::uint64_t faceIndex, Mesh &mesh) override {
        while (cursor < assignments.size() && assignments[cursor].faceIndex < faceIndex) ++cursor;
        const std::size_t first = cursor;
        while (cursor < assignments.size() && assignments[cursor].faceIndex == faceIndex) ++cursor;
        if (first == cursor) return false;

        const FaceTextureSource &chosen = assignments[first].source;
        TextureRenderer::AtlasTriangle atlasUvs;
        if (chosen.flat) {
            const auto placed = renderer->placeFlatFace(chosen);
            // Leaves before anything is appended, so a refused face does not alter the mesh.
            if (!placed) return false;
            atlasUvs = *placed;
        } else {
            for (int k = 0; k < 3; ++k) atlasUvs[k] = renderer->toAtlasUv(chosen.imageId, chosen.uv[k]);
        }
        // Each face gets three coordinates of its own, shared with no neighbour: if `uvs` holds 9
        // entries, the face refers to 9, 10 and 11. One entry in `faceUvs` and one in
        // `faceTextureIds` are added together to keep both in step.
        const auto uvIndex = static_cast<std::uint32_t>(mesh.uvs.size());
        mesh.uvs.insert(mesh.uvs.end(), atlasUvs.begin(), atlasUvs.end());
        mesh.faceUvs.push_back({uvIndex, uvIndex + 1, uvIndex + 2});
        mesh.faceTextureIds.push_back(ATLAS_PAGE);

        // Flat sources carry image id 0 and were already handled by placeFlatFace, so only image
        // sources are blended.
        if (blending && chosen.imageId != 0) {
            renderSources.clear();
            for (std::size_t i = first; i < cursor; ++i) renderSources.push_back(assignments[i].source);
            renderer->renderTriangle(chosen, renderSources);
        }
        return true;
    }

    // The order of the pages must agree with ATLAS_PAGE. The clone gives the mesh its own pixels,
    // which later rendering cannot change.
    void finishMesh(Mesh &mesh) const override { mesh.textures = {cv::Mat(), renderer->getAtlas().clone()}; }

    void releaseUnusedImages(const std::vector<vexolan::mapping::KeyFrame> &keyFrames) override {
        currentIds.clear();
        for (const vexolan::mapping::KeyFrame &keyFrame : keyFrames) {
            currentIds.insert(static_cast<std::int32_t>(keyFrame.id));
        }
        // The product is truncated: 10 key frames with a budget of 0.25 keep at most 2 images.
        const int maximum = static_cast<int>(static_cast<float>(keyFrames.size()) * imageBudget);
        uvMapper->limitImages(maximum, removedIds);
        removedSet.clear();
        removedSet.insert(removedIds.begin(), removedIds.end());
        // An image goes when its key frame has left the list or the mapper has ranked it out.
        // Erasing its camera also lets registerImage store the picture again later.
        for (auto it = textureCameras.begin(); it != textureCameras.end();) {
            if (currentIds.count(it->first) == 0 || removedSet.contains(it->first)) {
                renderer->removeImage(it->first);
                it = textureCameras.erase(it);
            } else {
                ++it;
            }
        }
        // Transforms follow the key-frame list alone; a key frame that lost its image only to the
        // budget keeps its transform.
        for (auto it = worldToCamera.begin(); it != worldToCamera.end();) {
            it = currentIds.count(it->first) == 0 ? worldToCamera.erase(it) : std::next(it);
        }
    }

private:
    // Accepts pixels from 0 up to but excluding the width and height. Until an image is registered
    // both sizes are -1, so no point passes.
    bool toPixel(const vexolan::Camera &camera, const Eigen::Vector3d &point, vexolan::PixelCoordinates &pixel) const {
        if (!camera.rayToPixel(vexolan::Vector3d{point.x(), point.y(), point.z()}, pixel)) return false;
        return pixel.x >= 0 && pixel.x < static_cast<float>(imageWidth) && pixel.y >= 0 &&
               pixel.y < static_cast<float>(imageHeight);
    }

    // Fills `scratch` with the images that see face f best: from the finest octree level that
    // has candidates towards the coarsest, the first level where some image sees the whole face.
    void proposeSources(const isoOctree::IsoMesh &surface, const TextureSurface &octree, std::size_t f) {
        scratch.clear();
        const auto &triangle = surface.triangles[f];
        const std::array<Eigen::Vector3f, 3> corners = {surface.vertices.at(triangle[0]),
                                                        surface.vertices.at(triangle[1]),
                                                        surface.vertices.at(triangle[2])};
        // The winding of the corners sets the direction. A face without area keeps a zero normal,
        // passes the test below and is then turned down by addCandidate, as its score is 0.
        Eigen::Vector3f normal = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
        const float length = normal.norm();
        if (length > 0.0f) normal /= length;
        const Eigen::Vector3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
        // A face turned against the surface's normal estimate would take colours from its far side.
        if (normal.dot(octree.vertexNormal(triangle[0])) < 0.0f) return;

        for (int depth = octree.maxDepth(); depth >= 0; --depth) {
            if (!octree.visibleKeyFrames(centroid, depth, candidates)) continue;
            // Returning with `scratch` empty is what makes selectSources use the vertex colours.
            // With the fallback off, the search goes on to the coarsest level.
            if (flatFallback && octree.cellWidth(depth) > coarseCellWidth) return;
            // Sorted, so that sources of equal weight keep the same order from run to run.
            sortedCandidates.assign(candidates.begin(), candidates.end());
            std::sort(sortedCandidates.begin(), sortedCandidates.end());
            for (const std::int32_t id : sortedCandidates) addCandidate(id, corners, normal, centroid);
            if (!scratch.empty()) return;
        }
    }

    // Appends the image to `scratch` if its camera faces the front of the triangle and all three
    // corners fall inside the picture; otherwise adds nothing.
    void addCandidate(std::int32_t id, const std::array<Eigen::Vector3f, 3> &corners, const Eigen::Vector3f &normal,
                      const Eigen::Vector3f &centroid) {
        const auto transform = worldToCamera.find(id);
        const vexolan::Camera *camera = textureCamera(id);
        if (transform == worldToCamera.end() || camera == nullptr) return;
        const Eigen::Matrix4f &m = transform->second;
        const Eigen::Vector3f c = transformPoint(m, centroid);
        if (c.z() < 0.0f) return;
        const float distance = c.norm();
        const Eigen::Vector3f ray = c / distance;
        const Eigen::Vector3f cameraNormal = m.topLeftCorner<3, 3>() * normal;
        // The cosine of the viewing angle on the face times that of the ray to the optical axis:
        // faces seen head-on near the image centre score highest.
        const float facing = -cameraNormal.dot(ray) * ray.z();
        // Written as a negation so that NaN is refused too, which arises when the centroid lies
        // exactly at the camera centre and the distance is 0.
        if (!(facing > 0.0f)) return;
        FaceTextureSource source;
        source.imageId = id;
        // Nearer images score higher: a head-on face at the image centre gets 0.5 from distance 1
        // and 0.25 from distance 3.
        source.weight = static_cast<float>(1.0 / (static_cast<double>(distance) + 1.0)) * facing;
        for (int k = 0; k < 3; ++k) {
            vexolan::PixelCoordinates pixel;
            if (!toPixel(*camera, transformPoint(m, corners[k]).cast<double>(), pixel)) return;
            // Pixel rows count downwards while v points up: in a 640 x 480 image, pixel (320, 120)
            // gives (0.5, 0.75).
            source.uv[k] = {pixel.x / static_cast<float>(imageWidth),
                            static_cast<float>(1.0 - static_cast<double>(pixel.y) / imageHeight)};
        }
        scratch.push_back(source);
    }

    const bool blending;
    const bool flatFallback;
    // Candidates found only in cells wider than this give the face its vertex colours instead.
    const float coarseCellWidth;
    const float imageBudget;
    std::unique_ptr<TextureRenderer> renderer;
    std::unique_ptr<UVMapper> uvMapper;
    // Key frames whose colour image is in the atlas, with that image's camera.
    std::map<std::int32_t, std::shared_ptr<const vexolan::Camera>> textureCameras;
    std::map<std::int32_t, Eigen::Matrix4f> worldToCamera;
    // Of the most recent colour image; all texture images are taken to have it.
    int imageWidth = -1;
    int imageHeight = -1;
    // Entries of one face are adjacent and faces ascend; textureFace depends on both.
    std::vector<FaceTextureAssignment> assignments;
    // Position in `assignments` of the next face to texture.
    std::size_t cursor = 0;
    // Scratch, kept to reuse its storage.
    absl::flat_hash_set<std::int32_t> candidates;
    std::vector<std::int32_t> sortedCandidates;
    std::vector<FaceTextureSource> scratch;
    std::vector<FaceTextureSource> renderSources;
    std::vector<int> removedIds;
    absl::flat_hash_set<std::int32_t> removedSet;
    std::set<std::int32_t> currentIds;
};

} // namespace

TextureSurface::~TextureSurface() = default;
TextureSelection::~TextureSelection() = default;

std::unique_ptr<TextureSelection> TextureSelection::build(const odometry::SlamParameters &parameters) {
    return std::make_unique<TextureSelectionImpl>(parameters);
}

} // namespace reconstruction
