#include "reconstruction/sync_reconstruction.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <random>

#include <Eigen/Dense>

#include "reconstruction/iso_mesh.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/mesh_finishing.hpp"
#include "reconstruction/octree_texture_surface.hpp"
#include "reconstruction/signed_distance_octree.hpp"
#include "reconstruction/texture_selection.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace reconstruction {

SyncReconstruction::~SyncReconstruction() = default;

namespace {

class SyncReconstructionImpl : public SyncReconstruction, public isoOctree::Octree<float>::Traverser {
public:
    explicit SyncReconstructionImpl(const odometry::SlamParameters &parameters)
        : parameters(parameters), engine(0), octree(parameters) {
        if (parameters.meshTextures) buildTexturing();
    }

    void reconstruct(const std::vector<vexolan::mapping::KeyFrame> &keyFrames, Mesh &mesh) override;

    const isoOctree::OctreeBounds &bounds() override { return octree.bounds(); }
    bool isRefined(const isoOctree::CellIndex &cell, const std::array<float, 8> &) override {
        return isRefinedCell(octree, cell);
    }
    float value(float x, float y, float z) override { return fieldValue(octree, Eigen::Vector3f(x, y, z)); }

private:
    // Appends the samples of one key frame's cloud.
    void addKeyFrameSamples(const vexolan::mapping::KeyFrame &keyFrame);
    // The zero-distance, free-space and behind-surface insertions of every sample.
    void insertSamples();
    // A draw in [0, 1) for random placement, else the i-th of `count` evenly spaced fractions.
    double samplePlacement(std::uint32_t i, std::uint32_t count);
    void fillMesh(Mesh &mesh);
    // Moves the faces' vertices, in extractor order, into the mesh and renumbers the faces.
    void keepUsedVertices(Mesh &mesh);

    // Texturing: image registration, texture source selection and the atlas.
    void buildTexturing();

    const odometry::SlamParameters &parameters;
    std::mt19937 engine;
    SignedDistanceOctree octree;
    std::vector<ReconstructionSample> samples;
    isoOctree::IsoMesh isoMesh;
    VertexAdjacency adjacency;
    std::vector<VertexAttributes> attributes;
    // Extractor vertex index -> mesh vertex index; scratch of keepUsedVertices.
    std::vector<std::uint32_t> newIndices;
    // Present only when the mesh is textured.
    std::unique_ptr<TextureSelection> texturing;
    std::unique_ptr<OctreeTextureSurface> textureSurface;
};

void SyncReconstructionImpl::buildTexturing() {
    texturing = TextureSelection::build(parameters);
    textureSurface = std::make_unique<OctreeTextureSurface>(octree, attributes);
}

void SyncReconstructionImpl::reconstruct(const std::vector<vexolan::mapping::KeyFrame> &keyFrames, Mesh &mesh) {
    if (const auto timer = util::globalTimer(util::GlobalTimer::RECONSTRUCTION)) timer->nextFrame();
    mesh.clear();
    if (keyFrames.empty()) return;
    samples.clear();
    for (const vexolan::mapping::KeyFrame &keyFrame : keyFrames) addKeyFrameSamples(keyFrame);
    if (texturing && !texturing->hasImages()) {
        util::warn("no color data for texturization");
        return;
    }
    octree.build(samples);
    insertSamples();
    isoOctree::Octree<float>::extractMesh(*this, isoMesh);
    smoothMesh(octree, isoMesh, adjacency);
    fillMesh(mesh);
    if (texturing) texturing->releaseUnusedImages(keyFrames);
}

void SyncReconstructionImpl::addKeyFrameSamples(const vexolan::mapping::KeyFrame &keyFrame) {
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    if (texturing && keyFrame.frameSet && keyFrame.frameSet->rgbFrame) {
        texturing->registerImage(id, *keyFrame.frameSet->rgbFrame);
    }
    const vexolan::Camera *textureCamera = texturing ? texturing->textureCamera(id) : nullptr;

    // The primary frame carries the key frame's pose: without it the key frame cannot be placed.
    if (!keyFrame.frameSet || !keyFrame.frameSet->primaryFrame) return;
    const vexolan::CameraPose &pose = keyFrame.frameSet->primaryFrame->cameraPose;
    const vexolan::Vector3d centre = pose.getPosition();
    const Eigen::Vector3f o(static_cast<float>(centre.x), static_cast<float>(centre.y), static_cast<float>(centre.z));
    const std::array<std::array<double, 4>, 4> rows = pose.getCameraToWorldMatrix();
    Eigen::Matrix4f M;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) M(r, c) = static_cast<float>(rows[r][c]);
    }
    if (texturing) texturing->setWorldToCamera(id, M.inverse());
    // A key frame without a cloud (no depth for it) still lends its image to the texturing.
    if (!keyFrame.pointCloud) return;
    const vexolan::mapping::PointCloud &cloud = *keyFrame.pointCloud;
    const Eigen::Matrix3f R = M.topLeftCorner<3, 3>();
    const bool hasNormals = cloud.hasNormals();
    const bool hasColors = cloud.hasColors();
    const float minimumDistance = parameters.meshMinDepth;
    const float maximumDistance = parameters.meshMaxDepth;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        const std::array<float, 3> local = cloud.getPosition(i);
        const Eigen::Vector4f h = M * Eigen::Vector4f(local[0], local[1], local[2], 1.0f);
        const Eigen::Vector3f q = h.head<3>() / h[3];
        const float d = (q - o).norm();
        if (d < minimumDistance || d > maximumDistance) continue;
        ReconstructionSample sample;
        sample.position = q;
        sample.viewDirection = (q - o) / d;
        if (hasNormals) {
            const std::array<float, 3> n = cloud.getNormal(i);
            sample.normal = -(R * Eigen::Vector3f(n[0], n[1], n[2]));
        } else {
            sample.normal = sample.viewDirection;
        }
        sample.distance = d;
        if (hasColors) {
            const std::array<std::uint8_t, 3> rgb = cloud.getRGB24(i);
            sample.color = Eigen::Vector3f(float(rgb[0]), float(rgb[1]), float(rgb[2])) / 255.0f;
            if (parameters.meshSkipBlackPoints && !(sample.color.squaredNorm() > 0)) continue;
            if (parameters.meshTextures) {
                if (textureCamera && texturing->seesPoint(*textureCamera, Eigen::Vector3f(local[0], local[1], local[2]))) {
                    sample.keyFrameId = id;
                } else {
                    sample.color.setZero();
                    if (parameters.meshSkipBlackPoints) continue;
                }
            }
        }
        samples.push_back(sample);
    }
}

