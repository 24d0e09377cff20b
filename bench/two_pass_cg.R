# The RcppEigen two-pass conjugate-gradient solve that the solver benches measure against.
# The straightforward solve the package's operators are measured against: the
# same iteration and stops, with Z'd and Z t as two Eigen products that
# allocate their results each iteration.
Sys.setenv(PKG_CXXFLAGS = "-Wno-ignored-attributes")  # Eigen's headers are noisy otherwise
Rcpp::cppFunction(depends = "RcppEigen", code = '
Rcpp::NumericVector two_pass_cg(Eigen::Map<Eigen::SparseMatrix<double> > Z,
                                Eigen::Map<Eigen::VectorXd> b, double tol, int max_iter,
                                double lambda) {
  const Eigen::Index n = Z.rows();
  Eigen::VectorXd s = Eigen::VectorXd::Zero(n), r = b, d = b;
  double rho = r.squaredNorm();
  int k = 0;
  while (k < max_iter) {
    ++k;
    Eigen::VectorXd t = Z.transpose() * d;
    Eigen::VectorXd q = Z * t;
    if (lambda != 0) q += lambda * d;
    const double kappa = d.dot(q);
    if (kappa <= 0) break;
    const double alpha = rho / kappa;
    s += alpha * d;
    r -= alpha * q;
    const double rho_next = r.squaredNorm();
    if (std::sqrt(rho_next) < tol) break;
    d = r + (rho_next / rho) * d;
    rho = rho_next;
  }
  Rcpp::NumericVector out(s.data(), s.data() + n);
  out.attr("iters") = k;
  return out;
}')
