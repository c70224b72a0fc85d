#ifndef VEXOLAN_TEST_API_OUTPUT_FIXTURES_HPP
#define VEXOLAN_TEST_API_OUTPUT_FIXTURES_HPP

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "api/output_assembly.hpp"

// Output assembly with the engine state it needs, delivering into a processor
// that keeps the records it is given.
struct AssemblyRig {
    // Keeps every delivered record, as a caller that holds outputs would, or only
    // the latest one, so that records go back to the pool.
    class CapturingProcessor : public api::OutputProcessor {
    public:
        void addMapperOutput(std::shared_ptr<api::MapperOutputTask>) override {}
        void addOutput(std::shared_ptr<const vexolan::VioOutput> output) override {
            if (!keepAll) outputs.clear();
            outputs.push_back(std::move(output));
        }
        void setOutputCallback(OutputCallback) override {}
        void setMapperCallback(MapperCallback) override {}
        bool hasMapperCallback() const override { return false; }
        void waitForDelivery() override {}
        void rethrowFailure() override {}

        bool keepAll = true;
        std::vector<std::shared_ptr<const vexolan::VioOutput>> outputs;
    };

    // Builds the assembly from the current parameters; `record` is the recorder's hook.
    void build(std::function<void(const std::shared_ptr<const vexolan::VioOutput> &)> record = nullptr) {
        assembly = api::OutputAssembly::build(parameters,
            {apiMutex, store, cameraToOutput, cameras, undistortedCameras, processor, std::move(record), gnssConverter});
    }

    void setImuToOutput(const Eigen::Matrix4d &imuToOutput) {
        Eigen::Map<Eigen::Matrix4d>(parameters.imuToOutput.data()) = imuToOutput;
    }

    // Delivered record i as the engine's own record type.
    const api::InternalAPI::Output &delivered(std::size_t i) const {
        return static_cast<const api::InternalAPI::Output &>(*processor.outputs.at(i));
    }
    const api::InternalAPI::Output &last() const {
        return static_cast<const api::InternalAPI::Output &>(*processor.outputs.back());
    }

    odometry::Parameters parameters;
    std::mutex apiMutex;
    std::unique_ptr<util::Allocator<api::InternalAPI::Output>> store = api::buildOutputStore();
    std::vector<api::Array4x4> cameraToOutput;
    std::vector<std::shared_ptr<const vexolan::Camera>> cameras;
    std::vector<std::shared_ptr<const vexolan::Camera>> undistortedCameras;
    CapturingProcessor processor;
    // Null: outputs carry no global pose.
    const util::GnssConverter *gnssConverter = nullptr;
    std::unique_ptr<api::OutputAssembly> assembly;
};

// A global pose with fixed fields, as GNSS fusion would attach one.
class FixedGnssOutput : public vexolan::GnssVioOutput {
public:
    vexolan::CameraPose getEnuCameraPose(int, vexolan::WgsCoordinates) const override { return {}; }
};

#endif
