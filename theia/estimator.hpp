#ifndef VEXOLAN_THEIA_ESTIMATOR_HPP
#define VEXOLAN_THEIA_ESTIMATOR_HPP

#include <vector>

namespace theia {

// A model estimator that the sample-consensus loop runs: minimal fits and residuals
// of one kind of datum under one kind of model.
template <class DatumType, class ModelType>
class Estimator {
public:
    using Datum = DatumType;
    using Model = ModelType;

    virtual ~Estimator() = default;

    // Number of data in a minimal sample.
    virtual double MinimalSampleSize() const = 0;
    // Appends every model the sample admits; true when it produced at least one.
    virtual bool EstimateMinimal(const std::vector<Datum> &data, std::vector<Model> *models) const = 0;
    virtual bool EstimateNonMinimal(const std::vector<Datum> &data, std::vector<Model> *models) const {
        return EstimateMinimal(data, models);
    }
    virtual bool Refine(const std::vector<Datum> &data, Model *model) const { return true; }
    virtual double ResidualError(const Datum &datum, const Model &model) const = 0;
    // Residual of every datum, in index order.
    virtual void ResidualErrors(const std::vector<Datum> &data, const Model &model,
                                std::vector<double> *residuals) const {
        residuals->resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) (*residuals)[i] = ResidualError(data[i], model);
    }
    virtual bool IsValidModel(const Model &model) const { return true; }
    // The residual when it is below the threshold; otherwise any value that is not
    // below it (NaN included). Lets an estimator skip work that only chooses between
    // two residuals a threshold of that size rejects alike.
    virtual double ResidualErrorOrAbove(const Datum &datum, const Model &model, double threshold) const {
        return ResidualError(datum, model);
    }
    // True when no residual is negative (NaN aside) and ResidualErrors is ResidualError
    // datum by datum: the sample-consensus loop may then score a hypothesis one datum
    // at a time and stop once its cost can no longer beat the best one's.
    virtual bool ResidualsAreNonNegative() const { return false; }
};

} // namespace theia

#endif
