#ifndef VEXOLAN_MAPPING_HPP
#define VEXOLAN_MAPPING_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexolan/bitmap.hpp"
#include "vexolan/camera.hpp"
#include "vexolan/export.hpp"

namespace vexolan {
namespace mapping {

// One camera image of a key frame with the camera's pose when it was taken.
struct VEXOLAN_API Frame {
    // Camera-to-world pose and the camera model.
    CameraPose cameraPose;
    // The image; null when absent, and null once the first mapper output that
    // carried the key frame has been delivered.
    std::shared_ptr<const Bitmap> image;
    // Metres per depth unit of a depth image; -1 for every other image.
    double depthScale = -1.0;
};

// The camera frames of one key frame; any frame may be null.
class VEXOLAN_API FrameSet {
public:
    std::shared_ptr<const Frame> primaryFrame;
    std::shared_ptr<const Frame> secondaryFrame;
    std::shared_ptr<const Frame> rgbFrame;
    std::shared_ptr<const Frame> depthFrame;

    // Compute the depth map at the camera pose of the input frame (for example
    // rgbFrame). If depthFrame is already aligned to the the input camera,
    // returns depthFrame. Throws std::invalid_argument for a null target or
    // when the set has no depth image (any more).
    virtual std::shared_ptr<const Frame> getAlignedDepthFrame(const std::shared_ptr<const Frame> &target) const = 0;
    // Returns an undistorted version of the input frame (i.e., with camera
    // model = undistorted pinhole). If the input frame is not distorted, returns
    // the input frame. Throws std::invalid_argument for a frame without image.
    virtual std::shared_ptr<const Frame> getUndistortedFrame(
        const std::shared_ptr<const Frame> &distortedFrame) const = 0;
    virtual ~FrameSet();
};

// A read-only point cloud in the primary camera's coordinates, metres.
class VEXOLAN_API PointCloud {
public:
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    // Throws std::out_of_range past the last point.
    virtual std::array<float, 3> getPosition(std::size_t index) const = 0;
    // Throws std::out_of_range past the last normal.
    virtual std::array<float, 3> getNormal(std::size_t index) const = 0;
    // Red, green, blue; a grey colour in all three. Throws std::out_of_range past the last colour.
    virtual std::array<std::uint8_t, 3> getRGB24(std::size_t index) const = 0;
    // 3 floats a point; null for an empty cloud.
    virtual const float *getPositionData() const = 0;
    // 3 floats a point; null without normals.
    virtual const float *getNormalData() const = 0;
    // 3 bytes a point; null without colours.
    virtual const std::uint8_t *getRGB24Data() const = 0;
    virtual ~PointCloud();
};

// A read-only triangle mesh in world coordinates.
class VEXOLAN_API Mesh {
public:
    // The corners of one face.
    struct Face {
        std::array<std::array<float, 3>, 3> positions;
        // The face's own (flat) normal at each corner.
        std::array<std::array<float, 3>, 3> normals;
    };

    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual std::size_t vertexCount() const = 0;
    virtual std::size_t normalCount() const = 0;
    virtual std::size_t faceCount() const = 0;
    virtual Face getFace(std::size_t index) const = 0;
    // 3 floats a vertex; null for an empty mesh.
    virtual const float *getPositionData() const = 0;
    // 3 floats a vertex normal; null without normals.
    virtual const float *getNormalData() const = 0;
    // 3 vertex indices a face; null for an empty mesh.
    virtual const std::uint32_t *getFaceVertices() const = 0;
    // 3 normal indices a face; null without vertex normals.
    virtual const std::uint32_t *getFaceNormals() const = 0;
    // Writes a Wavefront OBJ file; an empty mesh writes nothing.
    virtual void writeObj(const std::string &path) const = 0;
    virtual ~Mesh();
};

// One key frame of the map.
struct VEXOLAN_API KeyFrame {
    std::int64_t id = 0;
    std::shared_ptr<const FrameSet> frameSet;
    // In primary-camera coordinates; null when the key frame has none.
    std::shared_ptr<const PointCloud> pointCloud;
};

// All key frames of the map at one output.
struct VEXOLAN_API Map {
    // Increasing id order.
    std::map<std::int64_t, std::shared_ptr<const KeyFrame>> keyFrames;
};

// What the mapper callback receives after every processed key-frame candidate.
struct VEXOLAN_API MapperOutput {
    std::shared_ptr<const Map> map;
    // Ids of key frames created, moved or removed since the previous output, in
    // increasing order; removed ones are not in map.
    std::vector<std::int64_t> updatedKeyFrames;
    // Latest dense reconstruction; null until the first one.
    std::shared_ptr<const Mesh> mesh;
    // Set only on the last output, made at shut-down.
    bool finalMap = false;
};

} // namespace mapping
} // namespace vexolan

#endif
