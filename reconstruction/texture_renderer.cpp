/*
 * Keeps two pages of equal size, one with the stored images and one on which faces are painted,
 * and takes image sources from the first alone, so painted faces never feed into later ones.
 * Images occupy numbered tiles whose positions are computed on demand, which is why a growth needs
 * no renumbering. Adding images and reserving flat faces must come before beginRendering, because
 * a growth swaps the two pages and only that call copies the stored page over the painted one.
 * After it, renderTriangle and placeFlatFace fill the page that getAtlas returns.
 */
#include "reconstruction/texture_renderer.hpp"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <opencv2/imgproc.hpp>

#include "util/parameters.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "vexolan/bitmap.hpp"

namespace reconstruction {
namespace {

// Side of a flat-colour block in pixels: three corner colours and their mix.
constexpr int FLAT_BLOCK = 2;

// Vertex colours come as R, G, B, while both pages hold B, G, R.
cv::Vec3b toBgr(const std::array<std::uint8_t, 3> &rgb) { return cv::Vec3b(rgb[2], rgb[1], rgb[0]); }

// Scratch matrices and triangles are members reused from face to face, so one renderer can serve
// only one rendering call at a time.
class TextureRendererImpl : public TextureRenderer {
public:
    // Only the size limit is copied, so the parameters need not outlive the renderer.
    explicit TextureRendererImpl(const odometry::SlamParameters &parameters)
        : maxTextureSize(parameters.meshMaxTextureSize) {}

    // Writes to the stored page only; the painted page shows the image after the next
    // beginRendering. An id that is already stored keeps its tile and gets new pixels.
    void addImage(std::int32_t imageId, const vexolan::Bitmap &image) override {
        const cv::Mat source = image.asOpenCV(true);
        int tile;
        const auto known = tileOfImage.find(imageId);
        if (known != tileOfImage.end()) {
            tile = known->second;
        } else if (freeTiles.empty()) {
            // Before the first image both sides are 0, so this test also triggers the creation of
            // the atlas.
            if (usedTiles >= tilesPerSide * tilesPerSide) growAtlas(&source);
            tile = usedTiles++;
        } else {
            tile = freeTiles.back();
            freeTiles.pop_back();
        }
        tileOfImage[imageId] = tile;

        // Three channels are taken to be B, G, R already; the other accepted layouts are converted
        // into scratch first, since the tile has three channels.
        const cv::Mat *bgr = &source;
        switch (source.channels()) {
        case 1:
            cv::cvtColor(source, converted, cv::COLOR_GRAY2BGR);
            bgr = &converted;
            break;
        case 3:
            break;
        case 4:
            cv::cvtColor(source, converted, cv::COLOR_BGRA2BGR);
            bgr = &converted;
            break;
        default:
            util::fatal("invalid channels");
        }
        // Must follow the possible growth above, which halves the tile size and may create the
        // page in the first place.
        const cv::Rect rect = tileRect(tile);
        // A view that shares pixels with the stored page: the copy or resize below matches its
        // size and type and therefore writes straight into the page.
        cv::Mat destination = baseAtlas(rect);
        // Copying an image of another size into the tile would silently write nothing, so such an
        // image is resized like every image after a growth.
        if (bgr->size() == rect.size()) {
            bgr->copyTo(destination);
        } else {
            cv::resize(*bgr, destination, rect.size(), 0.0, 0.0, cv::INTER_LINEAR);
        }
    }

    void removeImage(std::int32_t imageId) override {
        const auto it = tileOfImage.find(imageId);
        if (it == tileOfImage.end()) return;
        // The tile's number stays valid through later growths, so it can wait here for as long as
        // needed. Its old pixels stay on the stored page until another image takes the tile.
        freeTiles.push_back(it->second);
        tileOfImage.erase(it);
    }

