#include "orvik/modeling.hpp"

namespace orvik {

Matrix center_points(const Matrix& values) {
  Matrix centred = values;
  centred.each_row() -= arma::mean(values, 0);
  return centred;
}

}  // namespace orvik
