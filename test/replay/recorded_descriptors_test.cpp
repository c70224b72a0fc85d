/*
 * Checks that the FREAK descriptor parser refuses damaged or unknown recordings with an error
 * naming the file at fault. Each test writes a small recording into a temporary folder, builds the
 * parser over a one-record source filter, and looks at the exception text or at the parsed
 * descriptors. A bad level surfaces when a record is processed, an unknown layout already when the
 * parser is built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/input_filters.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/bitmap.hpp"

namespace {

using odometry::InputData;
using test_support::TemporaryFolder;
using testing::HasSubstr;

// One framed record with an image, whose frame names its descriptor file.
class OneFrame : public odometry::InputFilter {
public:
    explicit OneFrame(std::string descriptorPath) : descriptorPath(std::move(descriptorPath)) {}
    bool process(InputData &data) final {
        // A second call reports the end of input and leaves data untouched; rewind() makes the
        // record available again.
        if (given) return false;
        given = true;
        data = InputData();
        data.time = 1.0;
        data.number = 0;
        data.hasFrames = true;
        data.hasImages = true;
        // The frame must exist before frames[0] is written on the next line.
        data.frames.emplace_back(1.0);
        data.frames[0].descriptorPath = descriptorPath;
        data.images[0] = util::Bitmap::createEmpty();
        return true;
    }
    void rewind() final { given = false; }

private:
    std::string descriptorPath;
    bool given = false;
};

// A record of the padded layout "64Bfffffii": descriptor, x, y, value, level, padding.
std::string paddedRecord(float level) {
    // Level lands at byte 76, behind x at 64, y at 68 and four value bytes at 72; whatever is not
    // copied in stays zero.
    std::string bytes(96, '\0');
    const float x = 10, y = 20;
    std::memcpy(&bytes[64], &x, 4);
    std::memcpy(&bytes[68], &y, 4);
    std::memcpy(&bytes[76], &level, 4);
    return bytes;
}

const char paddedInfo[] = R"({"data": [{"name": "freak1/", "binary layout": "64Bfffffii"}]})";

// Recorded levels travel on as integers: a level that no int holds is a damaged
// file, refused with its name before any conversion.
TEST(RecordedDescriptorsTest, LevelsOutsideTheIntegersAreRefusedNamingTheFile) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        float level;
        bool refused;
    };
    // Floats just below 2^31 are 128 apart, so 2147483520 is the largest that fits an int and
    // 2147483648 the first that does not; -2147483648 is exactly the smallest int.
    const std::vector<Case> cases = {
        {3e9f, true}, {-3e9f, true}, {2147483648.0f, true}, {nan, true}, {infinity, true}, {-infinity, true},
        {0.0f, false}, {3.0f, false}, {-1.0f, false}, {-2147483648.0f, false}, {2147483520.0f, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        TemporaryFolder folder;
        folder.write("info.json", paddedInfo);
        // The good record comes first, so the error must count records from zero and blame record
        // 1.
        const std::string file = folder.write("freak1/00000000.bin", paddedRecord(1.0f) + paddedRecord(c.level));
        auto parser = odometry::buildFilterFreakParser(std::make_shared<OneFrame>("freak1/00000000.bin"), folder.path());
        InputData data;
        if (c.refused) {
            try {
                parser->process(data);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error &error) {
                EXPECT_THAT(error.what(), HasSubstr(file));
                EXPECT_THAT(error.what(), HasSubstr("record 1 has the pyramid level"));
            }
        } else {
            ASSERT_TRUE(parser->process(data));
            ASSERT_EQ(data.frames[0].descriptors.size(), 2u);
            EXPECT_EQ(data.frames[0].descriptors[1].level, c.level);
        }
    }
}

TEST(RecordedDescriptorsTest, AnUnknownLayoutIsRefusedNamingTheFileAndTheLayout) {
    TemporaryFolder folder;
    const std::string info = folder.write("info.json", R"({"data": [{"name": "freak1/", "binary layout": "64Bfff"}]})");
    try {
        // Building alone must throw; process() is never called.
        odometry::buildFilterFreakParser(std::make_shared<OneFrame>(""), folder.path());
        ADD_FAILURE() << "accepted";
    } catch (const std::exception &error) {
        EXPECT_THAT(error.what(), HasSubstr(info));
        EXPECT_THAT(error.what(), HasSubstr("\"64Bfff\""));
    }
}

} // namespace
