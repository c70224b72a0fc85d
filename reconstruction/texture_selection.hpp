#ifndef VEXOLAN_RECONSTRUCTION_TEXTURE_SELECTION_HPP
#define VEXOLAN_RECONSTRUCTION_TEXTURE_SELECTION_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_set.h>

#include "reconstruction/uv_mapper.hpp"

namespace isoOctree {
struct IsoMesh;
}
namespace odometry {
struct SlamParameters;
}
namespace vexolan {
class Camera;
namespace mapping {
struct Frame;
struct KeyFrame;
} // namespace mapping
} // namespace vexolan

namespace reconstruction {

class Mesh;

// One texture source of one face of the extracted surface.
struct FaceTextureAssignment {
    std::uint64_t faceIndex = 0;
    FaceTextureSource source;
};

// What texture selection reads of the reconstructed surface: the octree's record of which key
// frames saw which cells, and the finished vertices' normals and colours.
class TextureSurface {
public:
    virtual ~TextureSurface();
    // Depth of the finest cells.
    virtual int maxDepth() const = 0;
    // Width of a cell at the depth, metres.
    virtual float cellWidth(int depth) const = 0;
    // When the nearest corner of the position at the depth belongs to a cell at least that deep,
    // replaces `keyFrameIds` with the key frames whose samples lie in the cells around that corner
    // and gives true; otherwise gives false.
    virtual bool visibleKeyFrames(const Eigen::Vector3f &position, int depth,
                                  absl::flat_hash_set<std::int32_t> &keyFrameIds) const = 0;
    // The surface normal estimate at a vertex, towards the free side.
    virtual Eigen::Vector3f vertexNormal(std::size_t vertex) const = 0;
    // R, G, B.
    virtual std::array<std::uint8_t, 3> vertexColor(std::size_t vertex) const = 0;
};

// Texturing of the mesh from key-frame colour images: keeps the images registered in the texture
// atlas, chooses per face which images see it and where its corners fall in them, weighs the
// choices, gives kept faces atlas texture coordinates and renders them, and releases images that
// are no longer needed. Built only when the mesh is textured.
class TextureSelection {
public:
    virtual ~TextureSelection();

    // Notes the colour image of a key frame (id > 0); the image is stored in the atlas only the
    // first time. A frame without image or camera is ignored.
    virtual void registerImage(std::int32_t keyFrameId, const vexolan::mapping::Frame &rgbFrame) = 0;
    // The world-to-camera transform of a key frame's primary camera.
    virtual void setWorldToCamera(std::int32_t keyFrameId, const Eigen::Matrix4f &worldToCamera) = 0;
    // The camera of the key frame's registered colour image; null when it has none.
    virtual const vexolan::Camera *textureCamera(std::int32_t keyFrameId) const = 0;
    // Whether the camera maps the point, in its own coordinates, into the colour images.
    virtual bool seesPoint(const vexolan::Camera &camera, const Eigen::Vector3f &cameraPoint) const = 0;
    // True when at least one colour image is registered.
    virtual bool hasImages() const = 0;

    // Chooses and weighs the texture sources of every triangle of the surface and starts the
    // rendering pass. The surface's vertices must be the mesh's positions.
    virtual void selectSources(const isoOctree::IsoMesh &surface, const TextureSurface &octree) = 0;
    // The sources of every face with at least one, in face order.
    virtual const std::vector<FaceTextureAssignment> &sources() const = 0;
    // Gives a face that enters the mesh its atlas texture coordinates (appended to the mesh's
    // `uvs`, `faceUvs` and `faceTextureIds`) and renders it. False when the face has no source or
    // no room is left for its flat colours; the face must then stay out of the mesh. Faces come
    // in ascending order.
    virtual bool textureFace(std::uint64_t faceIndex, Mesh &mesh) = 0;
    // Sets the mesh's texture pages to an empty page and a copy of the atlas (texture id 1).
    virtual void finishMesh(Mesh &mesh) const = 0;
    // Keeps at most the image budget of the key frames' images and forgets the images and
    // transforms of key frames that are no longer in the list.
    virtual void releaseUnusedImages(const std::vector<vexolan::mapping::KeyFrame> &keyFrames) = 0;

    static std::unique_ptr<TextureSelection> build(const odometry::SlamParameters &parameters);
};

} // namespace reconstruction

#endif
