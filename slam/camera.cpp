/*
 * Implements the camera models that the map optimiser refines, and the conversion between image
 * pixels and the coordinates those models work in. A 3D point is divided by its z, and project()
 * turns the result into model coordinates, with derivatives on request; unproject() goes the other
 * way. The base classes hold this arithmetic, while the templates around them decide how model
 * coordinates relate to pixels: they are either the pixels themselves or normalized coordinates of
 * a tracker camera. Camera::Model::build() and buildWrapped() choose the combination by type
 * number.
 */
#include "slam/camera.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "tracker/camera.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

// The parameter array of a model with N parameters and model type T.
template <int N, int T>
class ModelBase : public Camera::Model {
public:
    int type() const override { return T; }
    int parameterCount() const override { return N; }
    // The optimiser can change the values through this pointer, so project() and unproject() read
    // them afresh on each call. A model without parameters returns null.
    double *parameters() override { return N == 0 ? nullptr : values.data(); }

    // Copies the N values; a different count is a broken caller.
    void setParameters(const double *source, int count) {
        // The count is checked before the copy, which reads N values from the source whatever the
        // caller passed.
        VEXOLAN_CHECK(count == N, 29);
        std::copy(source, source + N, values.begin());
    }

protected:
    std::array<double, N> values = {};
};

// Model coordinates are the normalized coordinates; nothing to refine.
class NormalizedModel : public ModelBase<0, 0> {
public:
    bool modelToImage(const float *, float *) const override { util::fatal("not implemented"); }
    bool imageToModel(const float *, float *) const override { util::fatal("not implemented"); }
    bool project(const double in[2], double out[2], double *dPoint, double *) const override {
        out[0] = in[0];
        out[1] = in[1];
        // The derivatives are stored by column: first both outputs by x, then both outputs by y.
        // The other models keep the same layout. Either derivative pointer may be null when it is
        // not wanted.
        if (dPoint) {
            dPoint[0] = 1;
            dPoint[1] = 0;
            dPoint[2] = 0;
            dPoint[3] = 1;
        }
        return true;
    }
    bool unproject(const float in[2], double out[2]) const override {
        out[0] = in[0];
        out[1] = in[1];
        return true;
    }
    Eigen::Matrix2f imageScale(const float *) const override { return Eigen::Matrix2f::Identity(); }
};

// u = (fx x + cx, fy y + cy) with parameters fx, fy, cx, cy.
class NormalizedPinholeModel : public ModelBase<4, 1> {
public:
    bool modelToImage(const float *, float *) const override { util::fatal("not implemented"); }
    bool imageToModel(const float *, float *) const override { util::fatal("not implemented"); }
    bool project(const double in[2], double out[2], double *dPoint, double *dParams) const override {
        const double fx = values[0], fy = values[1], cx = values[2], cy = values[3];
        out[0] = fx * in[0] + cx;
        out[1] = fy * in[1] + cy;
        if (dPoint) {
            dPoint[0] = fx;
            dPoint[1] = 0;
            dPoint[2] = 0;
            dPoint[3] = fy;
        }
        if (dParams) {
            // One pair (du, dv) per parameter in the order fx, fy, cx, cy: fx moves only u, by x,
            // and cy moves only v, by 1.
            const double columns[8] = {in[0], 0, 0, in[1], 1, 0, 0, 1};
            std::copy(columns, columns + 8, dParams);
        }
        return true;
    }
    bool unproject(const float in[2], double out[2]) const override {
        const double fx = values[0], fy = values[1], cx = values[2], cy = values[3];
        // A focal length near zero cannot be divided by, so the call fails and leaves out
        // untouched. With fx = 500 and cx = 320, u = 420 gives x = 0.2.
        if (std::min(std::abs(fx), std::abs(fy)) < 1e-6) return false;
        out[0] = (in[0] - cx) / fx;
        out[1] = (in[1] - cy) / fy;
        return true;
    }
    Eigen::Matrix2f imageScale(const float *) const override { return Eigen::Matrix2f::Identity(); }
};