double SyncReconstructionImpl::samplePlacement(std::uint32_t i, std::uint32_t count) {
    if (parameters.meshRandomSamples) return std::generate_canonical<double, 53>(engine);
    return static_cast<float>(i + 1) / static_cast<float>(count);
}

void SyncReconstructionImpl::insertSamples() {
    const std::uint32_t raySamples = parameters.meshFreeSpaceSamples;
    const std::uint32_t normalSamples = parameters.meshSurfaceSamples;
    const double rayReach = 1.0 - static_cast<double>(parameters.meshFreeSpaceMargin);
    // An offset that leaves the cube describes space the octree does not hold. Clamped into a
    // border cell it would land on the near side of a surface that bounds the samples (the two
    // end walls of a room scanned from inside always do), and its behind-the-wall distance would
    // pull that wall up to a cell into the room. Such offsets are left out.
    const auto addInside = [&](const Eigen::Vector3f &p, float signedDistance, float weight) {
        if (octree.contains(p)) octree.addSample(p, signedDistance, weight);
    };
    for (const ReconstructionSample &sample : samples) {
        const float t = static_cast<float>(1.0 / static_cast<double>(sample.distance));
        octree.addSample(sample.position, 0.0f, t);
        int n = octree.maxDepth();
        while (n > 0 && !octree.findCell(octree.cellKey(sample.position, n))) --n;
        if (n <= 0) continue;
        for (std::uint32_t i = 0; i < raySamples; ++i) {
            const double b = samplePlacement(i, raySamples);
            const float u = static_cast<float>(rayReach * sample.distance * b * b);
            addInside(sample.position - u * sample.viewDirection, u, t / static_cast<float>(raySamples));
        }
        const float truncation = octree.cellWidth(n) * parameters.meshSurfaceSampleExtent;
        for (std::uint32_t i = 0; i < normalSamples; ++i) {
            const double b = samplePlacement(i, normalSamples);
            const float u = static_cast<float>(truncation * b * b);
            addInside(sample.position + u * sample.normal, -u, t / static_cast<float>(normalSamples));
        }
    }
}

