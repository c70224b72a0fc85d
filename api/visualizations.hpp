#ifndef VEXOLAN_API_VISUALIZATIONS_HPP
#define VEXOLAN_API_VISUALIZATIONS_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "api/pose_history.hpp"
#include "vexolan/visualization.hpp"

namespace api {

// The base of the engine's five visualisation kinds.
class VisualizationImplementationBase : public vexolan::Visualization {};

// "VIDEO": the camera picture of the newest output with its overlays.
class VisualizationVideo : public VisualizationImplementationBase {
public:
    explicit VisualizationVideo(InternalAPI *internalApi) : internalApi(internalApi) {}
    std::unique_ptr<vexolan::Bitmap> createDefaultRenderTarget() override;
    void onVioOutput(std::shared_ptr<const vexolan::VioOutput> output) override;
    void draw(vexolan::Bitmap &target) override;
    bool isReady() override { return true; }

private:
    std::shared_ptr<const vexolan::VioOutput> latestOutput;
    InternalAPI *internalApi;
};

// "POSE": the pose trails of the engine and of the recording's references.
class VisualizationPose : public VisualizationImplementationBase {
public:
    explicit VisualizationPose(InternalAPI *internalApi)
        : internalApi(internalApi), poseHistory(PoseHistoryHandler::build()) {}
    std::unique_ptr<vexolan::Bitmap> createDefaultRenderTarget() override;
    void onVioOutput(std::shared_ptr<const vexolan::VioOutput> output) override;
    void draw(vexolan::Bitmap &target) override;
    bool isReady() override;

    // Reference trails known before the outputs: poses by type, GNSS fixes by
    // type. An external-pose trail (11) with useExternalPoses set turns the
    // alignment off, since those poses already share the output's frame.
    void addPoseTrails(const std::map<int, std::vector<vexolan::Pose>> &poseTrails,
        const std::map<int, std::vector<GnssFix>> &gnssTrails, bool useExternalPoses);
    PoseHistoryHandler &getPoseHistory() { return *poseHistory; }

private:
    std::shared_ptr<const vexolan::VioOutput> latestOutput;
    InternalAPI *internalApi;
    std::unique_ptr<PoseHistoryHandler> poseHistory;
};

// "TRACK_STATISTICS": where tracks begin and end over the image.
class VisualizationTrackStatistics : public VisualizationImplementationBase {
public:
    // An empty bitmap: the picture's size comes with the first statistics.
    std::unique_ptr<vexolan::Bitmap> createDefaultRenderTarget() override;
    void onVioOutput(std::shared_ptr<const vexolan::VioOutput> output) override;
    void draw(vexolan::Bitmap &target) override;
    bool isReady() override { return statisticsSeen; }

private:
    std::shared_ptr<const vexolan::VioOutput> latestOutput;
    bool statisticsSeen = false;
};

// "COVARIANCE_MAGNITUDES" and "CORRELATION": the filter's state covariance.
class VisualizationCovariance : public VisualizationImplementationBase {
public:
    VisualizationCovariance(InternalAPI *internalApi, bool correlation)
        : internalApi(internalApi), correlation(correlation) {}
    std::unique_ptr<vexolan::Bitmap> createDefaultRenderTarget() override;
    void onVioOutput(std::shared_ptr<const vexolan::VioOutput>) override {}
    void draw(vexolan::Bitmap &target) override;
    bool isReady() override { return true; }

private:
    InternalAPI *internalApi;
    const bool correlation;
};

class VisualizationCovarianceMagnitudes : public VisualizationCovariance {
public:
    explicit VisualizationCovarianceMagnitudes(InternalAPI *internalApi)
        : VisualizationCovariance(internalApi, false) {}
};

class VisualizationCorrelation : public VisualizationCovariance {
public:
    explicit VisualizationCorrelation(InternalAPI *internalApi) : VisualizationCovariance(internalApi, true) {}
};

} // namespace api

#endif
