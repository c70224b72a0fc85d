#ifndef VEXOLAN_SLAM_PM_DATA_POINTS_HPP
#define VEXOLAN_SLAM_PM_DATA_POINTS_HPP

#include <string>
#include <vector>

#include <Eigen/Core>

namespace slam::pm {

// A named block of rows of a cloud's feature or descriptor matrix.
struct Label {
    std::string text;
    int span = 1;
    bool operator==(const Label &other) const { return text == other.text && span == other.span; }
    bool operator!=(const Label &other) const { return !(*this == other); }
};
using Labels = std::vector<Label>;

// A point cloud of the matching modules: one column per point; the features are
// homogeneous coordinates (rows "x", "y", "z", "pad"), the descriptors named
// blocks of rows such as "normals" (3 rows).
class DataPoints {
public:
    Eigen::MatrixXf features;
    Labels featureLabels;
    Eigen::MatrixXf descriptors;
    Labels descriptorLabels;

    // No labels, no points.
    DataPoints() = default;
    // Zero-filled matrices with these labels and `pointCount` columns.
    DataPoints(const Labels &featureLabels, const Labels &descriptorLabels, int pointCount);
    // Features "x", "y", "z", "pad" (pad 1), no descriptors.
    static DataPoints fromPositions(const Eigen::Matrix3Xf &positions);

    int getNbPoints() const { return static_cast<int>(features.cols()); }

    bool descriptorExists(const std::string &name) const;
    // The rows of a descriptor; throws InvalidField when it is absent.
    Eigen::Block<Eigen::MatrixXf> getDescriptorViewByName(const std::string &name);
    Eigen::Block<const Eigen::MatrixXf> getDescriptorViewByName(const std::string &name) const;
    // Adds a descriptor, or overwrites it when one of that name and span exists;
    // `rows` must have one column per point.
    void addDescriptor(const std::string &name, const Eigen::MatrixXf &rows);

    // Appends the points of `other`, whose labels must equal these (InvalidField otherwise).
    void concatenate(const DataPoints &other);
    // Keeps the first `pointCount` points.
    void conservativeResize(int pointCount);
    // Copies point `from` of `source` (same labels) into column `to`.
    void setColFrom(int to, const DataPoints &source, int from);
    // The points at the given indices, in that order, with these labels.
    DataPoints select(const std::vector<int> &indices) const;

private:
    int descriptorRow(const std::string &name, int &span) const;
};

// Total row count of the labels.
int rowCount(const Labels &labels);

} // namespace slam::pm

#endif
