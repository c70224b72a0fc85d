/*
 * Keeps a cloud in two matrices and finds a named descriptor by walking the labels, as a label
 * stores only its span and its first row is the sum of the spans before it. Every edit therefore
 * has to keep the labels in step with the rows, and both matrices at the same number of columns.
 * Edits work in place, while select builds a new cloud.
 */
#include "slam/pm/data_points.hpp"

#include "slam/pm/errors.hpp"

namespace slam::pm {

int rowCount(const Labels &labels) {
    int rows = 0;
    for (const Label &label : labels) rows += label.span;
    return rows;
}

DataPoints::DataPoints(const Labels &featureLabels, const Labels &descriptorLabels, int pointCount)
    : features(Eigen::MatrixXf::Zero(rowCount(featureLabels), pointCount)),
      featureLabels(featureLabels),
      descriptors(Eigen::MatrixXf::Zero(rowCount(descriptorLabels), pointCount)),
      descriptorLabels(descriptorLabels) {}

DataPoints DataPoints::fromPositions(const Eigen::Matrix3Xf &positions) {
    DataPoints cloud({{"x", 1}, {"y", 1}, {"z", 1}, {"pad", 1}}, {}, static_cast<int>(positions.cols()));
    cloud.features.topRows<3>() = positions;
    cloud.features.row(3).setOnes();
    return cloud;
}

// The first label of that name wins. With spans 3 and 1, the second label starts at row 3. span is
// written only on success; an absent name gives -1.
int DataPoints::descriptorRow(const std::string &name, int &span) const {
    int row = 0;
    for (const Label &label : descriptorLabels) {
        if (label.text == name) {
            span = label.span;
            return row;
        }
        row += label.span;
    }
    return -1;
}

bool DataPoints::descriptorExists(const std::string &name) const {
    int span = 0;
    return descriptorRow(name, span) >= 0;
}

// The block points into descriptors, so writes reach the cloud, and a view must not be used after
// a call that reallocates the matrix, such as adding a new descriptor.
Eigen::Block<Eigen::MatrixXf> DataPoints::getDescriptorViewByName(const std::string &name) {
    int span = 0;
    const int row = descriptorRow(name, span);
    if (row < 0) throw InvalidField("descriptor \"" + name + "\" not found");
    return descriptors.middleRows(row, span);
}

Eigen::Block<const Eigen::MatrixXf> DataPoints::getDescriptorViewByName(const std::string &name) const {
    int span = 0;
    const int row = descriptorRow(name, span);
    if (row < 0) throw InvalidField("descriptor \"" + name + "\" not found");
    return descriptors.middleRows(row, span);
}

void DataPoints::addDescriptor(const std::string &name, const Eigen::MatrixXf &rows) {
    if (rows.cols() != features.cols())
        throw InvalidField("descriptor \"" + name + "\" has a different point count");
    int span = 0;
    const int row = descriptorRow(name, span);
    if (row >= 0) {
        if (span != rows.rows()) throw InvalidField("descriptor \"" + name + "\" has a different span");
        descriptors.middleRows(row, span) = rows;
        return;
    }
    // New rows go below the old ones, so the label must go last too: 3 rows plus 3 added give 6,
    // with the new block at row 3.
    Eigen::MatrixXf grown(descriptors.rows() + rows.rows(), features.cols());
    grown.topRows(descriptors.rows()) = descriptors;
    grown.bottomRows(rows.rows()) = rows;
    descriptors.swap(grown);
    descriptorLabels.push_back({name, static_cast<int>(rows.rows())});
}

void DataPoints::concatenate(const DataPoints &other) {
    // Order and spans count as well, because rows are joined by position, not by name.
    if (featureLabels != other.featureLabels || descriptorLabels != other.descriptorLabels)
        throw InvalidField("clouds to concatenate carry different labels");
    // Taken before the resize, which changes features.cols(), and needed again for the
    // descriptors.
    const Eigen::Index n = features.cols();
    features.conservativeResize(Eigen::NoChange, n + other.features.cols());
    features.rightCols(other.features.cols()) = other.features;
    descriptors.conservativeResize(Eigen::NoChange, n + other.descriptors.cols());
    descriptors.rightCols(other.descriptors.cols()) = other.descriptors;
}

void DataPoints::conservativeResize(int pointCount) {
    features.conservativeResize(Eigen::NoChange, pointCount);
    descriptors.conservativeResize(Eigen::NoChange, pointCount);
}

void DataPoints::setColFrom(int to, const DataPoints &source, int from) {
    features.col(to) = source.features.col(from);
    descriptors.col(to) = source.descriptors.col(from);
}

// Repeated indices give repeated points; an empty list gives a cloud without points that still has
// its labels.
DataPoints DataPoints::select(const std::vector<int> &indices) const {
    DataPoints result(featureLabels, descriptorLabels, static_cast<int>(indices.size()));
    for (std::size_t i = 0; i < indices.size(); ++i) result.setColFrom(static_cast<int>(i), *this, indices[i]);
    return result;
}

} // namespace slam::pm