// The radial model of bundle adjustment data sets: u = f (1 + k1 r^2 + k2 r^4) p.
class NormalizedBALModel : public ModelBase<3, 2> {
public:
    bool modelToImage(const float *, float *) const override { util::fatal("not implemented"); }
    bool imageToModel(const float *, float *) const override { util::fatal("not implemented"); }
    bool project(const double in[2], double out[2], double *dPoint, double *dParams) const override {
        const double f = values[0], k1 = values[1], k2 = values[2];
        const double x = in[0], y = in[1];
        const double r2 = x * x + y * y;
        const double r4 = r2 * r2;
        // With f = 500, k1 = 0.1, k2 = 0 and p = (0.6, 0.8), r2 is 1 and d is 1.1, so the output
        // is (330, 440).
        const double d = 1 + k1 * r2 + k2 * r4;
        out[0] = f * d * x;
        out[1] = f * d * y;
        if (dPoint) {
            // The derivative of d by r2 is k1 + 2 k2 r2, and r2 changes by 2x and 2y. The factor 2
            // is taken in here, so that only x or y remains to be multiplied.
            const double gradientScale = 2 * (k1 + 2 * k2 * r2);
            const double dDx = gradientScale * x, dDy = gradientScale * y;
            dPoint[0] = f * (x * dDx + d);
            dPoint[1] = f * y * dDx;
            dPoint[2] = f * x * dDy;
            dPoint[3] = f * (y * dDy + d);
        }
        if (dParams) {
            // Pairs (du, dv) for f, k1 and k2, in the order of the parameter array.
            dParams[0] = d * x;
            dParams[1] = d * y;
            dParams[2] = f * r2 * x;
            dParams[3] = f * r2 * y;
            dParams[4] = f * r4 * x;
            dParams[5] = f * r4 * y;
        }
        return true;
    }
    // Newton steps on the radius; succeeds only when they converge within 20 steps.
    bool unproject(const float in[2], double out[2]) const override {
        const double f = values[0], k1 = values[1], k2 = values[2];
        if (std::abs(f) < 1e-6) return false;
        const double q0 = in[0] / f, q1 = in[1] / f;
        // Dividing by the larger component first keeps the squares from overflowing or vanishing,
        // and the test for zero avoids 0 / 0 at the image centre.
        const double largest = std::max(std::abs(q0), std::abs(q1));
        const double norm =
            largest > 0 ? largest * std::sqrt((q0 / largest) * (q0 / largest) + (q1 / largest) * (q1 / largest))
                        : 0.0;
        // Distortion moves a point only along its radius, so one unknown is enough: the
        // undistorted r whose distorted radius equals norm. The distorted radius is a good first
        // guess when distortion is mild.
        double r = norm;
        bool converged = false;
        for (int step = 0; step < 20; ++step) {
            const double r2 = r * r;
            // The slope of r (1 + k1 r^2 + k2 r^4). Where it is nearly zero a Newton step would
            // shoot off, so the call fails without writing out.
            const double h = 1 + 3 * k1 * r2 + 5 * k2 * r2 * r2;
            if (std::abs(h) < 1e-6) return false;
            const double g = r * (1 + k1 * r2 + k2 * r2 * r2) - norm;
            r -= g / h;
            // Tests the error from before the step just taken, so the accepted r is one step
            // better than the test demands. Continuing the example above, norm = 1.1 and k1 = 0.1
            // take r from 1.1 to about 1.0023 and then 1.0000; the third round sees an error below
            // 1e-4 and stops.
            if (std::abs(g) < 1e-4) {
                converged = true;
                break;
            }
        }
        // Stretches the distorted point to the radius found and keeps its direction. At the centre
        // r is 0, so the result is (0, 0). The output is written even without convergence, so it
        // counts only when the call returns true.
        const double scale = norm > 0 ? r / norm : r;
        out[0] = scale * q0;
        out[1] = scale * q1;
        return converged;
    }
    Eigen::Matrix2f imageScale(const float *) const override { return Eigen::Matrix2f::Identity(); }
};

// The image scale of a pixel model is its first focal length as it was on first
// use: the optimiser's residual weights must not change while it refines the focal length.
template <class M>
class StoreInitialFocalLengthHack : public M {
public:
    Eigen::Matrix2f imageScale(const float at[2]) const override {
        // The first call has to come before the focal length is refined, or the refined value is
        // what gets stored. After that, a change from 500 to 510 leaves the scale at 500.
        if (!initialFocalLengthStored) {
            // Slot 0 is fx in the pinhole model and f in the radial one, so M needs at least one
            // parameter. The name needs this-> because it lives in a base that depends on M.
            initialFocalLength = static_cast<float>(this->values[0]);
            initialFocalLengthStored = true;
        }
        return scaledIdentity(at, initialFocalLength);
    }
    virtual Eigen::Matrix2f scaledIdentity(const float at[2], float f) const = 0;

private:
    mutable bool initialFocalLengthStored = false;
    mutable float initialFocalLength = -1.0f;
};

// Model coordinates are image pixels.
template <class M>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<M> {
public:
    bool modelToImage(const float in[2], float out[2]) const override {
        out[0] = in[0];
        out[1] = in[1];
        return true;
    }
    bool imageToModel(const float in[2], float out[2]) const override {
        out[0] = in[0];
        out[1] = in[1];
        return true;
    }
    Eigen::Matrix2f scaledIdentity(const float *, float f) const override {
        return (Eigen::Matrix2f() << f, 0, 0, f).finished();
    }
};

// The pixel layer supplies the conversions that end in util::fatal on the normalized class beneath
// it. The parameters are then in pixels.
class PinholeModel : public PixelCoordinateModel<NormalizedPinholeModel> {};
class BALModel : public PixelCoordinateModel<NormalizedBALModel> {};

