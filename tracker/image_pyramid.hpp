#ifndef VEXOLAN_TRACKER_IMAGE_PYRAMID_HPP
#define VEXOLAN_TRACKER_IMAGE_PYRAMID_HPP

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct TrackerParameters;
}
namespace util {
class Bitmap;
}

namespace tracker {

// A Lucas-Kanade image pyramid with derivative images, built once per image so
// that temporal tracking, stereo matching and triangulation can all reuse it.
struct ImagePyramid {
    // Makes pooled pyramids: a pyramid goes back to the pool once every holder
    // has dropped it, and is rebuilt in place when handed out again.
    struct Factory {
        virtual ~Factory();
        // A pyramid of an 8-bit one-channel image.
        virtual std::shared_ptr<ImagePyramid> create(const cv::Mat &grey) = 0;
        // The same without the derivatives, but those of the coarsest level, for
        // an image that flow only tracks into (Lucas-Kanade reads no derivatives
        // of its target). The factory's default builds them all.
        virtual std::shared_ptr<ImagePyramid> createWithoutDerivatives(const cv::Mat &grey) { return create(grey); }
        // Adds the missing derivative entries to a pyramid of this factory, equal
        // to those create() builds; nothing when it has them.
        virtual void addDerivatives(ImagePyramid &) {}
        // The same on the bitmap's matrix.
        virtual std::shared_ptr<ImagePyramid> createFromBitmap(const util::Bitmap &bitmap) = 0;
        // Draws the levels into the top-left corner of an 8-bit image of 3 or 4
        // channels at least as large as level 0, and the derivatives of level 1
        // into its bottom-left corner. An empty pyramid leaves the image unchanged.
        virtual void visualize(const ImagePyramid &pyramid, cv::Mat &out) = 0;

        // A factory with an empty pool of at most 100 pyramids held at once; the
        // window and level count are read from the group at each build.
        static std::unique_ptr<Factory> build(const odometry::TrackerParameters &parameters);
    };

    // Entry 2k is the grey image of level k, entry 2k + 1 its x and y
    // derivatives (two 16-bit signed channels); level 0 is the full image.
    // Without derivatives (see hasDerivatives), entry k is the grey image of level k.
    virtual const std::vector<cv::Mat> &levels() const = 0;
    // Whether levels() holds the derivative entries.
    virtual bool hasDerivatives() const { return true; }
    // The derivatives of the coarsest level, which even a pyramid without the
    // others holds; empty for an empty pyramid.
    virtual const cv::Mat &coarsestDerivatives() const;
    virtual ~ImagePyramid();
};

} // namespace tracker

#endif