    // Rows of tiles count downwards while v points up, hence the flip. With 2 tiles a side, tile
    // (1, 0) and image point (0.5, 0.25), u = (1 + 0.5) / 2 = 0.75 and v = 1 - (0 + 1 - 0.25) / 2
    // = 0.625. The result holds only until the next growth, which changes the number of tiles a
    // side.
    Eigen::Vector2f toAtlasUv(std::int32_t imageId, const Eigen::Vector2f &imageUv) const override {
        if (imageId == 0) return Eigen::Vector2f::Zero();
        const auto it = tileOfImage.find(imageId);
        if (it == tileOfImage.end()) util::throwOutOfRange("invalid unordered_map<K, T> key");
        const cv::Point tile = tileCoordinates(it->second);
        const float side = static_cast<float>(tilesPerSide);
        return {(static_cast<float>(tile.x) + imageUv.x()) / side,
                1.0f - (static_cast<float>(tile.y) + 1.0f - imageUv.y()) / side};
    }

    // Restarts the flat blocks from the first tile without image; the copy wipes the faces of the
    // previous pass.
    void beginRendering() override {
        flatTile = 0;
        flatSlot = 0;
        if (tilesPerSide != 0) baseAtlas.copyTo(atlas);
    }

    void reserveFlatFaces(int count) override {
        if (count <= 0 || tilesPerSide == 0) return;
        // Grow while the blocks do not fit, but never below 2 x 2 pixel tiles: a block that finds
        // no tile is left out rather than painted over an image.
        while (flatBlockCapacity() < static_cast<long>(count)) {
            // A growth helps because it frees three quarters of the page. Four occupied tiles of
            // 64 x 48 pixels offer no block; after one growth there are 16 tiles of 32 x 24, 12 of
            // them free, with 16 * 12 blocks each, so 192 * 12 - 1 = 2303 fit.
            const int nextSide = 2 * tilesPerSide;
            if (baseAtlas.cols / nextSide < FLAT_BLOCK || baseAtlas.rows / nextSide < FLAT_BLOCK) break;
            growAtlas(nullptr);
        }
    }

