#ifndef VEXOLAN_FRONTEND_HPP
#define VEXOLAN_FRONTEND_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "vexolan/export.hpp"

namespace vexolan {

// Feature detection and tracking supplied by the caller in place of the
// engine's own; the engine owns it once handed over and calls it on the thread
// that feeds frames.
class VEXOLAN_API Frontend {
public:
    virtual ~Frontend();
    // Receives the engine's configuration YAML when the engine is built from one;
    // a front end without settings of its own ignores it.
    virtual void configure(const std::string &yaml);
    // Detects features in one packed 8-bit grey image and fills points with their pixel positions.
    virtual void detect(int width, int height, const std::uint8_t *pixels, std::vector<cv::Point2f> &points) = 0;
    // Tracks points from the previous grey image into the current one: points
    // receives one position and tracked one flag per previous point; with
    // useInitialGuess the positions already in points are the starting guesses.
    virtual void track(int width, int height, const std::uint8_t *previousPixels, const std::uint8_t *pixels,
        const std::vector<cv::Point2f> &previousPoints, std::vector<cv::Point2f> &points,
        std::vector<bool> &tracked, bool useInitialGuess) = 0;
};

} // namespace vexolan

#endif
