#ifndef VEXOLAN_RECONSTRUCTION_UV_MAPPER_HPP
#define VEXOLAN_RECONSTRUCTION_UV_MAPPER_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace reconstruction {

// One candidate texture source of one mesh face: a key-frame image that sees it, or the face's
// own vertex colours.
struct FaceTextureSource {
    // Key-frame id of the source image; 0 for a flat-colour source (key-frame ids are positive).
    std::int32_t imageId = 0;
    // The face's corners in the source image as (x / width, 1 - y / height): u right, v up.
    std::array<Eigen::Vector2f, 3> uv = {Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero(),
                                         Eigen::Vector2f::Zero()};
    // The corners' vertex colours, R, G, B.
    std::array<std::array<std::uint8_t, 3>, 3> rgb = {};
    // True when the face is painted with the corner colours instead of image content.
    bool flat = false;
    // Blend weight of this source.
    float weight = 0.0f;
};

// Per-face texture sources of one rebuild: stores the proposed sources, turns their scores into
// blend weights that fade each image out over a few rings of vertices at the border of the
// region it covers and favour the image already best nearby, and can drop the images that are
// the best source of the fewest faces.
class UVMapper {
public:
    // Vertex indices of one triangle; face index f is triangle f.
    using Triangle = std::array<std::uint64_t, 3>;

    virtual ~UVMapper();
    // Forgets every source and every image.
    virtual void clear() = 0;
    // Appends a copy of the source to the face's list.
    virtual void addFace(std::uint32_t faceIndex, const FaceTextureSource &source) = 0;
    // Replaces `sources` with the face's list in its current order (empty for an unknown face).
    virtual void getFaces(std::uint32_t faceIndex, std::vector<FaceTextureSource> &sources) const = 0;
    // Weighs every face's sources over the surface's triangles and orders them by weight, highest
    // first; sources left without weight are dropped. Throws std::out_of_range for a face index
    // that names no triangle.
    virtual void computeWeights(const std::vector<Triangle> &triangles) = 0;
    // While more than `maximum` images remain, removes the image that is the best source of the
    // fewest faces, unless that is the image with the smallest or largest id, or id 0. Replaces
    // `removed` with the ids taken out, in removal order.
    virtual void limitImages(int maximum, std::vector<int> &removed) = 0;

    static std::unique_ptr<UVMapper> build();
};

} // namespace reconstruction

#endif