    void renderTriangle(const FaceTextureSource &target, const std::vector<FaceTextureSource> &sources) override {
        if (tilesPerSide == 0 || atlas.empty()) return;
        if (flatPatch.empty()) flatPatch.create(FLAT_BLOCK, FLAT_BLOCK, CV_8UC3);

        // Throws for a target image that is not stored, unless its id is 0.
        for (int k = 0; k < 3; ++k) destinationTriangle[k] = atlasPixel(toAtlasUv(target.imageId, target.uv[k]));
        const cv::Rect box = cv::boundingRect(destinationTriangle);
        if (box.width <= 0 || box.height <= 0) return;
        // The buffers may be larger than this face's box, so the work below goes through views of
        // exactly the box size. Leftovers of earlier faces are cleared from the sum and the mask,
        // while each warp overwrites its whole view.
        ensureSize(warpBuffer, box.size(), CV_8UC3);
        ensureSize(sumBuffer, box.size(), CV_8UC3);
        ensureSize(maskBuffer, box.size(), CV_8UC1);
        const cv::Rect view(0, 0, box.width, box.height);
        cv::Mat warp = warpBuffer(view);
        cv::Mat sum = sumBuffer(view);
        cv::Mat mask = maskBuffer(view);
        sum.setTo(cv::Scalar::all(0));
        mask.setTo(cv::Scalar::all(0));
        const cv::Point2f boxOrigin(static_cast<float>(box.x), static_cast<float>(box.y));
        for (int k = 0; k < 3; ++k) {
            destinationTriangle[k] -= boxOrigin;
            maskTriangle[k] = cv::Point(static_cast<int>(destinationTriangle[k].x),
                                        static_cast<int>(destinationTriangle[k].y));
        }
        // The polygon fill includes the outline, so even a triangle thinner than a pixel marks
        // some pixels.
        cv::fillConvexPoly(mask, maskTriangle.data(), 3, cv::Scalar::all(1), cv::LINE_8, 0);

        for (const FaceTextureSource &source : sources) {
            flatPatch.at<cv::Vec3b>(0, 0) = toBgr(source.rgb[0]);
            flatPatch.at<cv::Vec3b>(0, 1) = toBgr(source.rgb[1]);
            flatPatch.at<cv::Vec3b>(1, 0) = toBgr(source.rgb[2]);
            flatPatch.at<cv::Vec3b>(1, 1) = mixed(flatPatch.at<cv::Vec3b>(0, 1), flatPatch.at<cv::Vec3b>(1, 0));

            // This lookup also runs for flat sources, whose image id must therefore be 0 or that
            // of a stored image.
            for (int k = 0; k < 3; ++k) sourceTriangle[k] = atlasPixel(toAtlasUv(source.imageId, source.uv[k]));
            const cv::Rect sourceBox = cv::boundingRect(sourceTriangle);
            if (sourceBox.width <= 0 || sourceBox.height <= 0) {
                util::warn("empty src rect");
                return;
            }
            cv::Mat sourceImage;
            if (source.flat) {
                sourceImage = flatPatch;
                // These points are the patch pixels that hold corner colours 0, 1 and 2, so the
                // linear interpolation of the warp spreads them as a gradient over the face.
                sourceTriangle = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
            } else {
                sourceImage = baseAtlas(sourceBox);
                const cv::Point2f sourceOrigin(static_cast<float>(sourceBox.x), static_cast<float>(sourceBox.y));
                for (cv::Point2f &point : sourceTriangle) point -= sourceOrigin;
            }
            // Maps source corners to destination corners in the same order, both relative to their
            // own box, because the warp sees only the cut-out images.
            const cv::Mat transform = cv::getAffineTransform(sourceTriangle.data(), destinationTriangle.data());
            // Mirroring at the border keeps pixels sampled just outside the source box from
            // turning black along the triangle's edges.
            cv::warpAffine(sourceImage, warp, transform, warp.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                           cv::Scalar::all(0));
            // Each share is rounded to 8 bits before a saturating addition. Values 200 and 100
            // with weights 0.6 and 0.4 give 120 + 40 = 160; shares adding up to more than 255 stay
            // at 255.
            warp.convertTo(warp, -1, source.weight);
            cv::add(sum, warp, sum);
        }
        // The mask limits the write to the triangle, so neighbouring faces and image pixels inside
        // the same box survive.
        sum.copyTo(atlas(box), mask);
    }

    // Writes to the painted page only, so the blocks vanish at the next beginRendering and every
    // pass has to place them again.
    std::optional<AtlasTriangle> placeFlatFace(const FaceTextureSource &source) override {
        const std::optional<cv::Point> block = nextFlatBlock();
        if (!block) {
            VEXOLAN_WARN_ONCE("no room left in the texture atlas: faces painted with vertex colours are left out");
            return std::nullopt;
        }
        AtlasTriangle corners;
        for (int k = 0; k < 3; ++k) {
            const int x = block->x + k % 2;
            const int y = block->y + k / 2;
            atlas.at<cv::Vec3b>(y, x) = toBgr(source.rgb[k]);
            // Half a pixel is added to address pixel centres, where linear filtering returns the
            // exact corner colour. Pixel (5, 6) on a 100 x 100 page gives u = 0.055 and v = 0.935.
            corners[k] = {(static_cast<float>(x) + 0.5f) / static_cast<float>(atlas.cols),
                          1.0f - (static_cast<float>(y) + 0.5f) / static_cast<float>(atlas.rows)};
        }
        // Filtering along the edge between the second and third corners also reads this pixel, so
        // it gets their mix instead of whatever the tile held.
        atlas.at<cv::Vec3b>(block->y + 1, block->x + 1) =
            mixed(atlas.at<cv::Vec3b>(block->y, block->x + 1), atlas.at<cv::Vec3b>(block->y + 1, block->x));
        return corners;
    }

