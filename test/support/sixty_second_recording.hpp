#ifndef VEXOLAN_TEST_SUPPORT_SIXTY_SECOND_RECORDING_HPP
#define VEXOLAN_TEST_SUPPORT_SIXTY_SECOND_RECORDING_HPP

#include <fstream>
#include <string>

#include "util/format.hpp"

namespace test_support {

// Writes a data.jsonl of 60 s of 200 Hz IMU (gyroscope and accelerometer lines)
// and 30 Hz stereo frame lines, as the recorder writes them; returns the number of lines.
inline int writeSixtySecondRecording(const std::string &path) {
    std::ofstream out(path);
    out << R"({"version":"1.0.0"})" << "\n";
    int lines = 1;
    int frameNumber = 0;
    const int imuSamples = 60 * 200;
    for (int i = 0; i < imuSamples; ++i) {
        const double t = 1000.0 + i / 200.0;
        out << util::format(R"({"sensor":{"type":"gyroscope","values":[%.9f,%.9f,%.9f]},"time":%.6f})", 0.01 * i,
                   -0.002 * i, 0.0003, t)
            << "\n";
        out << util::format(R"({"sensor":{"type":"accelerometer","values":[%.9f,%.9f,%.9f]},"time":%.6f})", 0.1,
                   9.81 + 0.001 * i, -0.05, t + 0.0001)
            << "\n";
        lines += 2;
        // A stereo frame line every 1/30 s.
        if (i * 30 / 200 != (i + 1) * 30 / 200) {
            const char *camera = R"({"cameraInd":%d,"cameraParameters":{"focalLengthX":458.6,"focalLengthY":457.3,)"
                                 R"("principalPointX":367.2,"principalPointY":248.4},"colorFormat":"gray",)"
                                 R"("height":480,"number":%d,"time":%.6f,"width":752})";
            out << R"({"frames":[)" << util::format(camera, 0, frameNumber, t) << ","
                << util::format(camera, 1, frameNumber, t)
                << util::format(R"(],"number":%d,"time":%.6f})", frameNumber, t) << "\n";
            frameNumber++;
            lines++;
        }
    }
    return lines;
}

} // namespace test_support

#endif
