/*
 * Turns the display options into the replay's debug pictures, which are drawn during the run and
 * either shown in windows or written as PNG files at its end. One table of picture kinds drives
 * both the list of file paths that main registers before the run and the set of pictures that
 * build creates. The engine's output thread then feeds outputs in through onOutput while the main
 * thread renders with draw; a mutex for each picture keeps the two apart. writePictures comes
 * last, once the replay is gone, and encodes what the latest draw left in each target.
 */
#include "replay/picture_display.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <lodepng.h>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "util/bitmap.hpp"
#include "util/file_output.hpp"
#include "util/format.hpp"

namespace {

// Values of the optical-flow and epipolar options.
constexpr int flowArrows = 1;
constexpr int flowTrails = 2;
constexpr int flowAll = 3;

// A variable set to the empty string counts as not set.
bool isSet(const char *name) {
    const char *value = std::getenv(name);
    return value && value[0] != '\0';
}

// The picture as a window shows it: 8-bit, floats from 0..1 scaled to 0..255.
cv::Mat shownPicture(const cv::Mat &picture) {
    // The result shares its pixels with the argument here, so callers must not write into it.
    if (picture.depth() == CV_8U) return picture;
    cv::Mat converted;
    // The conversion rounds and saturates: 0.5 becomes 128, while 1.2 would give 306 and is held
    // at 255.
    picture.convertTo(converted, CV_8U, 255.0);
    return converted;
}

// A picture that the options may ask for.
struct PictureKind {
    bool wanted;
    // The engine's name of the visualisation.
    const char *kind;
    // The window's and the file's name.
    const char *name;
    // Whether onOutput hands the engine's outputs to this picture; it skips the others.
    bool readsOutputs;
};

std::vector<PictureKind> pictureKinds(const CommandLineOptions &options) {
    return {
        {options.displayVideo, "VIDEO", "video", true},
        {options.displayPose, "POSE", "pose", true},
        {options.displayCorrelation, "CORRELATION", "correlation", false},
        {options.displayCovarianceMagnitude, "COVARIANCE_MAGNITUDES", "covariance_magnitudes", false},
    };
}

// Shared by picturePaths and writePictures, so the paths registered before the run are the ones
// written after it.
std::string picturePath(const std::string &folder, const std::string &name) { return folder + "/" + name + ".png"; }

} // namespace

api::DisplaySettings displaySettingsFromOptions(const CommandLineOptions &options) {
    api::DisplaySettings settings;
    // -cnone starts from a picture without the default overlays.
    settings.showTrackDots = options.displayCorners && !options.displayPlainDebug;
    settings.showTrackOverlays = options.displayVisualUpdates && !options.displayPlainDebug;
    settings.showActiveTrails = options.displayTracks;
    settings.showAllTrails = options.displayTracksAll;
    // 3 sets both flow flags below, 1 or 2 sets one of them, and 0 sets neither.
    const int flow = options.displayOpticalFlow;
    settings.showFlowByStatus = flow == flowArrows || flow == flowAll;
    settings.showFlowToMap = flow == flowTrails || flow == flowAll;
    settings.showStereoCorrespondences = options.displayStereoEpipolarCurves != 0 || options.displayStereoMatching;
    settings.showRegionMasks = options.displayFeatureDetectionMask;
    settings.showTintRectangles = options.displayOverlap;
    settings.showPointRings = options.displayVps;
    // The last option that is set wins: plain video together with the image pyramid gives mode 1.
    // With none set, the default mode stays.
    if (options.displayImagePyramid) settings.renderMode = 3;
    if (options.displayCornerMeasure) settings.renderMode = 4;
    if (options.displayStereoDisparity) settings.renderMode = 6;
    if (options.displayStereoDepth) settings.renderMode = 7;
    if (options.displayPlainVideo) settings.renderMode = 1;
    return settings;
}

bool hasWindowSystem() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"); }

bool namesDisplayOption(int argc, char **argv) {
    static const char *const names[] = {"c", "displayVideo", "p", "displayPose", "corr", "displayCorrelation", "magn",
        "displayCovarianceMagnitude"};
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.empty() || argument[0] != '-') continue;
        // Dashes and value are cut off before the comparison, so "--displayPose=true" is compared
        // as "displayPose".
        argument = argument.substr(argument.find_first_not_of('-'));
        argument = argument.substr(0, argument.find('='));
        for (const char *name : names) {
            if (argument == name) return true;
        }
    }
    return false;
}

std::vector<std::string> picturePaths(const CommandLineOptions &options) {
    std::vector<std::string> paths;
    if (options.displayPath.empty()) return paths;
    for (const PictureKind &kind : pictureKinds(options)) {
        if (kind.wanted) paths.push_back(picturePath(options.displayPath, kind.name));
    }
    return paths;
}