// Model coordinates are taken as normalized coordinates of the tracker camera,
// which maps them to pixels.
template <class M>
class WrappedModel : public M {
public:
    explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

    bool modelToImage(const float in[2], float out[2]) const override {
        // The model point lies on the plane z = 1, so appending 1 gives its viewing direction.
        const Eigen::Vector3d ray = Eigen::Vector3d(in[0], in[1], 1.0).normalized();
        Eigen::Vector2d pixel;
        const bool ok = camera->rayToPixel(ray, pixel);
        // The output is written even when the tracker camera reports failure, so callers must test
        // the result before using it. imageToModel() leaves its output alone in that case.
        out[0] = static_cast<float>(pixel.x());
        out[1] = static_cast<float>(pixel.y());
        return ok;
    }
    bool imageToModel(const float in[2], float out[2]) const override {
        Eigen::Vector2d normalized;
        if (!camera->pixelToNormalized(Eigen::Vector2d(in[0], in[1]), normalized)) return false;
        out[0] = static_cast<float>(normalized.x());
        out[1] = static_cast<float>(normalized.y());
        return true;
    }
    Eigen::Matrix2f imageScale(const float *) const override { return Eigen::Matrix2f::Identity(); }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

template <class M>
std::unique_ptr<Camera::Model> withParameters(std::unique_ptr<M> model, const double *parameters, int count) {
    // Works on the concrete type because setParameters() is defined in ModelBase; the pointer is
    // converted to the base type on return.
    model->setParameters(parameters, count);
    return model;
}

} // namespace

Camera::Model::~Model() = default;

bool Camera::Model::projectPoint(const Eigen::Vector3d &point, float out[2]) const {
    // Points behind the camera or almost in its plane are refused before the division by z. For fx
    // = fy = 400, cx = 320, cy = 240, the point (1, 2, 4) becomes (0.25, 0.5) and then (420, 440).
    if (point.z() < 1e-6) return false;
    const double normalized[2] = {point.x() / point.z(), point.y() / point.z()};
    double projected[2];
    if (!project(normalized, projected, nullptr, nullptr)) return false;
    out[0] = static_cast<float>(projected[0]);
    out[1] = static_cast<float>(projected[1]);
    return true;
}

bool Camera::Model::unprojectToRay(const float model[2], double ray[3]) const {
    double normalized[2];
    if (!unproject(model, normalized)) return false;
    // The ray has length 1 and a positive z. Normalized (0.75, 0) has norm 1.25 and gives (0.6, 0,
    // 0.8).
    const double norm = std::sqrt(normalized[0] * normalized[0] + normalized[1] * normalized[1] + 1.0);
    ray[0] = normalized[0] / norm;
    ray[1] = normalized[1] / norm;
    ray[2] = 1.0 / norm;
    return true;
}

std::unique_ptr<Camera::Model> Camera::Model::build(int type, const double *parameters, int count) {
    // These numbers must match the type argument each class passes to ModelBase, because
    // Camera::assign() feeds type() back into this switch.
    switch (type) {
    case 0: return withParameters(std::make_unique<NormalizedModel>(), parameters, count);
    case 1: return withParameters(std::make_unique<PinholeModel>(), parameters, count);
    case 2: return withParameters(std::make_unique<BALModel>(), parameters, count);
    default: util::fatal("not implemented");
    }
}

std::unique_ptr<Camera::Model> Camera::Model::buildWrapped(const odometry::SlamParameters &parameters,
    std::shared_ptr<const tracker::Camera> camera) {
    switch (parameters.slamCameraModel) {
    case 0: return std::make_unique<WrappedModel<NormalizedModel>>(std::move(camera));
    case 1: {
        // Focal lengths of 1 and offsets of 0 make project() return its input, so the model starts
        // out equal to the tracker camera's normalized coordinates and refinement departs from
        // there. The radial case starts the same way, with f = 1 and no distortion.
        static const double identity[4] = {1, 1, 0, 0};
        return withParameters(std::make_unique<WrappedModel<NormalizedPinholeModel>>(std::move(camera)), identity, 4);
    }
    case 2: {
        static const double identity[3] = {1, 0, 0};
        return withParameters(std::make_unique<WrappedModel<NormalizedBALModel>>(std::move(camera)), identity, 3);
    }
    default: util::fatal("not supported");
    }
}

void Camera::assign(const Camera &source, Camera &target) {
    target.id = source.id;
    target.pose = source.pose;
    const Model &model = *source.model;
    // The target gets a model with its own parameter array, so refining one camera leaves the
    // other alone. The source must have a model. An initial focal length already stored for the
    // image scale is not carried over; the new model stores its own on first use.
    target.model = Model::build(model.type(), model.parameters(), model.parameterCount());
}

} // namespace slam