void SyncReconstructionImpl::fillMesh(Mesh &mesh) {
    mesh.clear();
    attributes.clear();
    attributes.reserve(isoMesh.vertices.size());
    for (const Eigen::Vector3f &vertex : isoMesh.vertices) attributes.push_back(computeVertexAttributes(octree, vertex));
    if (texturing) {
        textureSurface->collectVisibility();
        texturing->selectSources(isoMesh, *textureSurface);
    }
    // Faces hold extractor vertex indices until the unused vertices are dropped below.
    for (std::size_t faceIndex = 0; faceIndex < isoMesh.triangles.size(); ++faceIndex) {
        const auto &triangle = isoMesh.triangles[faceIndex];
        const Mesh::Triplet corners{static_cast<std::uint32_t>(triangle[0]), static_cast<std::uint32_t>(triangle[1]),
            static_cast<std::uint32_t>(triangle[2])};
        const std::uint32_t k = static_cast<std::uint32_t>(mesh.normals.size());
        const Eigen::Vector3f &a = isoMesh.vertices.at(corners[0]);
        Eigen::Vector3f f = (isoMesh.vertices.at(corners[1]) - a).cross(isoMesh.vertices.at(corners[2]) - a);
        const float length = f.norm();
        if (length > 0) f /= length;
        float H = 0, S = 0;
        for (std::uint32_t corner : corners) {
            const VertexAttributes &A = attributes[corner];
            S += A.weight / 3;
            H = std::max(H, std::min(2 * f.dot(A.normal), 1.0f));
        }
        // H = 0: the face is turned against the free side at each of its corners, away from every
        // view that saw its cells. Such faces close the surface where the field turns positive
        // again a truncation distance behind each observed surface, where nothing was seen. They
        // leave the mesh whatever the threshold, which cannot single them out: without colours
        // every face has weight 0.
        if (!(H > 0)) continue;
        // Where the surface meets space that no insertion reached, it bounds the prior's value
        // and not an observation: such faces close the surface around the edges of that layer,
        // turned sideways, where the orientation alone cannot tell them.
        const Eigen::Vector3f centre =
            (isoMesh.vertices[corners[0]] + isoMesh.vertices[corners[1]] + isoMesh.vertices[corners[2]]) / 3;
        if (!octree.observed(centre)) continue;
        const float W = H * S;
        if (!(W > parameters.meshMinFaceWeight)) continue;
        // A textured mesh keeps only the faces that some image or their vertex colours can paint.
        if (texturing && !texturing->textureFace(faceIndex, mesh)) continue;
        mesh.normals.push_back(f);
        mesh.faces.push_back(corners);
        mesh.faceNormals.push_back({k, k, k});
        mesh.faceWeights.push_back(W);
    }
    keepUsedVertices(mesh);
    if (texturing) texturing->finishMesh(mesh);
}

void SyncReconstructionImpl::keepUsedVertices(Mesh &mesh) {
    // A vertex that no face uses is one of the surface's that was left out: written with the
    // mesh it would be a stray point where nothing was observed.
    constexpr std::uint32_t UNUSED = std::numeric_limits<std::uint32_t>::max();
    newIndices.assign(isoMesh.vertices.size(), UNUSED);
    for (const Mesh::Triplet &face : mesh.faces) {
        for (std::uint32_t corner : face) newIndices[corner] = 0;
    }
    for (std::size_t v = 0; v < isoMesh.vertices.size(); ++v) {
        if (newIndices[v] == UNUSED) continue;
        newIndices[v] = static_cast<std::uint32_t>(mesh.positions.size());
        mesh.positions.push_back(isoMesh.vertices[v]);
        const std::array<std::uint8_t, 3> &rgb = attributes[v].rgb;
        mesh.colors.addRgb(rgb[0], rgb[1], rgb[2]);
    }
    for (Mesh::Triplet &face : mesh.faces) {
        for (std::uint32_t &corner : face) corner = newIndices[corner];
    }
    mesh.faceColors = mesh.faces;
}

} // namespace

std::unique_ptr<SyncReconstruction> SyncReconstruction::build(const odometry::SlamParameters &parameters) {
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

} // namespace reconstruction
