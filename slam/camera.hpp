#ifndef VEXOLAN_SLAM_CAMERA_HPP
#define VEXOLAN_SLAM_CAMERA_HPP

#include <memory>

#include <Eigen/Core>

#include "util/pose.hpp"

namespace tracker {
struct Camera;
}

namespace odometry {
struct SlamParameters;
}

namespace slam {

// A camera of the SLAM map: where it sits on the key frame and how it projects.
struct Camera {
    // The SLAM back end's own small view of a camera: normalized image-plane
    // coordinates to model coordinates and back, with analytic Jacobians and a
    // few intrinsics that the map optimiser may refine. Bare models stand alone
    // (model coordinates are pixels for pinhole and BAL); wrapped models sit on
    // a tracker camera that does the real lens mapping to pixels.
    class Model {
    public:
        // 0 normalized, 1 pinhole, 2 BAL.
        virtual int type() const = 0;
        // 0, 4 or 3.
        virtual int parameterCount() const = 0;
        // The parameter array, which the optimiser may refine in place; null without parameters.
        virtual double *parameters() = 0;
        // Model coordinates to image pixels.
        virtual bool modelToImage(const float in[2], float out[2]) const = 0;
        // Image pixels to model coordinates.
        virtual bool imageToModel(const float in[2], float out[2]) const = 0;
        // Normalized to model coordinates. dPoint (2x2) and dParams (2 x parameterCount),
        // column by column, are filled only when not null.
        virtual bool project(const double in[2], double out[2], double *dPoint, double *dParams) const = 0;
        // Model to normalized coordinates.
        virtual bool unproject(const float in[2], double out[2]) const = 0;
        // Scale from model coordinates to pixels; the position is not used by any model.
        virtual Eigen::Matrix2f imageScale(const float at[2]) const = 0;
        virtual ~Model();

        const double *parameters() const { return const_cast<Model *>(this)->parameters(); }

        // Fails behind or on the camera plane (z < 1e-6) and where project fails.
        bool projectPoint(const Eigen::Vector3d &point, float out[2]) const;
        // Unit ray through the model coordinates.
        bool unprojectToRay(const float model[2], double ray[3]) const;

        // A bare model of the type (0, 1, 2) given the parameters; the count must match.
        static std::unique_ptr<Model> build(int type, const double *parameters, int count);
        // A model over the tracker camera of the kind the camera-model setting
        // chooses, which maps normalized coordinates to themselves until refined.
        static std::unique_ptr<Model> buildWrapped(const odometry::SlamParameters &parameters,
            std::shared_ptr<const tracker::Camera> camera);
    };

    // Camera id: the camera's index in the frame set, 1000000 and above for loaded maps.
    int id = 0;
    // Key-frame coordinates to this camera's coordinates.
    util::Pose pose;
    // Never null in a stored camera.
    std::unique_ptr<Model> model;

    // Copies id and pose and gives the target a bare model of the source model's type and parameters.
    static void assign(const Camera &source, Camera &target);
};

} // namespace slam

#endif
