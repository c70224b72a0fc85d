#ifndef VEXOLAN_TRACKER_CAMERA_HPP
#define VEXOLAN_TRACKER_CAMERA_HPP

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace tracker {

// The calibration a camera model is built from; -1 marks a value the producer left unset.
struct CameraIntrinsics {
    // Focal length along x, pixels.
    double focalLengthX = -1;
    // Focal length along y, pixels.
    double focalLengthY = -1;
    // Principal point x, pixels.
    double principalPointX = -1;
    // Principal point y, pixels.
    double principalPointY = -1;
    // Model number: 0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady, 3 cylindrical, 4 omnidirectional.
    int model = 0;
    // Model coefficients, meaning per model.
    std::vector<double> distortionCoefficients;
    // Full field of view in degrees; models that limit the viewing angle use half of it.
    float fieldOfView = 180;
};

// A lens model: pixels (x right, y down, integer values at pixel centres) to
// viewing rays in the camera frame (x right, y down, z forward) and back.
// Immutable after construction, so one instance may serve any number of threads.
struct Camera {
    virtual ~Camera();

    // Writes the unit viewing ray of the pixel; false when the pixel has no valid ray.
    virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;
    // Whether the pixel lies inside the usable image.
    virtual bool isValidPixel(const Eigen::Vector2d &pixel) const = 0;
    // Projects a ray of any positive length; the optional Jacobian receives d(pixel)/d(ray).
    virtual bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian = nullptr) const = 0;
    // Mean of the focal lengths along x and y, pixels.
    virtual double getFocalLength() const = 0;
    // Image size, pixels.
    virtual void getImageSize(int &width, int &height) const = 0;
    // The record that rebuilds this model; its field of view is always the default 180.
    virtual CameraIntrinsics getIntrinsics() const = 0;
    // Rectification rotation applied to rays (identity for most models).
    virtual Eigen::Matrix3d getRotation() const = 0;

    // The ray of the pixel divided by its z; fails when the ray fails or points backwards.
    bool pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const;

    // Builds the model chosen by intrinsics.model (and, for models 0 and 1, the
    // coefficient count). An unknown model or an unusable calibration is fatal.
    static std::unique_ptr<Camera> build(const CameraIntrinsics &intrinsics, int width, int height,
        const Eigen::Matrix3d *rotation = nullptr);
};

} // namespace tracker

#endif
