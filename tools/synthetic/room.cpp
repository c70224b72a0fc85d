/*
 * Builds a box room whose faces carry random textures, and answers geometric queries about it in
 * double precision. The constructor makes the faces one after another through makePlane, which has
 * makeTexture fill each image, and then attaches the normals. A caller can pass the face index and
 * point found by intersect on to intensity to read the brightness there. One random source runs
 * through all faces, so changing the draws or the order of faces changes the later textures for
 * the same seed.
 */
#include "tools/synthetic/room.hpp"

#include "tools/synthetic/random.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace synthetic {
namespace {

// Noise of several octaves: random values on grids of 64 down to 4 texels,
// smoothly interpolated and summed, then pushed through tanh so that most of
// the surface is near black or white with sharp but band-limited edges. Every
// corner and blob is unique, so trackers meet no repeated pattern.
cv::Mat makeTexture(int width, int height, RandomSource &random) {
    cv::Mat sum(height, width, CV_32F, cv::Scalar(0));
    const int cellSizes[] = {64, 32, 16, 8, 4};
    const float weights[] = {1.0f, 0.8f, 0.6f, 0.45f, 0.35f};
    for (int octave = 0; octave < 5; ++octave) {
        const int cell = cellSizes[octave];
        // Division can drop part of a cell and the crop below starts one cell in, so the spare
        // cells keep it inside the enlarged grid: width 602 with cell 64 gives 13 cells, 832
        // texels, of which 64 to 665 are used.
        const int gridWidth = width / cell + 4;
        const int gridHeight = height / cell + 4;
        cv::Mat grid(gridHeight, gridWidth, CV_32F);
        for (int r = 0; r < gridHeight; ++r) {
            for (int c = 0; c < gridWidth; ++c) grid.at<float>(r, c) = static_cast<float>(random.normal());
        }
        cv::Mat fine;
        cv::resize(grid, fine, cv::Size(gridWidth * cell, gridHeight * cell), 0, 0, cv::INTER_CUBIC);
        sum += weights[octave] * fine(cv::Rect(cell, cell, width, height));
    }
    cv::Scalar mean, deviation;
    cv::meanStdDev(sum, mean, deviation);
    cv::Mat texture(height, width, CV_8U);
    // A value one standard deviation above the mean enters tanh as 2, giving about 0.96 and a grey
    // level near 234. Levels stay between about 17 and 238, so the cast to 8 bits cannot wrap.
    const float scale = static_cast<float>(2.0 / deviation[0]);
    for (int r = 0; r < height; ++r) {
        const float *in = sum.ptr<float>(r);
        unsigned char *out = texture.ptr<unsigned char>(r);
        for (int c = 0; c < width; ++c) {
            const float level = std::tanh(scale * (in[c] - static_cast<float>(mean[0])));
            out[c] = static_cast<unsigned char>(std::lround(127.5f + 110.0f * level));
        }
    }
    // One texel of blur keeps the edges from aliasing when a face is seen obliquely.
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 1.0);
    return texture;
}

// Leaves the normal unset; the Room constructor fills it in afterwards.
RoomPlane makePlane(const Eigen::Vector3d &origin, const Eigen::Vector3d &uEdge, const Eigen::Vector3d &vEdge,
    RandomSource &random) {
    RoomPlane plane;
    plane.origin = origin;
    plane.uAxis = uEdge.normalized();
    plane.vAxis = vEdge.normalized();
    plane.uExtent = uEdge.norm();
    plane.vExtent = vEdge.norm();
    // The two extra texels give interpolation a neighbour at the far edge: a 6 m edge ends at
    // texel 600, and its 602 columns reach index 601.
    const int width = static_cast<int>(std::ceil(uEdge.norm() / Room::texelSize)) + 2;
    const int height = static_cast<int>(std::ceil(vEdge.norm() / Room::texelSize)) + 2;
    plane.texture = makeTexture(width, height, random);
    return plane;
}

} // namespace

Room::Room(const Eigen::Vector3d &minCorner, const Eigen::Vector3d &maxCorner, std::uint32_t seed)
    : lower(minCorner), upper(maxCorner) {
    RandomSource random(seed);
    const Eigen::Vector3d size = upper - lower;
    const Eigen::Vector3d ex = Eigen::Vector3d::UnitX() * size.x();
    const Eigen::Vector3d ey = Eigen::Vector3d::UnitY() * size.y();
    const Eigen::Vector3d ez = Eigen::Vector3d::UnitZ() * size.z();
    faces.push_back(makePlane(lower, ey, ez, random));       // x = min
    faces.push_back(makePlane(lower + ex, ey, ez, random));  // x = max
    faces.push_back(makePlane(lower, ex, ez, random));       // y = min
    faces.push_back(makePlane(lower + ey, ex, ez, random));  // y = max
    faces.push_back(makePlane(lower, ex, ey, random));       // floor
    faces.push_back(makePlane(lower + ez, ex, ey, random));  // ceiling
    // Must follow the order in which the faces were added, since the loop pairs them by index.
    const Eigen::Vector3d normals[] = {Eigen::Vector3d::UnitX(), -Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(),
        -Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(), -Eigen::Vector3d::UnitZ()};
    for (int i = 0; i < 6; ++i) faces[i].normal = normals[i];
}

bool Room::intersect(
    const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, int &plane, Eigen::Vector3d &point) const {
    // From inside, no face can lie at a negative distance. On this exit neither output is written.
    if (!contains(origin, 0)) return false;
    double best = std::numeric_limits<double>::infinity();
    plane = -1;
    for (int i = 0; i < static_cast<int>(faces.size()); ++i) {
        const double approach = faces[i].normal.dot(direction);
        // Inward normals make this product negative only for faces the ray heads towards. From
        // height 1.5 straight down, the floor at 0 gives -1.5 / -1 = 1.5, while the ceiling is
        // skipped.
        if (!(approach < 0)) continue;
        // Distance along the ray to the face, in units of `direction`.
        const double t = faces[i].normal.dot(faces[i].origin - origin) / approach;
        if (t < best) {
            best = t;
            plane = i;
        }
    }
    if (plane < 0) return false;
    point = origin + best * direction;
    return true;
}

// An invalid index, such as the -1 from a zero direction, makes at() throw. Any offset along the
// normal is ignored, and points beyond the edges read the clamped border.
double Room::intensity(int plane, const Eigen::Vector3d &point) const {
    const RoomPlane &face = faces.at(plane);
    const Eigen::Vector3d offset = point - face.origin;
    return sampleTexture(face.texture, static_cast<float>(offset.dot(face.uAxis) / texelSize),
        static_cast<float>(offset.dot(face.vAxis) / texelSize));
}

// Bounds are inclusive, so with margin 0 a point on a wall counts as inside. A margin above half
// the shortest side leaves no point that passes.
bool Room::contains(const Eigen::Vector3d &point, double margin) const {
    return (point.array() >= lower.array() + margin).all() && (point.array() <= upper.array() - margin).all();
}

} // namespace synthetic