std::unique_ptr<PictureDisplay> PictureDisplay::build(InternalReplay &replay, const CommandLineOptions &options,
    bool windows) {
    std::unique_ptr<PictureDisplay> display(new PictureDisplay(options, windows));
    replay.setDebugData(displaySettingsFromOptions(options));
    for (const PictureKind &kind : pictureKinds(options)) {
        if (!kind.wanted) continue;
        Shown shown;
        shown.name = kind.name;
        shown.visualization = replay.createVisualization(kind.kind);
        // Held by pointer because a mutex cannot be moved, while the entry is moved into the list
        // below.
        shown.mutex = std::make_unique<std::mutex>();
        // Render targets take the size of what is drawn into them.
        shown.target = std::string(kind.kind) == "POSE" ? shown.visualization->createDefaultRenderTarget()
                                                        : util::Bitmap::createEmpty();
        shown.readsOutputs = kind.readsOutputs;
        display->shown.push_back(std::move(shown));
    }
    return display;
}

// Walks the list without a lock, which relies on build having filled it before main installs the
// output callback.
void PictureDisplay::onOutput(const std::shared_ptr<const vexolan::VioOutput> &output) {
    for (Shown &s : shown) {
        if (!s.readsOutputs) continue;
        std::lock_guard<std::mutex> lock(*s.mutex);
        s.visualization->onVioOutput(output);
    }
}

void PictureDisplay::draw() {
    for (Shown &s : shown) {
        {
            // Covers only the visualisation, which onOutput may be changing; the window work below
            // runs unlocked and so does not hold up the output thread.
            std::lock_guard<std::mutex> lock(*s.mutex);
            // A picture that is not ready keeps its earlier target and drawn flag, so its last
            // drawing can still be written.
            if (!s.visualization->isReady()) continue;
            s.visualization->draw(*s.target);
        }
        const auto &picture = static_cast<const util::Bitmap &>(*s.target).getOpenCvMat();
        s.drawn = !picture.empty();
        if (windows && s.drawn) show(s);
    }
    // HighGUI handles window events inside this call; without it the windows would not repaint.
    if (windows) cv::waitKey(1);
}

void PictureDisplay::show(const Shown &s) const {
    const cv::Mat &picture = static_cast<const util::Bitmap &>(*s.target).getOpenCvMat();
    double scale = options.windowScale;
    // The video window keeps its larger side within the resolution; 0 shows it as drawn.
    const int larger = std::max(picture.cols, picture.rows);
    if (s.name == "video" && options.windowResolution > 0 && larger > options.windowResolution)
        scale *= options.windowResolution / larger;
    cv::Mat scaled = shownPicture(picture);
    // The empty size makes OpenCV derive the new one from the two factors.
    if (scale != 1.0) cv::resize(scaled, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::imshow(s.name, scaled);
}

// Returns false when a file could not be replaced but still tries the remaining pictures; an
// encoding error throws and ends the loop.
bool PictureDisplay::writePictures(const std::string &folder) const {
    bool written = true;
    for (const Shown &s : shown) {
        // A picture that was never drawn writes no file and does not count as a failure.
        if (!s.drawn) continue;
        const cv::Mat picture = shownPicture(static_cast<const util::Bitmap &>(*s.target).getOpenCvMat());
        cv::Mat rgb;
        LodePNGColorType type = LCT_RGB;
        switch (picture.channels()) {
        case 1:
            rgb = picture;
            type = LCT_GREY;
            break;
        case 3: cv::cvtColor(picture, rgb, cv::COLOR_BGR2RGB); break;
        case 4:
            cv::cvtColor(picture, rgb, cv::COLOR_BGRA2RGBA);
            type = LCT_RGBA;
            break;
        default: continue;
        }
        // The encoder reads the rows back to back, so a matrix with gaps between its rows is
        // packed by cloning first.
        if (!rgb.isContinuous()) rgb = rgb.clone();
        const std::string path = picturePath(folder, s.name);
        std::vector<unsigned char> encoded;
        const unsigned error = lodepng::encode(encoded, rgb.data, static_cast<unsigned>(rgb.cols),
            static_cast<unsigned>(rgb.rows), type, 8);
        if (error) {
            throw std::runtime_error(
                util::format("Could not write %s: %s", path.c_str(), lodepng_error_text(error)));
        }
        // Whole or not at all: a picture of an earlier run stays as it was when this one cannot be written.
        written = util::replaceFileContent(path, std::string(encoded.begin(), encoded.end())) && written;
    }
    return written;
}
