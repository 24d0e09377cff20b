// Kernel solver: matrix-free conjugate gradients on Z Z' + lambda I over a dgCMatrix viewed in place.
#include "kelpie.h"

Rcpp::NumericVector cg_solve_cpp(Rcpp::S4 Z, Rcpp::NumericVector b, double tol, int max_iter,
                                 double lambda) {
  throw std::logic_error("cg_solve_cpp is not built yet");
}
