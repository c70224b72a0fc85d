#ifndef VEXOLAN_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define VEXOLAN_RECONSTRUCTION_TEXTURE_RENDERER_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "reconstruction/uv_mapper.hpp"

namespace odometry {
struct SlamParameters;
}
namespace vexolan {
class Bitmap;
}

namespace reconstruction {

// The single texture page of a textured mesh: the key-frame images sit in the tiles of a
// fixed-size atlas, and each face is blended from its weighted sources into its triangle inside
// the tile of its chosen image, on a copy of the stored images. Faces painted with vertex colours
// get a 2 x 2 pixel block in a tile that holds no image. Texture coordinates are (u, v), u right
// and v up, 0..1 over an image or over the atlas.
class TextureRenderer {
public:
    using AtlasTriangle = std::array<Eigen::Vector2f, 3>;

    virtual ~TextureRenderer();
    // Stores the image (grey, RGB, RGBA, BGR or BGRA) in a free tile, growing the atlas when
    // every tile is taken; the first image fixes the tile size. An image whose larger side
    // reaches the maximum texture size is fatal when it creates the atlas.
    virtual void addImage(std::int32_t imageId, const vexolan::Bitmap &image) = 0;
    // Releases the image's tile for reuse; an unknown id is ignored.
    virtual void removeImage(std::int32_t imageId) = 0;
    // The atlas point of a point of the image; id 0 gives (0, 0). Throws std::out_of_range for an
    // image that is not stored.
    virtual Eigen::Vector2f toAtlasUv(std::int32_t imageId, const Eigen::Vector2f &imageUv) const = 0;
    // Starts a rendering pass on a fresh copy of the stored images.
    virtual void beginRendering() = 0;
    // Grows the atlas until `count` flat-colour blocks fit in the tiles without images, as long as
    // a tile keeps at least 2 pixels a side.
    virtual void reserveFlatFaces(int count) = 0;
    // Blends the sources of a face (image or flat, weighted) into the triangle of `target`'s first
    // image; only the target's image id and corners are read.
    virtual void renderTriangle(const FaceTextureSource &target, const std::vector<FaceTextureSource> &sources) = 0;
    // Paints the face's corner colours into the next free 2 x 2 block and gives the atlas points
    // of its corners; nothing when no block is left (the face then stays untextured).
    virtual std::optional<AtlasTriangle> placeFlatFace(const FaceTextureSource &source) = 0;
    // 8-bit B, G, R; empty before the first image.
    virtual const cv::Mat &getAtlas() const = 0;

    static std::unique_ptr<TextureRenderer> build(const odometry::SlamParameters &parameters);
};

} // namespace reconstruction

#endif
