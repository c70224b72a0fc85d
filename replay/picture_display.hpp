#ifndef VEXOLAN_REPLAY_PICTURE_DISPLAY_HPP
#define VEXOLAN_REPLAY_PICTURE_DISPLAY_HPP

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/display_settings.hpp"
#include "replay/internal_replay.hpp"
#include "vexolan/visualization.hpp"

// The display switches of the main program's options, in the settings the
// engine's visualisations read.
api::DisplaySettings displaySettingsFromOptions(const CommandLineOptions &options);

// Whether a window system is there to open windows on (DISPLAY or WAYLAND_DISPLAY set).
bool hasWindowSystem();

// Whether the arguments name one of the options that show a picture
// (-c, -p, -corr, -magn and their long names), whatever their value.
bool namesDisplayOption(int argc, char **argv);

// The files that -displayPath gets, one per picture the options ask for
// (<displayPath>/<kind>.png), whether or not the run comes to draw it; none
// without -displayPath.
std::vector<std::string> picturePaths(const CommandLineOptions &options);

// The main program's pictures of a replay: the kinds its options ask for,
// fed with every output and drawn on the main thread while the engine exists,
// into windows or, with -displayPath, into PNG files when the replay ends.
class PictureDisplay {
public:
    // Kinds in lower case name the windows and files.
    static std::unique_ptr<PictureDisplay> build(InternalReplay &replay, const CommandLineOptions &options,
        bool windows);

    // Hands the output to every kind that reads outputs; any thread.
    void onOutput(const std::shared_ptr<const vexolan::VioOutput> &output);
    // Draws the kinds that have something new to show, on the main thread;
    // with windows, shows them.
    void draw();
    // Writes each kind's last picture as <kind>.png into the folder; false when
    // one could not be written (reported, naming the file).
    bool writePictures(const std::string &folder) const;

private:
    struct Shown {
        std::string name;
        std::shared_ptr<vexolan::Visualization> visualization;
        // Guards the visualisation: outputs arrive on the output thread.
        std::unique_ptr<std::mutex> mutex;
        std::unique_ptr<vexolan::Bitmap> target;
        bool readsOutputs = false;
        bool drawn = false;
    };

    PictureDisplay(const CommandLineOptions &options, bool windows) : options(options), windows(windows) {}
    void show(const Shown &shown) const;

    const CommandLineOptions &options;
    const bool windows;
    std::vector<Shown> shown;
};

#endif
