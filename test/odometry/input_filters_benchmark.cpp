// Reading recorded FREAK descriptors: framed records of two cameras, each
// camera's file holding 500 compact 78-byte records.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "odometry/input_filters.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

// Hands out the same framed record of two cameras, naming their descriptor files, forever.
class FramedSource : public odometry::InputFilter {
public:
    bool process(odometry::InputData &data) final {
        data.resetForRefill();
        data.hasFrames = true;
        data.hasImages = true;
        // Resizing creates the two frames on the first call and leaves them in place later, since
        // the reset keeps the container.
        data.frames.resize(2, odometry::InputData::Frame(0));
        data.frames[0].descriptorPath = "freak1/00000000.bin";
        data.frames[1].descriptorPath = "freak2/00000000.bin";
        return true;
    }
};

void BM_FreakParserTwoCamerasOf500Records(benchmark::State &state) {
    test_support::TemporaryFolder folder("vexolan_bench");
    std::string file;
    for (int i = 0; i < 500; ++i) {
        // The fill byte wraps around after 255, so records 0 and 256 share their descriptor bytes
        // and differ in x and y.
        std::string record(78, static_cast<char>(i));
        const float x = static_cast<float>(i), y = 2.0f * i;
        std::memcpy(&record[64], &x, 4);
        std::memcpy(&record[68], &y, 4);
        file += record;
    }
    folder.write("freak1/00000000.bin", file);
    folder.write("freak2/00000000.bin", file);
    // The layout adds up to the record size: 64 bytes, three 4-byte floats and two bytes make 78,
    // which puts x at offset 64 and y at 68.
    folder.write("info.json", R"({"data": [{"name": "freak1/", "binary layout": "64BfffBB"}]})");
    auto parser = odometry::buildFilterFreakParser(std::make_shared<FramedSource>(), folder.path());
    odometry::InputData data;
    for (auto _ : state) {
        parser->process(data);
        benchmark::DoNotOptimize(data.frames[1].descriptors.data());
    }
    // Without this check, a parser that read nothing would report a very fast time.
    if (data.frames[0].descriptors.size() != 500) state.SkipWithError("descriptors were not read");
    // Two cameras of 500 records make 1000 items per iteration, so the reported rate is in
    // descriptors.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FreakParserTwoCamerasOf500Records);

} // namespace