    // The reference follows the member: later passes and growths change what it shows, so a caller
    // that needs a lasting page must clone it.
    const cv::Mat &getAtlas() const override { return atlas; }

private:
    // The fourth pixel of a flat block: each half rounded, then added with saturation.
    static cv::Vec3b mixed(const cv::Vec3b &a, const cv::Vec3b &b) { return a / 2 + b / 2; }

    // Growing discards the old contents, and each dimension keeps the larger of its old and new
    // size, so alternating wide and tall faces do not reallocate every time.
    static void ensureSize(cv::Mat &buffer, const cv::Size &size, int type) {
        if (!buffer.empty() && buffer.cols >= size.width && buffer.rows >= size.height) return;
        const int rows = std::max(buffer.empty() ? 1 : buffer.rows, size.height);
        const int cols = std::max(buffer.empty() ? 1 : buffer.cols, size.width);
        buffer.create(rows, cols, type);
    }

    // Both divide by tilesPerSide, so an atlas must exist before either is called.
    int tileWidth() const { return baseAtlas.cols / tilesPerSide; }
    int tileHeight() const { return baseAtlas.rows / tilesPerSide; }

    // Tiles of the first atlas fill it row by row; each growth adds three blocks of that many
    // tiles, which follow in Z order, so existing tiles keep their place in the shrunken content.
    cv::Point tileCoordinates(int tile) const {
        // The side of the first atlas in tiles: both factors double together, so it never changes.
        // With b = 2 after one growth, tile 6 is block 1, place 2 within it; the block's bits give
        // (1, 0), and the tile lies at (0 + 2, 1 + 0) = (2, 1).
        const int b = tilesPerSide / scale;
        const int block = tile / (b * b);
        const int within = tile % (b * b);
        int bx = 0;
        int by = 0;
        for (int k = 0; k < 16; ++k) {
            bx |= ((block >> (2 * k)) & 1) << k;
            by |= ((block >> (2 * k + 1)) & 1) << k;
        }
        return {within % b + b * bx, within / b + b * by};
    }

    cv::Rect tileRect(int tile) const {
        const cv::Point position = tileCoordinates(tile);
        return {position.x * tileWidth(), position.y * tileHeight(), tileWidth(), tileHeight()};
    }

    // Clamping to the last pixel keeps boxes built from these points inside the page. With 100
    // rows, v = 0 gives row 99, v = 0.5 gives row 49, and v = 1 gives -1, which becomes 0.
    cv::Point2f atlasPixel(const Eigen::Vector2f &uv) const {
        const auto clamp = [](float value, int size) {
            // A negative or undefined coordinate becomes 0.
            if (!(value > 0.0f)) return 0.0f;
            return std::min(value, static_cast<float>(size - 1));
        };
        return {clamp(uv.x() * static_cast<float>(atlas.cols), atlas.cols),
                clamp((1.0f - uv.y()) * static_cast<float>(atlas.rows) - 1.0f, atlas.rows)};
    }

    // The first image fixes the atlas size; each later growth halves the stored content into the
    // top-left quarter and frees the other three.
    void growAtlas(const cv::Mat *image) {
        // Only this branch reads the image, so the null passed by reserveFlatFaces is valid once
        // an atlas exists.
        if (tilesPerSide == 0) {
            const int largestSide = std::max(image->rows, image->cols);
            VEXOLAN_CHECK(static_cast<std::uint32_t>(largestSide) < maxTextureSize, 47);
            // Rounds down, so neither side exceeds the limit: 4096 with a 1280 x 720 image gives 3
            // tiles a side and a page of 3840 x 2160.
            tilesPerSide = static_cast<int>(maxTextureSize / static_cast<std::uint32_t>(largestSide));
            baseAtlas = cv::Mat::zeros(tilesPerSide * image->rows, tilesPerSide * image->cols, CV_8UC3);
            atlas = baseAtlas.clone();
            return;
        }
        scale *= 2;
        tilesPerSide *= 2;
        atlas.setTo(cv::Scalar::all(0));
        const cv::Size half(baseAtlas.cols / 2, baseAtlas.rows / 2);
        cv::Mat topLeft = atlas(cv::Rect(cv::Point(0, 0), half));
        cv::resize(baseAtlas, topLeft, half, 0.0, 0.0, cv::INTER_LINEAR);
        // Exchanges the matrix headers without copying pixels. The painted page now holds the old,
        // unshrunken layout until beginRendering replaces it.
        std::swap(baseAtlas, atlas);
    }

