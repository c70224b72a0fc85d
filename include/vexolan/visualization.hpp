#ifndef VEXOLAN_VISUALIZATION_HPP
#define VEXOLAN_VISUALIZATION_HPP

#include <memory>

#include "vexolan/bitmap.hpp"
#include "vexolan/export.hpp"

namespace vexolan {

class VioOutput;

// A picture of the engine's estimate, made by vexolan::Vio::createVisualization.
// Feed it every output; draw whenever a picture is wanted. The caller
// serialises the two on one object.
class VEXOLAN_API Visualization {
public:
    // A bitmap of the size and format this kind draws.
    virtual std::unique_ptr<Bitmap> createDefaultRenderTarget() = 0;
    // Hands over the newest output.
    virtual void onVioOutput(std::shared_ptr<const VioOutput> output) = 0;
    // Overwrites the target's pixels; some kinds also resize it.
    virtual void draw(Bitmap &target) = 0;
    // draw has something to show.
    virtual bool isReady() = 0;
    virtual ~Visualization();
};

} // namespace vexolan

#endif
