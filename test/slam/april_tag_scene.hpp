/*
 * Draws AprilTags as a pinhole camera would see them, so that detection can be tested against
 * known poses. tagCells turns a tag number into a small picture with one pixel per cell, and
 * renderTags moves the camera into the frame of each tag once, then casts rays through the pixels
 * and looks up the cells they hit. Both work from the family's own layout, so the family must stay
 * alive during the calls and a tag number must be a valid index into its codes.
 */
#ifndef VEXOLAN_TEST_SLAM_APRIL_TAG_SCENE_HPP
#define VEXOLAN_TEST_SLAM_APRIL_TAG_SCENE_HPP

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

extern "C" {
#include <apriltag/apriltag.h>
}

#include "util/pose.hpp"

namespace slam_test {

// A tag placed in the world: its frame has z = 0 on the tag, x along its
// columns and y along its rows, with the printed face towards -z.
struct PlacedTag {
    int id = 0;
    // Side of the black border square, metres.
    double size = 0.2;
    // The origin is the middle of the tag: for a size of 0.2 the black square reaches from -0.1 to
    // 0.1 in x and y.
    util::Pose tagToWorld;
};

// The family's picture of a tag, total_width cells square: 255 white, 0 black,
// drawn from the family's code bits.
inline cv::Mat tagCells(const apriltag_family_t &family, int id) {
    const int total = family.total_width;
    cv::Mat cells(total, total, CV_8UC1, cv::Scalar(0));
    // The white ring lies just outside the black square in a normal family and on its outermost
    // cells in a reversed one. For tag36h11, with a border width of 8 in 10 cells, it is 10 wide
    // and starts at 0.
    const int whiteWidth = family.width_at_border + (family.reversed_border ? 0 : 2);
    const int whiteStart = (total - whiteWidth) / 2;
    for (int i = 0; i < whiteWidth; ++i) {
        cells.at<std::uint8_t>(whiteStart, whiteStart + i) = 255;
        cells.at<std::uint8_t>(whiteStart + whiteWidth - 1, whiteStart + i) = 255;
        cells.at<std::uint8_t>(whiteStart + i, whiteStart) = 255;
        cells.at<std::uint8_t>(whiteStart + i, whiteStart + whiteWidth - 1) = 255;
    }
    const int borderStart = (total - family.width_at_border) / 2;
    const std::uint64_t code = family.codes[id];
    for (std::uint32_t i = 0; i < family.nbits; ++i) {
        // Code bits run from the highest down: with 36 bits, i = 0 tests bit 35.
        if (code & (std::uint64_t(1) << (family.nbits - i - 1))) {
            cells.at<std::uint8_t>(family.bit_y[i] + borderStart, family.bit_x[i] + borderStart) = 255;
        }
    }
    return cells;
}

// Ray-traces the tags into a grey pinhole image (principal point at the centre,
// white background), 4 x 4 samples per pixel so that edges fall between pixels.
inline cv::Mat renderTags(const apriltag_family_t &family, const std::vector<PlacedTag> &tags,
    const util::Pose &cameraToWorld, double focal, int width, int height) {
    std::vector<cv::Mat> cells;
    std::vector<Eigen::Matrix3d> worldToTagRotation;
    std::vector<Eigen::Vector3d> originInTag;
    for (const PlacedTag &tag : tags) {
        cells.push_back(tagCells(family, tag.id));
        const util::Pose worldToTag = util::invertPose(tag.tagToWorld);
        worldToTagRotation.push_back(worldToTag.orientation.normalized().toRotationMatrix());
        originInTag.push_back(worldToTag.transformPoint(cameraToWorld.position));
    }
    const double cx = (width - 1) / 2.0;
    const double cy = (height - 1) / 2.0;
    const Eigen::Matrix3d cameraRotation = cameraToWorld.orientation.normalized().toRotationMatrix();
    cv::Mat image(height, width, CV_8UC1);
    constexpr int SAMPLES = 4;
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            int sum = 0;
            for (int sy = 0; sy < SAMPLES; ++sy) {
                for (int sx = 0; sx < SAMPLES; ++sx) {
                    // Pixel centres are at whole numbers, so the four samples of pixel u lie at u
                    // - 0.375, u - 0.125, u + 0.125 and u + 0.375.
                    const double x = u - 0.5 + (sx + 0.5) / SAMPLES;
                    const double y = v - 0.5 + (sy + 0.5) / SAMPLES;
                    const Eigen::Vector3d direction = cameraRotation * Eigen::Vector3d((x - cx) / focal, (y - cy) / focal, 1);
                    double nearest = 1e30;
                    int value = 255;
                    for (std::size_t t = 0; t < tags.size(); ++t) {
                        const Eigen::Vector3d &origin = originInTag[t];
                        const Eigen::Vector3d ray = worldToTagRotation[t] * direction;
                        if (std::abs(ray.z()) < 1e-12) continue;
                        // Where the ray meets the tag's plane z = 0. Directions are not scaled to
                        // length 1, but rotation keeps their length, so distances compare between
                        // tags.
                        const double distance = -origin.z() / ray.z();
                        if (distance <= 0 || distance >= nearest) continue;
                        const Eigen::Vector3d hit = origin + distance * ray;
                        const int border = family.width_at_border;
                        const int start = (family.total_width - border) / 2;
                        // With size 0.2, border 8 and start 1, x = -0.1 gives column 1, the first
                        // black cell, and x = -0.11 gives column 0 in the white ring. A plain cast
                        // without floor would round that second value towards zero and make it
                        // black.
                        const int col = static_cast<int>(std::floor((hit.x() / tags[t].size + 0.5) * border)) + start;
                        const int row = static_cast<int>(std::floor((hit.y() / tags[t].size + 0.5) * border)) + start;
                        // A ray past the tag's edge must leave nearest alone, or the empty part of
                        // this plane would hide a farther tag.
                        if (col < 0 || row < 0 || col >= cells[t].cols || row >= cells[t].rows) continue;
                        nearest = distance;
                        value = cells[t].at<std::uint8_t>(row, col);
                    }
                    sum += value;
                }
            }
            image.at<std::uint8_t>(v, u) = static_cast<std::uint8_t>(sum / (SAMPLES * SAMPLES));
        }
    }
    return image;
}

} // namespace slam_test

#endif