    // Tiles without image: the released ones, then those never handed out.
    long freeTileCount() const {
        return static_cast<long>(tilesPerSide) * tilesPerSide - usedTiles + static_cast<long>(freeTiles.size());
    }

    long flatBlockCapacity() const {
        const long perTile = static_cast<long>(tileWidth() / FLAT_BLOCK) * (tileHeight() / FLAT_BLOCK);
        // The first slot of a pass is never used.
        return std::max(0L, perTile * freeTileCount() - 1);
    }

    // Advances first and then reports the slot. With four slots per tile, a pass yields slots 1,
    // 2, 3 and then slot 0 of the next tile.
    std::optional<cv::Point> nextFlatBlock() {
        if (tilesPerSide == 0 || atlas.empty()) return std::nullopt;
        const int perRow = tileWidth() / FLAT_BLOCK;
        const int perColumn = tileHeight() / FLAT_BLOCK;
        if (perRow * perColumn == 0) return std::nullopt;
        if (flatSlot == perRow * perColumn - 1) {
            ++flatTile;
            flatSlot = 0;
        } else {
            ++flatSlot;
        }
        const long freeCount = static_cast<long>(freeTiles.size());
        // Released tiles come first, then those never handed out: with tile 7 released and 9
        // handed out, ordinal 0 is tile 7 and ordinal 1 is tile 9.
        const long tile = flatTile < freeCount ? freeTiles[static_cast<std::size_t>(flatTile)]
                                               : usedTiles + (flatTile - freeCount);
        if (tile >= static_cast<long>(tilesPerSide) * tilesPerSide) return std::nullopt;
        const cv::Point position = tileCoordinates(static_cast<int>(tile));
        return cv::Point(position.x * tileWidth() + (flatSlot % perRow) * FLAT_BLOCK,
                         position.y * tileHeight() + (flatSlot / perRow) * FLAT_BLOCK);
    }

    const std::uint32_t maxTextureSize;
    // Factor by which images added now are shrunk into their tile; doubles at each growth.
    int scale = 1;
    // 0 until the first image.
    int tilesPerSide = 0;
    // Tiles 0 .. usedTiles - 1 have been handed out.
    int usedTiles = 0;
    absl::flat_hash_map<std::int32_t, int> tileOfImage;
    // Released tiles, reused from the top.
    std::vector<int> freeTiles;
    // The stored images, one per tile.
    cv::Mat baseAtlas;
    // The stored images with the rendered faces.
    cv::Mat atlas;
    // Ordinal of the tile of the last flat block among the tiles without image, and its slot.
    long flatTile = 0;
    int flatSlot = 0;
    // Scratch, grown as needed and never shrunk.
    cv::Mat converted;
    cv::Mat flatPatch;
    cv::Mat warpBuffer;
    cv::Mat sumBuffer;
    cv::Mat maskBuffer;
    // Holds page pixels at first, then the same corners relative to the face's bounding box.
    std::array<cv::Point2f, 3> destinationTriangle;
    std::array<cv::Point2f, 3> sourceTriangle;
    std::array<cv::Point, 3> maskTriangle;
};

} // namespace

TextureRenderer::~TextureRenderer() = default;

std::unique_ptr<TextureRenderer> TextureRenderer::build(const odometry::SlamParameters &parameters) {
    return std::make_unique<TextureRendererImpl>(parameters);
}

} // namespace reconstruction
