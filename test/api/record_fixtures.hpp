#ifndef VEXOLAN_TEST_API_RECORD_FIXTURES_HPP
#define VEXOLAN_TEST_API_RECORD_FIXTURES_HPP

#include <memory>
#include <stdexcept>

#include "api/output_camera_pose.hpp"
#include "api/output_copy.hpp"
#include "api/output_record.hpp"

namespace test_support {

// A GNSS output as GNSS fusion attaches one: fixed fields, fixed metres per degree,
// and camera poses read from the record it belongs to, which it does not own.
template <class Base>
class RecordReadingGnssOutput : public Base {
public:
    static constexpr double metresPerDegreeLatitude = 111000;
    static constexpr double metresPerDegreeLongitude = 70000;

    // A flat-earth east-north-up offset from the origin; the record gives the time and the cameras.
    vexolan::CameraPose getEnuCameraPose(int cameraIndex, vexolan::WgsCoordinates origin) const override {
        const std::shared_ptr<const api::InternalAPI::Output> owner = record.lock();
        if (!owner) throw std::logic_error("the output record of this GNSS output is gone");
        vexolan::Pose enuPose;
        enuPose.time = owner->pose.time;
        enuPose.position = {(this->coordinates.longitude - origin.longitude) * metresPerDegreeLongitude,
            (this->coordinates.latitude - origin.latitude) * metresPerDegreeLatitude,
            this->coordinates.altitude - origin.altitude};
        enuPose.orientation = this->orientation;
        return api::outputCameraPose(enuPose, owner->cameraToOutput, owner->outputCameras, cameraIndex);
    }

    std::weak_ptr<const api::InternalAPI::Output> record;
};

// Follows copies of its record.
class BoundGnssOutput : public RecordReadingGnssOutput<api::RecordBoundGnssOutput> {
public:
    std::shared_ptr<const vexolan::GnssVioOutput> copyFor(
        const std::shared_ptr<const api::InternalAPI::Output> &copy) const override {
        auto result = std::make_shared<BoundGnssOutput>(*this);
        result->record = copy;
        return result;
    }
};

// Knows only its own record.
using UnboundGnssOutput = RecordReadingGnssOutput<vexolan::GnssVioOutput>;

// Fills a record as output assembly would for a two-camera rig at `time`: the
// output point at (1, 2, 3) with identity orientation, camera 1 ten centimetres
// along x, both pinhole 640x480 with fx = fy = 500; a trail of two poses; tag 7;
// and, with `gnss`, a GNSS output of the given kind at latitude 60, longitude 25,
// altitude 10 attached to the record.
template <class Gnss = BoundGnssOutput>
void fillRecord(const std::shared_ptr<api::InternalAPI::Output> &record, double time, bool gnss) {
    record->status = vexolan::TrackingStatus::TRACKING;
    record->pose.time = time;
    record->pose.position = {1, 2, 3};
    record->pose.orientation = {0, 0, 0, 1};
    record->velocity = {0.5, -0.25, 0.125};
    record->angularVelocity = {0.01, 0.02, 0.03};
    record->acceleration = {0, 0, 9.81};
    record->positionCovariance = {{{1, 0.1, 0.2}, {0.1, 2, 0.3}, {0.2, 0.3, 3}}};
    record->velocityCovariance = {{{0.4, 0, 0}, {0, 0.5, 0}, {0, 0, 0.6}}};
    record->poseTrail.clear();
    for (int i = 1; i <= 2; ++i) {
        vexolan::Pose trailPose = record->pose;
        trailPose.time = time - 0.1 * i;
        trailPose.position.x -= 0.1 * i;
        record->poseTrail.push_back(trailPose);
    }
    record->tag = 7;
    record->focalLength = 500;
    const api::Array4x4 identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    const api::Array4x4 secondToOutput = {{{1, 0, 0, 0.1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    record->cameraToOutput = {identity, secondToOutput};
    std::shared_ptr<const vexolan::Camera> camera =
        vexolan::Camera::buildPinhole({{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}}, 640, 480);
    record->outputCameras = {camera, camera};
    record->globalPose.reset();
    if (gnss) {
        auto global = std::make_shared<Gnss>();
        global->coordinates = {60, 25, 10};
        global->orientation = {0, 0, 0, 1};
        global->velocity = {1, 2, 3};
        global->enuPositionCovariance = {{{4, 0, 0}, {0, 5, 0}, {0, 0, 6}}};
        global->velocityCovariance = {{{0.7, 0, 0}, {0, 0.8, 0}, {0, 0, 0.9}}};
        global->record = record;
        record->globalPose = global;
    }
}

} // namespace test_support

#endif
